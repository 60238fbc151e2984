// The configuration document: loading, typed reads and writes, applying and saving.
#include "config/config.h"

#include "config/config_json.h"
#include "config/config_schema.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

// Creates the holder on first use, so callers can rely on the reference. The holder may be
// replaced by ParseConfigText, so don't keep the reference across a load. Writing through it does
// not advance document.revision; whoever changes a value has to do that, or ReapplySettings will
// not notice.
nlohmann::json& DocumentJson(ConfigDocument& document) {
    if (!document.json) {
        document.json = std::make_shared<ConfigJson>();
    }
    return document.json->value;
}

// The read-only counterpart of DocumentJson: it cannot create a holder, so a document without one
// is seen as one shared JSON null. Its callers therefore test is_object() before they look for a
// section.
static const json& ConstDocumentJson(const ConfigDocument& document) {
    static const json none;
    return document.json ? document.json->value : none;
}

// Three digits is the minimum, not a limit: 7 gives "_007" and 1000 gives "_1000". The longest int
// takes 11 characters, so with the underscore and the NUL at most 13 of the 16 bytes are used.
std::string SectionName(std::string_view prefix, int number) {
    char digits[16];
    snprintf(digits, sizeof digits, "_%03d", number);
    return std::string(prefix) + digits;
}

// The document is replaced only after the text has parsed and its top level has proved to be an
// object. On failure the previous content stays as it was and only error, when given, is filled
// in.
bool ParseConfigText(ConfigDocument& document, std::string_view text, std::string* error) {
    // Only the first JSON value counts; whatever follows it is ignored.
    std::istringstream stream{std::string(text)};
    json value;
    try {
        // Reading from the stream throws when no value can be parsed, and that includes empty
        // text. An empty file is thus refused as not valid JSON instead of becoming an empty
        // configuration.
        stream >> value;
    } catch (const json::exception& e) {
        if (error) {
            // Without the library's "[json.exception...] " prefix.
            std::string what = e.what();
            std::size_t end = what.find("] ");
            *error = "not valid JSON: " + (end == std::string::npos ? what : what.substr(end + 2));
        }
        return false;
    }
    if (!value.is_object()) {
        if (error) {
            *error = "the top level is not an object";
        }
        return false;
    }
    // A new holder is made instead of overwriting the value in the old one. ReapplySettings
    // recognises a newly loaded document by the changed pointer, since loading leaves the revision
    // alone, and whoever still shares the old holder keeps the old content.
    auto fresh = std::make_shared<ConfigJson>();
    fresh->value = std::move(value);
    document.json = std::move(fresh);
    return true;
}

// Reads the whole file into memory before parsing, so a failed read leaves the document untouched.
// All three failures (open, read, parse) report through the same optional error text.
bool LoadConfigFile(ConfigDocument& document, const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) {
            *error = std::string("cannot open: ") + std::strerror(errno);
        }
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    // Only a real read error is caught here. An empty file sets the fail state on content, not on
    // file, and goes on to the parser, which refuses it.
    if (file.bad()) {
        if (error) {
            *error = "cannot read";
        }
        return false;
    }
    return ParseConfigText(document, content.str(), error);
}

// Reads the file only when its path or its identity (device, inode, size, modification time and
// change time) differs from what was recorded at the last successful load. When given, read tells
// the caller whether a load was attempted; it becomes false only on the shortcut.
bool LoadConfigFileCached(ConfigDocument& document, const std::string& path, std::string* error,
                          bool* read) {
    if (read) {
        *read = true;
    }
    struct stat info {};
    // stat follows symbolic links, so the identity is that of the file a link leads to. If it
    // fails, the ordinary load still runs, to produce the error text.
    if (stat(path.c_str(), &info) != 0) {
        document.fileKnown = false;
        return LoadConfigFile(document, path, error);
    }
    // Taken before the file is read: if the file changes in between, the older identity is
    // recorded and the next call loads again. Times are joined into nanoseconds, so 2 s and 5 ns
    // become 2000000005. WriteConfigFile renames a new inode into place, so a saved file no longer
    // matches the identity recorded here.
    const std::uint64_t identity[5] = {
        std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::uint64_t(info.st_size),
        std::uint64_t(info.st_mtim.tv_sec) * 1000000000u + std::uint64_t(info.st_mtim.tv_nsec),
        std::uint64_t(info.st_ctim.tv_sec) * 1000000000u + std::uint64_t(info.st_ctim.tv_nsec)};
    if (document.fileKnown && document.filePath == path &&
        std::equal(identity, identity + 5, document.fileIdentity)) {
        // Nothing to copy: the document in memory already holds the file and what commands
        // changed since (a change whose save failed stays in force).
        if (read) {
            *read = false;
        }
        return true;
    }
    // A failed load keeps the old content but drops the record of the file. Otherwise restoring
    // the old identity could pass as a successful load without the file being read.
    if (!LoadConfigFile(document, path, error)) {
        document.fileKnown = false;
        return false;
    }
    document.fileKnown = true;
    document.filePath = path;
    std::copy(identity, identity + 5, document.fileIdentity);
    return true;
}

// Clears only the mark. The content in memory stays in use, and the next LoadConfigFileCached
// reads the file even if it has not changed.
void ForgetConfigFile(ConfigDocument& document) { document.fileKnown = false; }

