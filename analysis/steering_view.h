// The view whose settings steer every picture.
#pragma once

#include "records/application.h"
#include "records/view.h"

// The first configured view; the defaults when no view is configured.
inline const View& SteeringView(const Application& app) {
    static const View defaults;
    return app.model.views.empty() ? defaults : app.model.views.front();
}
