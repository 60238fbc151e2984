// The JSON value behind a ConfigDocument; only code inside config/ includes this.
#pragma once

#include "records/config_document.h"

#include <nlohmann/json.hpp>

struct ConfigJson {
    nlohmann::json value;
};

// The document's JSON value, created (as null) when the document has none yet.
nlohmann::json& DocumentJson(ConfigDocument& document);