// The member document[section][key], created as null when missing; null when the document or
// the section is not an object.
static json* KeySlot(ConfigDocument& document, std::string_view section, std::string_view key) {
    // The typed reads and writes below all go through this slot, so even a read can add a section
    // and a key to the document. The pointer refers into the document itself and is good only
    // until that member is erased or the document is replaced.
    json& root = DocumentJson(document);
    if (root.is_null()) {
        root = json::object();
    }
    // Only a null root is turned into an object. An array or a plain value is left as it is, and
    // the callers then use their fallback or write nothing.
    if (!root.is_object()) {
        return nullptr;
    }
    // Indexing with a missing name inserts a null, so a section that is absent and one written as
    // null are handled alike by the next test.
    json& sectionValue = root[std::string(section)];
    if (sectionValue.is_null()) {
        sectionValue = json::object();
    }
    if (!sectionValue.is_object()) {
        return nullptr;
    }
    return &sectionValue[std::string(key)];
}

static bool IsNumberOrBool(const json& value) { return value.is_number() || value.is_boolean(); }

// Callers check IsNumberOrBool first; a string or an object would make the final get throw. A
// double holds each 32-bit integer exactly, so the range tests made on the result are exact at
// both ends.
static double NumberOf(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0 : 0.0;
    }
    if (value.is_number_integer()) {
        return static_cast<double>(value.get<std::int64_t>());
    }
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    return value.get<double>();
}

// A missing or null key is filled with the fallback, so a later save writes the value in force. A
// value of the wrong type is left in the document and the fallback is returned for it. Filling in
// a default does not advance the revision, because the caller already gets that value.
float ConfigGetFloat(ConfigDocument& document, std::string_view section, std::string_view key,
                     float fallback) {
    json* value = KeySlot(document, section, key);
    if (!value) {
        return fallback;
    }
    if (value->is_null()) {
        *value = static_cast<double>(fallback);
    }
    // true and false count as 1 and 0 here. The value is narrowed to single precision, so digits
    // beyond that are lost to the caller but stay in the document.
    return IsNumberOrBool(*value) ? static_cast<float>(NumberOf(*value)) : fallback;
}

// Fractions are cut toward zero: 2.9 reads as 2 and -2.9 as -2. The number in the document is not
// altered by this, nor is one that is refused.
std::int32_t ConfigGetInt(ConfigDocument& document, std::string_view section, std::string_view key,
                          std::int32_t fallback) {
    json* value = KeySlot(document, section, key);
    if (!value) {
        return fallback;
    }
    if (value->is_null()) {
        *value = fallback;
    }
    if (!IsNumberOrBool(*value)) {
        return fallback;
    }
    double number = std::trunc(NumberOf(*value));
    // Checked before the cast, because converting a double outside the integer's range is
    // undefined. The condition is written as a negated "inside" test so that a NaN, for which both
    // comparisons are false, also ends in the fallback. 3000000000, for example, gives the
    // fallback.
    if (!(number >= std::numeric_limits<std::int32_t>::min() &&
          number <= std::numeric_limits<std::int32_t>::max())) {
        return fallback;
    }
    return static_cast<std::int32_t>(number);
}

// Stricter than the numeric reads: only true or false is accepted, so a 1 in the document gives
// the fallback, although ConfigGetInt would take true as 1.
bool ConfigGetBool(ConfigDocument& document, std::string_view section, std::string_view key,
                   bool fallback) {
    json* value = KeySlot(document, section, key);
    if (!value) {
        return fallback;
    }
    if (value->is_null()) {
        *value = fallback;
    }
    return value->is_boolean() ? value->get<bool>() : fallback;
}

// Numbers are not turned into text; a key holding 5 instead of "5" gives the fallback. The result
// is a copy, independent of later changes to the document.
std::string ConfigGetText(ConfigDocument& document, std::string_view section, std::string_view key,
                          std::string_view fallback) {
    json* value = KeySlot(document, section, key);
    if (!value) {
        return std::string(fallback);
    }
    if (value->is_null()) {
        *value = std::string(fallback);
    }
    return value->is_string() ? value->get<std::string>() : std::string(fallback);
}

float RoundDownToHundredths(float value) {
    // NaN and infinities pass through. The JSON library prints them as null, which a later load
    // treats as a missing key.
    if (!std::isfinite(value)) {
        return value;
    }
    // A float times 100 is exact in double precision, so the floor is the true one. A value that
    // already is the float nearest to a hundredth keeps its value, so saving never drifts.
    double hundredths = std::floor(static_cast<double>(value) * 100.0);
    // 0.29 as a float is slightly below 0.29, so its floor is 28 hundredths; 29 / 100 gives the
    // same float back, and the value is kept instead of sliding to 0.28 and lower at each save.
    if (static_cast<float>((hundredths + 1.0) / 100.0) == value) {
        return value;
    }
    // Down means toward negative infinity: 1.239 becomes 1.23 and -1.234 becomes -1.24.
    return static_cast<float>(hundredths / 100.0);
}

// This and the three setters below advance the revision even when the value is the same as before,
// so ReapplySettings reads the document again. If there is no slot, because the root or the
// section is not an object, nothing is written and the revision stays.
void ConfigSetInt(ConfigDocument& document, std::string_view section, std::string_view key,
                  std::int32_t value) {
    if (json* slot = KeySlot(document, section, key)) {
        document.revision += 1;
        *slot = value;
    }
}

