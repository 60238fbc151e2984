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
static UpdateChange AddSection(const Settings& settings, ConfigDocument& document,
                               std::string_view arguments) {
    const char* countKey = nullptr;
    std::int32_t count = 0;
    UpdateChange change;
    switch (arguments.empty() ? '\0' : arguments[0]) {
    case 'S':
        countKey = "SensorCount";
        count = settings.SensorCount;
        change.restart = true;
        break;
    case 'V':
        countKey = "ViewCount";
        count = settings.ViewCount;
        break;
    case 'Z':
        countKey = "ZoneCount";
        count = settings.ZoneCount;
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
static UpdateChange DeleteSection(const Settings& settings, ConfigDocument& document,
                                  std::string_view name) {
    UpdateChange change;
    // The name as SectionName writes it: at least three digits, more from 1000 on (ZONE_1000).
    const std::size_t underscore = name.rfind('_');
    if (underscore == std::string_view::npos || name.size() - underscore < 4) {
        return change;
    }
    const std::int64_t n = LeadingInteger(name.substr(underscore + 1));
    const std::string_view prefix = name.substr(0, underscore);
    if (n < 1 || n > MaxZoneCount || SectionName(prefix, static_cast<int>(n)) != name) {
        return change;
    }
    const char* countKey = nullptr;
    std::int32_t count = 0;
    // Only the three numbered section kinds can be deleted; any other prefix changes nothing.
    if (prefix == "SENSOR") {
        countKey = "SensorCount";
        count = settings.SensorCount;
        change.restart = true;
    } else if (prefix == "VIEW") {
        countKey = "ViewCount";
        count = settings.ViewCount;
    } else if (prefix == "ZONE") {
        countKey = "ZoneCount";
        count = settings.ZoneCount;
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
// The list is bounded (MaxPlaybackListNames names of at most MaxPlaybackNameBytes): a message
// that would break a bound changes nothing and is refused.
static UpdateChange UpdatePlaybackList(Application& app, std::string_view section,
                                       std::string_view value) {
    UpdateChange change;
    const std::int64_t camera = LeadingInteger(section.substr(7, 3));
    if (camera < 1 || camera > app.settings.SensorCount ||
        camera > static_cast<std::int64_t>(app.model.sensors.size())) {
        printf("\nInvalid sensor %.*s.", static_cast<int>(section.size()), section.data());
        return change;
    }
    std::vector<std::string>& list = app.model.sensors[camera - 1]->CaptureFilenameList;
    // Checked first, so that a refused message leaves the list as it was.
    std::size_t length = list.size();
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string_view item = value.substr(start, comma - start);
        if (item == "X") {
            length = 0;
        } else if (item.size() > MaxPlaybackNameBytes) {
            return Refusal("a name in the playback list is longer than " +
                           std::to_string(MaxPlaybackNameBytes) + " bytes");
        } else if (++length > MaxPlaybackListNames) {
            return Refusal("the playback list would hold more than " +
                           std::to_string(MaxPlaybackListNames) + " names");
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    start = 0;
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
    return change;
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
        return UpdatePlaybackList(app, section, value);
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

// A command that lowers a count takes the sections above the new count out of the document,
// up to the old count: otherwise they would stay in the file and cost every load. Sections
// above the old count, which no command brought in, are kept (files may prepare them).
static void RemoveUnusedSections(const Settings& settings, ConfigDocument& working) {
    const struct {
        const char* key;
        const char* prefix;
        std::int32_t oldCount;
        std::int32_t lowest; // ViewCount 0 still uses VIEW_001
    } counts[] = {{"ViewCount", "VIEW", settings.ViewCount, 1},
                  {"SensorCount", "SENSOR", settings.SensorCount, 0},
                  {"ZoneCount", "ZONE", settings.ZoneCount, 0}};
    json& root = DocumentJson(working);
    if (!root.is_object()) {
        return;
    }
    for (const auto& count : counts) {
        const auto config = root.find("CONFIG");
        if (config == root.end() || !config->is_object() || !config->contains(count.key) ||
            !(*config)[count.key].is_number()) {
            continue;
        }
        const double newCount = std::trunc((*config)[count.key].get<double>());
        // A negative count is an error that counts as 0: nothing is thrown away for it.
        if (newCount < 0 || newCount >= count.oldCount) {
            continue;
        }
        for (std::int32_t n = std::max(static_cast<std::int32_t>(newCount), count.lowest) + 1;
             n <= count.oldCount; ++n) {
            root.erase(SectionName(count.prefix, n));
        }
    }
}

// Whether the pictures of the changed document's first view stay within the picture memory
// budget. A file loaded above it keeps working: only a change that asks for more is refused.
static bool PicturesFit(const std::vector<View>& views, const ConfigDocument& working,
                        std::string* problem) {
    const std::uint64_t after = DocumentPictureBytes(working);
    const std::uint64_t before = views.empty() ? 0 : PlanPictures(views.front()).asked;
    if (after <= PictureMemoryBudget || after <= before) {
        return true;
    }
    *problem = "the pictures of VIEW_001 would need " + std::to_string(after) +
               " bytes, above the picture memory budget of " + std::to_string(PictureMemoryBudget);
    return false;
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

    ConfigDocument working = CopyDocument(app.settings.config);
    UpdateChange change;
    switch (text[0]) {
    case 'a':
        change = AddSection(app.settings, working, arguments);
        break;
    case 'd':
        change = DeleteSection(app.settings, working, arguments);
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
        } else if (!PicturesFit(app.model.views, working, &problem)) {
            change.refused = true;
            change.reason = problem;
        }
    }
    if (change.refused) {
        printf("\nERROR: update refused: %s\n", change.reason.c_str());
        return UpdateResult::Refused;
    }
    if (change.changed) {
        RemoveUnusedSections(app.settings, working);
        app.settings.config.json = std::move(working.json);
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
