// The keys the loader knows: their sections, types and defaults.
#pragma once

#include "records/application.h"

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

enum class ConfigKeyType { None, Int, Float, Bool, Text };

template <class Record> struct ConfigKey {
    const char* key;
    std::variant<std::int32_t Record::*, float Record::*, bool Record::*, std::string Record::*>
        field;
    double number = 0;     // default of a number or boolean key
    const char* text = ""; // default of a text key; nullptr: the section's own name
};

const std::vector<ConfigKey<Settings>>& ConfigSectionKeys();
const std::vector<ConfigKey<View>>& ViewSectionKeys();
const std::vector<ConfigKey<Sensor>>& SensorSectionKeys();
const std::vector<ConfigKey<Zone>>& ZoneSectionKeys();

// The type the loader reads for a key of a section ("CONFIG", "VIEW_002", ...); None for keys
// and sections it does not read.
ConfigKeyType SchemaKeyType(std::string_view section, std::string_view key);
