// The keys of every configuration section, in the order the loader reads them.
#include "config/config_schema.h"

#include <cstdlib>

// Ties each JSON key name to a member of its record and a default, with one table for each kind of
// section, and answers which type a section's key has. Each table is a function-local static,
// built at the first call and then shared by reference. SchemaKeyType picks a table from the
// section name, and KeyTypeIn scans it and takes the type from the kind of member pointer, so a
// key's type follows its record's declaration. Names are compared exactly, case included. WebRoot
// stands outside the tables, so the lookup answers for it separately.
const std::vector<ConfigKey<Settings>>& ConfigSectionKeys() {
    using A = Settings;
    // WebRoot is read separately: its field holds the configuration folder in front of it.
    static const std::vector<ConfigKey<A>> keys = {
        {"Title", &A::Title, 0, "Quarrimond"},
        {"RequestPort", &A::RequestPort, 8888},
        {"OutputTiming", &A::OutputTiming, 30},
        {"OutputFormat", &A::OutputFormat, 0, "JSON"},
        {"OutputURL", &A::OutputURL, 0, ""},
        {"OutputScript", &A::OutputScript, 0, ""},
        {"ViewCount", &A::ViewCount, 1},
        {"SensorCount", &A::SensorCount, 1},
        {"ZoneCount", &A::ZoneCount, 1},
        {"CaptureLength", &A::CaptureLength, 0},
        {"HumanDetect", &A::HumanDetect, 1},
        {"PauseEmulation", &A::PauseEmulation, 0},
        {"DrillHost", &A::DrillHost, 0, ""},
        {"AccessToken", &A::AccessToken, 0, ""},
        {"PeopleSource", &A::PeopleSource, 0, "camera"},
    };
    return keys;
}

const std::vector<ConfigKey<View>>& ViewSectionKeys() {
    // The third value is the default of number and boolean keys; text keys put a 0 there as filler
    // and give their default fourth. The nullptr of the View key stands for the section's own
    // name, so VIEW_002 gets "VIEW_002". A key added here also changes the 23 that
    // EmptyObjectFillsEveryDefault expects.
    static const std::vector<ConfigKey<View>> keys = {
        {"View", &View::View, 0, nullptr},
        {"Map", &View::Map, 0, ""},
        {"MapShiftX", &View::MapShiftX, 0},
        {"MapShiftY", &View::MapShiftY, 0},
        {"MapShiftZ", &View::MapShiftZ, 0},
        {"MapZoom", &View::MapZoom, 0},
        {"MapWidth", &View::MapWidth, 320},
        {"MapHeight", &View::MapHeight, 240},
        {"ShiftX", &View::ShiftX, 0},
        {"ShiftY", &View::ShiftY, 0},
        {"ShiftZ", &View::ShiftZ, 0},
        {"Zoom", &View::Zoom, 0},
        {"Width", &View::Width, 320},
        {"Height", &View::Height, 240},
        {"Brightness", &View::Brightness, 50},
        {"Contrast", &View::Contrast, 50},
        {"ColorizeDepth", &View::ColorizeDepth, 0},
        {"ColorizeZone", &View::ColorizeZone, 0},
        {"ColorizeSensor", &View::ColorizeSensor, 1},
        {"ClipHumanView", &View::ClipHumanView, 0},
        {"ShowHumans", &View::ShowHumans, 1},
        {"JpegQuality", &View::JpegQuality, 60},
        {"ClipZones", &View::ClipZones, 0},
    };
    return keys;
}

const std::vector<ConfigKey<Sensor>>& SensorSectionKeys() {
    using S = Sensor;
    // Defaults are held as double whatever the member's type. 0.1f widens to 0.10000000149011612
    // and narrows back to the same float, and that long form is what the saved document shows.
    static const std::vector<ConfigKey<S>> keys = {
        {"Sensor", &S::Sensor, 0, nullptr},
        {"CameraMode", &S::CameraMode, 6},
        {"CameraPixel", &S::CameraPixel, 1},
        {"IrGain", &S::IrGain, 8},
        {"DistanceMode", &S::DistanceMode, 1},
        {"FrameRate", &S::FrameRate, 0},
        {"LowSignalCutoff", &S::LowSignalCutoff, 20},
        {"FarSignalCutoff", &S::FarSignalCutoff, 0.1f},
        {"EdgeSignalCutoff", &S::EdgeSignalCutoff, 0},
        {"ImpulseSignalCutoff", &S::ImpulseSignalCutoff, 20},
        {"IpAddress", &S::IpAddress, 0, "192.168.0.105"},
        {"IsEnabled", &S::IsEnabled, 0},
        {"IsLive", &S::IsLive, 1},
        {"CapturePath", &S::CapturePath, 0, ""},
        {"CaptureFilename", &S::CaptureFilename, 0, "TofCapture.bin"},
        {"AngleX", &S::AngleX, 90},
        {"AngleY", &S::AngleY, 0},
        {"AngleZ", &S::AngleZ, 0},
        {"AngleD", &S::AngleD, 0},
        {"DetectAngle", &S::DetectAngle, 1},
        {"LocationX", &S::LocationX, 0},
        {"LocationY", &S::LocationY, 0},
        {"LocationZ", &S::LocationZ, 0},
        {"MirrorH", &S::MirrorH, 0},
        {"MirrorV", &S::MirrorV, 0},
        {"SwapAxis", &S::SwapAxis, 0},
        {"IsVisible", &S::IsVisible, 1},
        {"TemporalFilter", &S::TemporalFilter, 0},
        {"FpgaVer", &S::FpgaVer, 0, ""},
        {"OsVer", &S::OsVer, 0, ""},
        {"FirmwareVer", &S::FirmwareVer, 0, ""},
    };
    return keys;
}