void ConfigSetFloat(ConfigDocument& document, std::string_view section, std::string_view key,
                    float value) {
    // The rounded float is widened to double without loss, so it reads back as the same float. The
    // text in the file shows the widened value: 1.23 is written as 1.2300000190734863.
    if (json* slot = KeySlot(document, section, key)) {
        document.revision += 1;
        *slot = static_cast<double>(RoundDownToHundredths(value));
    }
}

void ConfigSetBool(ConfigDocument& document, std::string_view section, std::string_view key,
                   bool value) {
    if (json* slot = KeySlot(document, section, key)) {
        document.revision += 1;
        *slot = value;
    }
}

void ConfigSetText(ConfigDocument& document, std::string_view section, std::string_view key,
                   std::string_view value) {
    // A text is stored up to its first NUL.
    std::size_t end = value.find('\0');
    // With no NUL in the value, end is npos and substr takes the whole text.
    if (json* slot = KeySlot(document, section, key)) {
        document.revision += 1;
        *slot = std::string(value.substr(0, end));
    }
}

// Closes the gap by moving each later section down one number. With count 4 and n 2, number 3
// moves to 2, 4 moves to 3, and 4 disappears. The count key in CONFIG is not changed here; the
// caller has to lower it, or the last number will be read back with defaults.
void RemoveNumberedSection(ConfigDocument& document, std::string_view prefix, int n, int count) {
    json& root = DocumentJson(document);
    // A number outside 1..count, or a root that is not an object, leaves both the document and its
    // revision unchanged.
    if (n <= 0 || n > count || !root.is_object()) {
        return;
    }
    document.revision += 1;
    for (; n < count; ++n) {
        std::string current = SectionName(prefix, n);
        std::string next = SectionName(prefix, n + 1);
        root.erase(current);
        auto found = root.find(next);
        // A missing successor is carried down as null, so gaps keep their place in the order. Such
        // a section loads with defaults, just as a missing one does.
        root[current] = found != root.end() ? *found : json();
        root.erase(next);
    }
    // The loop has already erased this name if it ran at all. The line matters when n equals
    // count: the loop is then skipped and the last section is simply dropped.
    root.erase(SectionName(prefix, count));
}

// --- Picture memory ---------------------------------------------------------------------------

// The largest side a JPEG frame header can describe.
static constexpr std::int32_t MaxPictureSide = 65535;
// 64 bits wide on purpose: the largest picture, 65535 by 65535, takes 12884508675 bytes, which
// does not fit in 32 bits.
static constexpr std::uint64_t BytesPerPixel = 3;

static std::uint64_t PictureBytes(std::int32_t width, std::int32_t height) {
    // A side outside 1..65535 makes the picture count as 0 bytes, so it takes nothing from the
    // budget.
    if (width < 1 || width > MaxPictureSide || height < 1 || height > MaxPictureSide) {
        return 0;
    }
    return std::uint64_t(width) * std::uint64_t(height) * BytesPerPixel;
}

// Three pictures of the same size: x, y and z. At 640 by 480 each takes 921600 bytes, together
// 2764800.
std::uint64_t ViewPicturesBytes(std::int32_t width, std::int32_t height) {
    return 3 * PictureBytes(width, height);
}

std::uint64_t MapPictureBytes(std::int32_t width, std::int32_t height) {
    return PictureBytes(width, height);
}

// The three view pictures are admitted or refused together and come first; the map gets what they
// leave. With a budget of 10, a view of 8 and a map of 4 keep the view only (bytes 8, asked 12). A
// view of 12 and a map of 4 keep the map only (bytes 4, asked 16).
PicturePlan PlanPictures(std::int32_t width, std::int32_t height, std::int32_t mapWidth,
                         std::int32_t mapHeight) {
    const std::uint64_t view = ViewPicturesBytes(width, height);
    const std::uint64_t map = MapPictureBytes(mapWidth, mapHeight);
    PicturePlan plan;
    // The full demand, whatever is left out below. ReportPictureBudget and DocumentPictureBytes
    // use this figure, not plan.bytes.
    plan.asked = view + map;
    plan.viewPictures = view <= PictureMemoryBudget;
    plan.bytes = plan.viewPictures ? view : 0;
    plan.map = plan.bytes + map <= PictureMemoryBudget;
    plan.bytes += plan.map ? map : 0;
    return plan;
}

PicturePlan PlanPictures(const View& view) {
    return PlanPictures(view.Width, view.Height, view.MapWidth, view.MapHeight);
}

// An integer key as the loader would read it, without adding anything to the document.
static std::int32_t PeekInt(const json& root, const std::string& section, const char* key,
                            std::int32_t fallback) {
    // KeySlot cannot be used here because it would add the section and the key. For a root that is
    // not an object, found is only a placeholder, and the next line tests the root before looking
    // at it.
    const auto found = root.is_object() ? root.find(section) : root.end();
    if (!root.is_object() || found == root.end() || !found->is_object()) {
        return fallback;
    }
    const auto value = found->find(key);
    if (value == found->end() || !IsNumberOrBool(*value)) {
        return fallback;
    }
    // The same cut and range test as in ConfigGetInt, so a size estimated before applying agrees
    // with the one read when applying.
    const double number = std::trunc(NumberOf(*value));
    return number >= std::numeric_limits<std::int32_t>::min() &&
                   number <= std::numeric_limits<std::int32_t>::max()
               ? static_cast<std::int32_t>(number)
               : fallback;
}

