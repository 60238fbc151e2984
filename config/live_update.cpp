// Live configuration updates: set one key, add or delete a numbered section, fill a camera's
// playback list.
#include "config/live_update.h"

#include "config/config.h"
#include "config/config_json.h"
#include "config/config_schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

using nlohmann::json;

// What one form did to the working copy of the document.
struct UpdateChange {
    bool changed = false; // the working copy differs and must be checked and kept
    bool restart = false; // the form asks for a camera restart
    bool refused = false; // the form would break loading
    std::string reason;   // why it was refused
};

static UpdateChange Refusal(std::string reason) {
    UpdateChange change;
    change.refused = true;
    change.reason = std::move(reason);
    return change;
}

std::int64_t LeadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? -value : value;
}

static bool FitsInt32(double value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// The working copy: a deep copy, so a refused update leaves the live document untouched.
static ConfigDocument CopyDocument(ConfigDocument& document) {
    ConfigDocument copy;
    copy.json = std::make_shared<ConfigJson>();
    copy.json->value = DocumentJson(document);
    return copy;
}

// add: one more camera, view or zone. The loader that runs next fills the new section with
// every default (or takes the section the document already holds under that number).
static UpdateChange AddSection(Application& app, ConfigDocument& document,
                               std::string_view arguments) {
    const char* countKey = nullptr;
    std::int32_t count = 0;
    UpdateChange change;
    switch (arguments.empty() ? '\0' : arguments[0]) {
    case 'S':
        countKey = "SensorCount";
        count = app.SensorCount;
        change.restart = true;
        break;
    case 'V':
        countKey = "ViewCount";
        count = app.ViewCount;
        break;
    case 'Z':
        countKey = "ZoneCount";
        count = app.ZoneCount;
        break;
    default:
        return change;
    }
    if (count == std::numeric_limits<std::int32_t>::max()) {
        return Refusal(std::string(countKey) + " cannot grow");
    }
    ConfigSetInt(document, "CONFIG", countKey, count + 1);
    change.changed = true;
    return change;
}

// del: removes section PREFIX_nnn and moves the later sections down by one number.
static UpdateChange DeleteSection(Application& app, ConfigDocument& document,
                                  std::string_view name) {
    UpdateChange change;
    const std::size_t length = name.size();
    if (length <= 4 || name[length - 4] != '_') {
        return change;
    }
    const std::int64_t n = LeadingInteger(name.substr(length - 3));
    const std::string_view prefix = name.substr(0, length - 4);
    const char* countKey = nullptr;
    std::int32_t count = 0;
    // Only the three numbered section kinds can be deleted; any other prefix changes nothing.
    if (prefix == "SENSOR") {
        countKey = "SensorCount";
        count = app.SensorCount;
        change.restart = true;
    } else if (prefix == "VIEW") {
        countKey = "ViewCount";
        count = app.ViewCount;
    } else if (prefix == "ZONE") {
        countKey = "ZoneCount";
        count = app.ZoneCount;
    } else {
        return change;
    }
    if (n >= 1 && n <= count) {
        RemoveNumberedSection(document, prefix, static_cast<int>(n), count);
        ConfigSetInt(document, "CONFIG", countKey, count - 1);
        change.changed = true;
    }
    return change;
}

// set ... CaptureFilenameList: the playback list of camera c, named by the characters 8 to 10
// of a ten-character section name (SENSOR_002). "X" empties the list, anything else is appended.
static void UpdatePlaybackList(Application& app, std::string_view section, std::string_view value) {
    const std::int64_t camera = LeadingInteger(section.substr(7, 3));
    if (camera < 1 || camera > app.SensorCount ||
        camera > static_cast<std::int64_t>(app.sensors.size())) {
        printf("\nInvalid sensor %.*s.", static_cast<int>(section.size()), section.data());
        return;
    }
    std::vector<std::string>& list = app.sensors[camera - 1]->CaptureFilenameList;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string_view item = value.substr(start, comma - start);
        if (item == "X") {
            list.clear();
        } else {
            list.emplace_back(item);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
}

// set: stores one value under section.key with the type the fourth character of the command
// word names. A value that the loader could not read back for a key it knows is refused.
static UpdateChange SetKey(Application& app, ConfigDocument& document, char form,
                           std::string_view arguments) {
    UpdateChange change;
    const std::size_t sectionEnd = arguments.find(' ');
    if (sectionEnd == std::string_view::npos) {
        return change;
    }
    const std::string_view section = arguments.substr(0, sectionEnd);
    const std::string_view rest = arguments.substr(sectionEnd + 1);
    const std::size_t keyEnd = rest.find(' ');
    if (keyEnd == std::string_view::npos) {
        return change;
    }
    const std::string_view key = rest.substr(0, keyEnd);
    std::string_view value = rest.substr(keyEnd + 1);
    value = value.substr(0, value.find(']'));

    if (form == 'x') {
        return change;
    }
    const bool typed =
        form == 'B' || form == 'b' || form == 'F' || form == 'f' || form == 'I' || form == 'i';
    if (!typed && key == "CaptureFilenameList" && section.size() == 10) {
        UpdatePlaybackList(app, section, value);
        return change;
    }

    const std::string where = std::string(section) + "." + std::string(key);
    json& root = DocumentJson(document);
    if (!root.is_null() && !root.is_object()) {
        return Refusal("the configuration is not an object");
    }
    if (root.is_object()) {
        auto found = root.find(std::string(section));
        if (found != root.end() && !found->is_null() && !found->is_object()) {
            return Refusal(std::string(section) + " is not an object");
        }
    }
    const ConfigKeyType type = SchemaKeyType(section, key);
    switch (form) {
    case 'B':
    case 'b':
        if (type == ConfigKeyType::Text) {
            return Refusal(where + " needs a text");
        }
        ConfigSetBool(document, section, key, !value.empty() && value[0] == 't');
        break;
    case 'F':
    case 'f': {
        const float number = static_cast<float>(std::strtod(std::string(value).c_str(), nullptr));
        const float stored = RoundDownToHundredths(number);
        if (!std::isfinite(number) || !std::isfinite(stored)) {
            return Refusal(where + " needs a finite number");
        }
        if (type == ConfigKeyType::Bool || type == ConfigKeyType::Text) {
            return Refusal(where + " does not take a number");
        }
        if (type == ConfigKeyType::Int && !FitsInt32(std::trunc(double(stored)))) {
            return Refusal(where + " needs a 32-bit integer");
        }
        ConfigSetFloat(document, section, key, number);
        break;
    }
    case 'I':
    case 'i': {
        const std::int64_t number = LeadingInteger(value);
        if (!FitsInt32(static_cast<double>(number))) {
            return Refusal(where + " needs a 32-bit integer");
        }
        if (type == ConfigKeyType::Bool || type == ConfigKeyType::Text) {
            return Refusal(where + " does not take a number");
        }
        ConfigSetInt(document, section, key, static_cast<std::int32_t>(number));
        break;
    }
    default:
        if (type == ConfigKeyType::Int || type == ConfigKeyType::Float ||
            type == ConfigKeyType::Bool) {
            return Refusal(where + " does not take a text");
        }
        ConfigSetText(document, section, key, value);
        break;
    }
    change.changed = true;
    return change;
}

// The update as the console shows it: the value of an access token is never printed.
static std::string_view PrintableUpdate(std::string_view received) {
    static constexpr std::string_view SecretKey = "AccessToken";
    const std::size_t at = received.find(SecretKey);
    return at == std::string_view::npos ? received : received.substr(0, at + SecretKey.size());
}

UpdateResult ApplyUpdate(Application& app, std::string_view received) {
    const std::string_view printable = PrintableUpdate(received);
    printf("UPDATE:%.*s%s", static_cast<int>(printable.size()), printable.data(),
           printable.size() < received.size() ? " (hidden)" : "");
    std::string text(received);
    std::replace(text.begin(), text.end(), '^', ' ');
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) {
        return UpdateResult::Done;
    }
    const std::string_view arguments = std::string_view(text).substr(space + 1);
    const bool resetAsked =
        text.size() > 4 && std::string_view(text).substr(4).starts_with(":reset");

    ConfigDocument working = CopyDocument(app.config);
    UpdateChange change;
    switch (text[0]) {
    case 'a':
        change = AddSection(app, working, arguments);
        break;
    case 'd':
        change = DeleteSection(app, working, arguments);
        break;
    case 's':
        change = SetKey(app, working, text.size() > 3 ? text[3] : '\0', arguments);
        break;
    default:
        break;
    }
    if (!change.refused && change.changed) {
        // The whole document must still load, including sections a new count brings in.
        std::string problem;
        if (!ValidateConfig(working, &problem)) {
            change.refused = true;
            change.reason = problem;
        }
    }
    if (change.refused) {
        printf("\nERROR: update refused: %s\n", change.reason.c_str());
        return UpdateResult::Refused;
    }
    if (change.changed) {
        app.config.json = std::move(working.json);
    }
    return change.restart || resetAsked ? UpdateResult::Restart : UpdateResult::Done;
}

std::string ConfigMemberText(ConfigDocument& document, std::string_view section,
                             std::string_view key) {
    json& root = DocumentJson(document);
    if (root.is_null()) {
        root = json::object();
    }
    if (!root.is_object()) {
        return "null";
    }
    json& sectionValue = root[std::string(section)];
    if (sectionValue.is_null()) {
        sectionValue = json::object();
    }
    if (!sectionValue.is_object()) {
        return "null";
    }
    return sectionValue[std::string(key)].dump(-1, ' ', false, json::error_handler_t::replace);
}