const std::vector<ConfigKey<Zone>>& ZoneSectionKeys() {
    // Enabled defaults to 0, so a zone section made from defaults alone is switched off until the
    // document says otherwise. LevelLow is the one default below zero in this table.
    static const std::vector<ConfigKey<Zone>> keys = {
        {"Zone", &Zone::Zone, 0, nullptr},
        {"Enabled", &Zone::Enabled, 0},
        {"Border", &Zone::Border, 0},
        {"ColorR", &Zone::ColorR, 255},
        {"ColorG", &Zone::ColorG, 255},
        {"ColorB", &Zone::ColorB, 255},
        {"X1", &Zone::X1, 0},
        {"X2", &Zone::X2, 0},
        {"Y1", &Zone::Y1, 0},
        {"Y2", &Zone::Y2, 0},
        {"Z1", &Zone::Z1, 0},
        {"Z2", &Zone::Z2, 0},
        {"LevelHigh", &Zone::LevelHigh, 0},
        {"LevelLow", &Zone::LevelLow, -1},
        {"ShowTrigger", &Zone::ShowTrigger, 1},
        {"ShowDensity", &Zone::ShowDensity, 1},
    };
    return keys;
}

template <class Record>
static ConfigKeyType KeyTypeIn(const std::vector<ConfigKey<Record>>& keys, std::string_view key) {
    // A linear scan is enough for tables of at most 31 entries. entry.key is a C string, but the
    // comparison with the string_view goes by content, not by address.
    for (const auto& entry : keys) {
        if (key != entry.key) {
            continue;
        }
        // The index follows the order of the alternatives in ConfigKey::field: int32, float, bool,
        // string. Reordering that variant without these cases would report wrong types and still
        // compile.
        switch (entry.field.index()) {
        case 0:
            return ConfigKeyType::Int;
        case 1:
            return ConfigKeyType::Float;
        case 2:
            return ConfigKeyType::Bool;
        default:
            return ConfigKeyType::Text;
        }
    }
    return ConfigKeyType::None;
}

// True when section is prefix followed by "_" and a number of at least three digits.
static bool IsNumberedSection(std::string_view section, std::string_view prefix) {
    // The length test comes first because it makes the index below valid. Four more characters are
    // the underscore and three digits: "ZONE_001" has 8 and passes, "ZONE_12" has 7 and fails.
    if (section.size() < prefix.size() + 4 || section.substr(0, prefix.size()) != prefix ||
        section[prefix.size()] != '_') {
        return false;
    }
    // There is no upper limit on the digits, so "ZONE_10000" passes while "ZONE_01x" does not. The
    // shape alone is checked here, not whether the number lies within the section's count.
    for (char c : section.substr(prefix.size() + 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

ConfigKeyType SchemaKeyType(std::string_view section, std::string_view key) {
    if (section == "CONFIG") {
        // WebRoot has no table entry because its field holds the joined path, yet it is a key the
        // loader reads, so its type is given here. Without this it would come out as None.
        return key == "WebRoot" ? ConfigKeyType::Text : KeyTypeIn(ConfigSectionKeys(), key);
    }
    if (IsNumberedSection(section, "VIEW")) {
        return KeyTypeIn(ViewSectionKeys(), key);
    }
    if (IsNumberedSection(section, "SENSOR")) {
        return KeyTypeIn(SensorSectionKeys(), key);
    }
    if (IsNumberedSection(section, "ZONE")) {
        return KeyTypeIn(ZoneSectionKeys(), key);
    }
    return ConfigKeyType::None;
}