// Works out the demand of VIEW_001 from the document alone, without touching the settings or the
// document. The result can exceed the budget, which lets a caller judge a document before it is
// applied. Missing sizes come from a default-constructed View.
std::uint64_t DocumentPictureBytes(const ConfigDocument& document) {
    const json& root = ConstDocumentJson(document);
    const std::string section = SectionName("VIEW", 1);
    const View defaults;
    return PlanPictures(PeekInt(root, section, "Width", defaults.Width),
                        PeekInt(root, section, "Height", defaults.Height),
                        PeekInt(root, section, "MapWidth", defaults.MapWidth),
                        PeekInt(root, section, "MapHeight", defaults.MapHeight))
        .asked;
}

// Says once, for each new size, which of the first view's pictures are left out.
static void ReportPictureBudget(const std::vector<View>& views, ConfigLoaderState& loader) {
    // Needs at least one view; ApplyConfig ensures that by creating one even when ViewCount is 0.
    const PicturePlan plan = PlanPictures(views.front());
    const std::uint64_t over = plan.asked > PictureMemoryBudget ? plan.asked : 0;
    // Above the budget, at least one of the two groups has been left out, so the last arm of the
    // message can only mean the map alone.
    if (over != 0 && over != loader.reportedPictureBytes) {
        printf("ERROR: the pictures of VIEW_001 need %llu bytes, above the picture memory budget "
               "of %llu: %s not drawn\n",
               static_cast<unsigned long long>(plan.asked),
               static_cast<unsigned long long>(PictureMemoryBudget),
               !plan.viewPictures && !plan.map ? "the x, y, z and map pictures are"
               : !plan.viewPictures            ? "the x, y and z pictures are"
                                               : "the map picture is");
    }
    // Stores 0 once the pictures fit again, so going back to an earlier oversized setting is
    // reported anew. While the demand stays the same, repeated calls print nothing.
    loader.reportedPictureBytes = over;
}

// --- Validation -------------------------------------------------------------------------------

static bool CheckKey(const json& section, const char* sectionName, const char* key,
                     ConfigKeyType type, std::string* error) {
    auto found = section.find(key);
    // Absent and null keys pass, because the loader replaces both with the default.
    if (found == section.end() || found->is_null()) {
        return true;
    }
    const json& value = *found;
    const char* problem = nullptr;
    switch (type) {
    case ConfigKeyType::Int:
        if (!IsNumberOrBool(value)) {
            problem = "is not a number";
        } else {
            // The same test as in ConfigGetInt, so a number accepted here is not replaced by the
            // fallback later. The fraction goes first: 2147483647.9 passes as 2147483647.
            double number = std::trunc(NumberOf(value));
            if (!(number >= std::numeric_limits<std::int32_t>::min() &&
                  number <= std::numeric_limits<std::int32_t>::max())) {
                problem = "is outside the 32-bit integer range";
            }
        }
        break;
    case ConfigKeyType::Float:
        if (!IsNumberOrBool(value)) {
            // A finite double may still be too large for a float: 1e39 becomes infinite, since the
            // largest float is about 3.4e38.
            problem = "is not a number";
        } else if (!std::isfinite(static_cast<float>(NumberOf(value)))) {
            problem = "is outside the single-precision range";
        }
        break;
    case ConfigKeyType::Bool:
        if (!value.is_boolean()) {
            problem = "is not true or false";
        }
        break;
    case ConfigKeyType::Text:
        if (!value.is_string()) {
            problem = "is not a string";
        }
        break;
    case ConfigKeyType::None:
        break;
    }
    // The verdict depends on problem alone; a caller that passes no error still gets the right
    // result.
    if (problem && error) {
        *error = std::string(sectionName) + "." + key + " " + problem;
    }
    return problem == nullptr;
}

// Walks the key table, not the section, so a key the table does not know is neither checked nor
// refused and stays in the document. It stops at the first problem, so error names one key at a
// time. An absent or null section passes, as it loads with defaults.
template <class Record>
static bool CheckSection(const json& root, const std::string& name,
                         const std::vector<ConfigKey<Record>>& keys, std::string* error) {
    auto found = root.find(name);
    if (found == root.end() || found->is_null()) {
        return true;
    }
    if (!found->is_object()) {
        if (error) {
            *error = name + " is not an object";
        }
        return false;
    }
    for (const auto& entry : keys) {
        ConfigKeyType type = SchemaKeyType(name, entry.key);
        if (!CheckKey(*found, name.c_str(), entry.key, type, error)) {
            return false;
        }
    }
    return true;
}

// The count key of CONFIG as the loader will read it (negative counts as 0).
static int CountOf(const json& root, const char* key, int fallback) {
    auto config = root.find("CONFIG");
    if (config == root.end() || !config->is_object()) {
        return fallback;
    }
    auto found = config->find(key);
    if (found == config->end() || found->is_null() || !IsNumberOrBool(*found)) {
        return fallback;
    }
    double number = std::trunc(NumberOf(*found));
    // Negative counts become 0, as UsableCount does when applying, so a negative count needs no
    // numbered sections checked.
    return number < 0                                          ? 0
           : number > std::numeric_limits<std::int32_t>::max() ? fallback
                                                               : int(number);
}

