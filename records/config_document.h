// The process-wide configuration document. Its JSON value is only seen inside config/.
#pragma once

#include <memory>

struct ConfigJson; // defined in config/config_json.h

struct ConfigDocument {
    std::shared_ptr<ConfigJson> json; // null until the first load or typed read
};
