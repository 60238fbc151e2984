// The view whose settings steer every picture.
#pragma once

#include "records/view.h"

#include <vector>

// The first configured view; the defaults when no view is configured.
inline const View& SteeringView(const std::vector<View>& views) {
    static const View defaults;
    return views.empty() ? defaults : views.front();
}