// Stops at the first problem and changes no value in the document. A null document passes and
// means all defaults. Only the numbered sections within the counts are checked: with SensorCount
// 2, a faulty SENSOR_005 goes unnoticed until the count grows to reach it, and that larger count
// is then validated anew.
bool ValidateConfig(ConfigDocument& document, std::string* error) {
    const json& root = DocumentJson(document);
    if (root.is_null()) {
        return true;
    }
    if (!root.is_object()) {
        if (error) {
            *error = "the top level is not an object";
        }
        return false;
    }
    // CONFIG goes first, because the counts that decide which other sections are checked are read
    // from it.
    if (!CheckSection(root, "CONFIG", ConfigSectionKeys(), error)) {
        return false;
    }
    auto config = root.find("CONFIG");
    // WebRootOf reads this key by name and not through the key table, so it is checked by name as
    // well.
    if (config != root.end() && config->is_object() &&
        !CheckKey(*config, "CONFIG", "WebRoot", ConfigKeyType::Text, error)) {
        return false;
    }
    // The people list comes from the cameras' records or from our detector on the depth points.
    if (config != root.end() && config->is_object()) {
        auto source = config->find("PeopleSource");
        if (source != config->end() && source->is_string() && *source != "camera" &&
            *source != "depth") {
            if (error) {
                *error =
                    "CONFIG.PeopleSource " + source->dump() + " is not \"camera\" or \"depth\"";
            }
            return false;
        }
    }
    // Counts are bounded so that no edit or command can make the service allocate itself to death.
    const struct {
        const char* key;
        const char* prefix;
        int limit;
    } counts[] = {{"ViewCount", "VIEW", MaxViewCount},
                  {"SensorCount", "SENSOR", MaxSensorCount},
                  {"ZoneCount", "ZONE", MaxZoneCount}};
    for (const auto& count : counts) {
        int n = CountOf(root, count.key, 1);
        // Tested before the loop below, which would otherwise run once for each section a huge
        // count claims.
        if (n > count.limit) {
            if (error) {
                *error = std::string("CONFIG.") + count.key + " " + std::to_string(n) +
                         " is above the limit of " + std::to_string(count.limit);
            }
            return false;
        }
        // VIEW_001 is checked even with ViewCount 0, because ApplyConfig still builds one view
        // from it. Sensors and zones have no such minimum.
        for (int i = 1; i <= std::max(n, count.prefix[0] == 'V' ? 1 : 0); ++i) {
            const std::string name = SectionName(count.prefix, i);
            // The first letter of the prefix picks the key table, which works because V, S and Z
            // differ. A new kind of section needs a distinct letter or another way to choose.
            bool ok = count.prefix[0] == 'V' ? CheckSection(root, name, ViewSectionKeys(), error)
                      : count.prefix[0] == 'S'
                          ? CheckSection(root, name, SensorSectionKeys(), error)
                          : CheckSection(root, name, ZoneSectionKeys(), error);
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

// --- Applying ---------------------------------------------------------------------------------

template <class Record>
static void ReadSection(ConfigDocument& document, const std::string& section, Record& record,
                        const std::vector<ConfigKey<Record>>& keys) {
    // Each table entry holds a pointer to a member of the record; the member's type selects the
    // typed read. Those reads also put missing defaults into the document, so after a pass it
    // holds the keys of the table, unless the section is not an object.
    for (const auto& entry : keys) {
        if (auto field = std::get_if<std::int32_t Record::*>(&entry.field)) {
            record.*(*field) =
                ConfigGetInt(document, section, entry.key, static_cast<std::int32_t>(entry.number));
        } else if (auto field = std::get_if<float Record::*>(&entry.field)) {
            record.*(*field) =
                ConfigGetFloat(document, section, entry.key, static_cast<float>(entry.number));
        } else if (auto field = std::get_if<bool Record::*>(&entry.field)) {
            // The table keeps its defaults for integers, floats and flags in one number; for a
            // flag, anything but 0 means true.
            record.*(*field) = ConfigGetBool(document, section, entry.key, entry.number != 0);
        } else if (auto field = std::get_if<std::string Record::*>(&entry.field)) {
            // A text entry without a default falls back to the section's own name, so such a key
            // missing from SENSOR_002 reads as "SENSOR_002".
            std::string_view fallback = entry.text ? std::string_view(entry.text) : section;
            record.*(*field) = ConfigGetText(document, section, entry.key, fallback);
        }
    }
}

// The reverse of ReadSection, driven by the same table. Floats are rounded down to hundredths in
// the document while the record keeps its full value; the setters advance the revision, so the
// next ReapplySettings brings the rounded value back into the record.
template <class Record>
static void WriteSection(ConfigDocument& document, const std::string& section, const Record& record,
                         const std::vector<ConfigKey<Record>>& keys) {
    for (const auto& entry : keys) {
        if (auto field = std::get_if<std::int32_t Record::*>(&entry.field)) {
            ConfigSetInt(document, section, entry.key, record.*(*field));
        } else if (auto field = std::get_if<float Record::*>(&entry.field)) {
            ConfigSetFloat(document, section, entry.key, record.*(*field));
        } else if (auto field = std::get_if<bool Record::*>(&entry.field)) {
            ConfigSetBool(document, section, entry.key, record.*(*field));
        } else if (auto field = std::get_if<std::string Record::*>(&entry.field)) {
            ConfigSetText(document, section, entry.key, record.*(*field));
        }
    }
}

// A negative count counts as 0; reported once per distinct value.
static std::int32_t UsableCount(std::int32_t count, const char* key, std::int32_t& reported) {
    // reported holds the last negative value printed, with 0 for none. A valid count clears it, so
    // the same negative value is printed again if it returns later.
    if (count >= 0) {
        reported = 0;
        return count;
    }
    if (reported != count) {
        printf("ERROR: %s %d counts as 0\n", key, count);
        reported = count;
    }
    return 0;
}

// An absolute WebRoot (an installed service's pages under /usr/share) is taken as it is; a
// relative one is found beside the configuration file.
static std::string WebRootOf(ConfigDocument& document, const std::string& configDir) {
    const std::string webRoot = ConfigGetText(document, "CONFIG", "WebRoot", ".");
    // The two parts are joined as they are, so configDir has to end with its separator. The joined
    // path goes into the settings only; this call leaves the document's relative text unchanged.
    return webRoot.starts_with('/') ? webRoot : configDir + webRoot;
}

// The no-data frames a sensor renders from until its camera delivers.
constexpr int DefaultFrameWidth = 320;
constexpr int DefaultFrameHeight = 240;
// The same number as NoMeasurement, as a coordinate. It differs from what Frame3d::Convert gives
// for an unmeasured sample, which is NaN.
constexpr float NoDataCoordinate = 65535.0f;

// Puts a sensor's frames in the state of having seen nothing: 320 by 240, 76800 samples, all
// without a measurement. It does not touch the camera.
void PrepareSensor(Sensor& sensor) {
    sensor.depthFrame.width = sensor.irFrame.width = DefaultFrameWidth;
    sensor.depthFrame.height = sensor.irFrame.height = DefaultFrameHeight;
    sensor.depthFrame.sampleCount = sensor.irFrame.sampleCount =
        DefaultFrameWidth * DefaultFrameHeight;
    // The whole buffers are filled, not just the 76800 samples in use, so no older sample remains
    // beyond the small default frame.
    std::fill(sensor.depthFrame.data.begin(), sensor.depthFrame.data.end(), NoMeasurement);
    std::fill(sensor.irFrame.data.begin(), sensor.irFrame.data.end(), NoMeasurement);
    std::fill(sensor.pointFrame.points.begin(), sensor.pointFrame.points.end(),
              Point3{NoDataCoordinate, NoDataCoordinate, NoDataCoordinate});
    // Below any number a working camera reports: those are 0 before the first frame and the newest
    // frame's number after it.
    sensor.lastFrameNumber = -1;
    sensor.awaitingFirstFrame = true;
}

// Brings the settings, views, sensors and zones in line with the document. Validation comes first,
// so a refused document leaves all of them as they were. Arrays are rebuilt only when their count
// changes; otherwise the records are read in place and keep their other state, such as a sensor's
// open camera.
bool ApplyConfig(Application& app, std::string* error) {
    ConfigDocument& document = app.settings.config;
    if (!ValidateConfig(document, error)) {
        return false;
    }
    // The old counts must be taken before ReadSection overwrites them, since the comparisons below
    // decide what is rebuilt.
    const std::int32_t oldViewCount = app.settings.ViewCount;
    const std::int32_t oldSensorCount = app.settings.SensorCount;
    const std::int32_t oldZoneCount = app.settings.ZoneCount;
    // False on the first call, which forces all arrays to be built even if the configured counts
    // equal the initial ones.
    const bool hadArrays = app.runtime.loader.configApplied;

    ReadSection(document, "CONFIG", app.settings, ConfigSectionKeys());
    app.settings.WebRoot = WebRootOf(document, app.settings.configDir);
    // Negative counts become 0 before any comparison or allocation, so a change from 0 to -3
    // rebuilds nothing.
    app.settings.ViewCount = UsableCount(app.settings.ViewCount, "ViewCount",
                                         app.runtime.loader.reportedNegativeCounts[0]);
    app.settings.SensorCount = UsableCount(app.settings.SensorCount, "SensorCount",
                                           app.runtime.loader.reportedNegativeCounts[1]);
    app.settings.ZoneCount = UsableCount(app.settings.ZoneCount, "ZoneCount",
                                         app.runtime.loader.reportedNegativeCounts[2]);

    // With no view configured the pictures still use VIEW_001.
    if (!hadArrays || app.settings.ViewCount != oldViewCount) {
        app.model.views = std::vector<View>(std::max(app.settings.ViewCount, 1));
    }
    for (std::size_t i = 0; i < app.model.views.size(); ++i) {
        ReadSection(document, SectionName("VIEW", int(i) + 1), app.model.views[i],
                    ViewSectionKeys());
    }
    ReportPictureBudget(app.model.views, app.runtime.loader);

    const bool rebuildSensors = !hadArrays || app.settings.SensorCount != oldSensorCount;
    if (rebuildSensors) {
        // The old records are handed to the caller, which closes their cameras before they go.
        for (auto& sensor : app.model.sensors) {
            // Moving the pointer keeps the Sensor at its address and its camera open until the
            // caller deals with it. Records from several rebuilds add up here until then.
            app.model.replacedSensors.push_back(std::move(sensor));
        }
        app.model.sensors.clear();
        for (int i = 0; i < app.settings.SensorCount; ++i) {
            app.model.sensors.push_back(std::make_unique<Sensor>());
        }
        // The main cycle opens and runs sensors made by a later change of the count.
        app.runtime.loader.sensorsRebuilt = hadArrays;
    }
    for (std::size_t i = 0; i < app.model.sensors.size(); ++i) {
        Sensor& sensor = *app.model.sensors[i];
        ReadSection(document, SectionName("SENSOR", int(i) + 1), sensor, SensorSectionKeys());
        // The limit is applied after the read, because ReadSection puts the configured value back.
        // ReapplySettings does the same.
        sensor.TemporalFilter = std::min(sensor.TemporalFilter, MaxHistorySlots);
        // Only for new records: doing this on an ordinary change of settings would wipe the live
        // frames of running sensors.
        if (rebuildSensors) {
            // Colour table and no-data frames, so a sensor without frames renders as empty.
            sensor.depthFrame.CreateColorTable(0, 65530);
            PrepareSensor(sensor);
        }
    }

    // Unlike the views, zones may be empty: with ZoneCount 0 there is no zone at all.
    if (!hadArrays || app.settings.ZoneCount != oldZoneCount) {
        app.model.zones = std::vector<Zone>(app.settings.ZoneCount);
    }
    for (std::size_t i = 0; i < app.model.zones.size(); ++i) {
        ReadSection(document, SectionName("ZONE", int(i) + 1), app.model.zones[i],
                    ZoneSectionKeys());
    }
    // Set last, once the arrays exist. Until then ReapplySettings does nothing.
    app.runtime.loader.configApplied = true;
    return true;
}

void ReapplySettings(Application& app) {
    if (!app.runtime.loader.configApplied) {
        return;
    }
    ConfigDocument& document = app.settings.config;
    ConfigLoaderState& loader = app.runtime.loader;
    // Both comparisons are needed: loading makes a new holder without changing the revision, while
    // a setter advances the revision within the same holder.
    if (document.json != nullptr && loader.reappliedJson == document.json &&
        loader.reappliedRevision == document.revision) {
        return; // nothing was written into the document since the settings were read from it
    }
    // These describe the arrays as they are now; the reads that follow overwrite the counts in the
    // settings.
    const std::int32_t counts[3] = {app.settings.ViewCount, app.settings.SensorCount,
                                    app.settings.ZoneCount};
    ReadSection(document, "CONFIG", app.settings, ConfigSectionKeys());
    app.settings.WebRoot = WebRootOf(document, app.settings.configDir);
    app.settings.ViewCount = UsableCount(app.settings.ViewCount, "ViewCount",
                                         app.runtime.loader.reportedNegativeCounts[0]);
    app.settings.SensorCount = UsableCount(app.settings.SensorCount, "SensorCount",
                                           app.runtime.loader.reportedNegativeCounts[1]);
    app.settings.ZoneCount = UsableCount(app.settings.ZoneCount, "ZoneCount",
                                         app.runtime.loader.reportedNegativeCounts[2]);
    if (app.settings.ViewCount != counts[0] || app.settings.SensorCount != counts[1] ||
        app.settings.ZoneCount != counts[2]) {
        // Only a change of the document that was not applied gets here: apply it whole.
        app.settings.ViewCount = counts[0];
        // ApplyConfig finds a change by comparing the settings with the document, so the old
        // counts have to be back in place. With two sensors and SensorCount now 3, leaving the 3
        // would make it see no change and keep two sensors.
        app.settings.SensorCount = counts[1];
        app.settings.ZoneCount = counts[2];
        std::string error;
        if (!ApplyConfig(app, &error)) {
            printf("ERROR: the configuration cannot be applied: %s\n", error.c_str());
        }
        // The holder and revision are not recorded on this path, so the next call goes through the
        // document once more, and after a failure it tries again.
        return;
    }
    // The counts are unchanged here, so the arrays already have the right size and their records
    // are updated in place.
    for (std::size_t i = 0; i < app.model.views.size(); ++i) {
        ReadSection(document, SectionName("VIEW", int(i) + 1), app.model.views[i],
                    ViewSectionKeys());
    }
    for (std::size_t i = 0; i < app.model.sensors.size(); ++i) {
        Sensor& sensor = *app.model.sensors[i];
        ReadSection(document, SectionName("SENSOR", int(i) + 1), sensor, SensorSectionKeys());
        sensor.TemporalFilter = std::min(sensor.TemporalFilter, MaxHistorySlots);
    }
    // Kept alive here, so a later document can never take its address.
    loader.reappliedJson = document.json;
    // Taken after the reads, so it stands for exactly the content the settings now hold.
    loader.reappliedRevision = document.revision;
}

// --- Saving -----------------------------------------------------------------------------------

bool SaveConfig(Application& app, const std::string& path) {
    // Copies the settings and records into the document first, then writes the file. If the write
    // fails, the document in memory still holds the new values.
    ConfigDocument& document = app.settings.config;
    WriteSection(document, "CONFIG", app.settings, ConfigSectionKeys());
    // Bounded by both the count and the array. With ViewCount 0 the one built-in view is not
    // written, so saving does not alter VIEW_001.
    for (int i = 0; i < app.settings.ViewCount && i < int(app.model.views.size()); ++i) {
        WriteSection(document, SectionName("VIEW", i + 1), app.model.views[i], ViewSectionKeys());
    }
    for (int i = 0; i < app.settings.SensorCount && i < int(app.model.sensors.size()); ++i) {
        WriteSection(document, SectionName("SENSOR", i + 1), *app.model.sensors[i],
                     SensorSectionKeys());
    }
    for (int i = 0; i < app.settings.ZoneCount && i < int(app.model.zones.size()); ++i) {
        WriteSection(document, SectionName("ZONE", i + 1), app.model.zones[i], ZoneSectionKeys());
    }
    return WriteConfigFile(document, path);
}

// Whether the document holds a secret: then only the owner may read the file.
static bool HoldsAccessToken(const ConfigDocument& document) {
    const json& root = ConstDocumentJson(document);
    if (!root.is_object()) {
        return false;
    }
    const auto section = root.find("CONFIG");
    if (section == root.end() || !section->is_object()) {
        return false;
    }
    const auto token = section->find("AccessToken");
    return token != section->end() && token->is_string() &&
           !token->get_ref<const std::string&>().empty();
}

std::string ConfigTextWithoutKey(const ConfigDocument& document, std::string_view section,
                                 std::string_view key, int indent) {
    // A deep copy, so the key is removed from the output only and the document keeps it. If the
    // section or key is absent, the full text comes out.
    json copy = ConstDocumentJson(document);
    if (copy.is_object()) {
        const auto found = copy.find(std::string(section));
        if (found != copy.end() && found->is_object()) {
            found->erase(std::string(key));
        }
    }
    std::string text =
        copy.dump(indent < 0 ? -1 : indent, ' ', false, json::error_handler_t::replace);
    if (indent >= 0) {
        text += '\n';
    }
    return text;
}

// A negative indent gives a single line with no line break at the end, while 0 or more gives one
// member per line and a final line break. A document without a holder gives "null".
std::string ConfigText(const ConfigDocument& document, int indent) {
    // Bytes that are not valid UTF-8 are replaced, so any text can be written.
    std::string text = ConstDocumentJson(document).dump(indent < 0 ? -1 : indent, ' ', false,
                                                        json::error_handler_t::replace);
    if (indent >= 0) {
        text += '\n';
    }
    return text;
}

// The section on one line, whatever its JSON type. A missing section gives "null", which is itself
// valid JSON, so the caller can embed the result without a special case.
std::string ConfigSectionText(const ConfigDocument& document, std::string_view section) {
    const json& root = ConstDocumentJson(document);
    if (!root.is_object()) {
        return "null";
    }
    auto found = root.find(std::string(section));
    if (found == root.end()) {
        return "null";
    }
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

static bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may accept only part of the data: if 600 of 1000 bytes go through, the next round
        // sends the remaining 400 from offset 600. A call interrupted by a signal is repeated, and
        // a result of 0 counts as failure so the loop cannot spin forever.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// Where a save must land: the end of the chain when path is a symbolic link, so that the link
// stays a link and its target (not a new plain file in its place) gets the configuration.
static std::string SaveTarget(const std::string& path) {
    // The kernel's own limit on links followed in one lookup (ELOOP).
    constexpr int MaxLinkHops = 40;
    std::filesystem::path target = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        std::error_code error;
        // A path that does not exist is not a link either, so a first save lands at the given
        // name. A link whose target is missing is followed, and the save creates that target.
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
            break;
        }
        const std::filesystem::path next = std::filesystem::read_symlink(target, error);
        if (error) {
            break;
        }
        // A relative link counts from the directory of the link itself, not from the working
        // directory: "data/app.json" read from /etc/app.json leads to /etc/data/app.json.
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target.string();
}

// Until the final rename the existing file is untouched, and each failure after the temporary file
// is created removes that file. The result tells only whether the new file is in place; the
// document is not changed.
bool WriteConfigFile(const ConfigDocument& document, const std::string& linkOrPath) {
    const std::string path = SaveTarget(linkOrPath);
    const std::string text = ConfigText(document, 4);
    // Written beside the target and renamed over it, so no reader and no crash ever sees a
    // half-written configuration.
    std::string temporary = path + ".XXXXXX";
    // mkstemp replaces the X's in the string itself, so temporary then names the real file for
    // rename and unlink. It lies in the target's directory and so on the same file system, which
    // rename requires.
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        printf("ERROR: cannot save %s: mkstemp: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // mkstemp creates the file readable by its owner only, and the mode is set before any text is
    // written, so a token is not exposed even briefly. The rename brings this mode along,
    // replacing that of the old file.
    fchmod(fd, HoldsAccessToken(document) ? 0600 : 0644);
    bool written = WriteAll(fd, text);
    // Kept aside because fsync and close may change errno before the message is printed.
    int writeErrno = errno;
    // The data must reach the disk before the rename; otherwise a power loss could leave the new
    // name on a file with missing content.
    if (written && fsync(fd) != 0) {
        written = false;
        writeErrno = errno;
    }
    // The file is closed even after a failed write, so the descriptor is not leaked. Its error is
    // recorded only if nothing failed earlier, which keeps the first cause in the message.
    if (close(fd) != 0 && written) {
        written = false;
        writeErrno = errno;
    }
    if (!written) {
        printf("ERROR: cannot save %s: write: %s\n", path.c_str(), std::strerror(writeErrno));
        unlink(temporary.c_str());
        return false;
    }
    // rename swaps the file in one step: a reader opening the path gets either the whole old
    // configuration or the whole new one.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        printf("ERROR: cannot save %s: rename: %s\n", path.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
