// The status query: one JSON object built as text, its sections in a fixed order.
#include "services/status_query.h"

#include "analysis/presence_map.h"
#include "analysis/zone_history.h"
#include "config/live_update.h"
#include "sensors/tof_openni.h"
#include "services/access_control.h"
#include "services/commands.h"
#include "services/drill_fetch.h"
#include "services/json_text.h"
#include "web/deferred_replies.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

// Answers a status query by looking for bracketed tokens in its text and appending one JSON
// section for each kind found. BuildStatusText fixes the order of the sections, whatever their
// order in the query. Each section brings its own leading comma, which works because the head is
// always written first; the closing brace comes last. A reset of the people count acts after the
// sections are written, and embedded configuration commands run at the very end, where they can
// add to the answer, replace it or drop it. The token below lacks its closing bracket because the
// command text follows it.
static constexpr std::string_view ConfigToken = "[config";

// Numbers start at 1, so 11 gives "Slip Begin"; 0, negative numbers and those above 16 give
// "unknown", never null. The place in the list is the number, so a name inserted in the middle
// would renumber those after it.
const char* ActivityName(int number) {
    static const char* const names[] = {"Brake Pipe with Iron Roughneck",
                                        "Disconnect Top Drive",
                                        "Dope the Pipe",
                                        "Elevator Closed on Pipe",
                                        "First Tong in Position",
                                        "Lay Down a Single",
                                        "Pick Up Single on Elevator",
                                        "Pick Up a Stand",
                                        "Rack Stand",
                                        "Second Tong in Position",
                                        "Slip Begin",
                                        "Slip End",
                                        "Stub the Pipe",
                                        "Stub the Stand",
                                        "Torqueing with Iron Roughneck",
                                        "Torqueing with Tongs"};
    constexpr int count = sizeof names / sizeof names[0];
    return number >= 1 && number <= count ? names[number - 1] : "unknown";
}

// Reads the path as a folder followed by the start of a file name: "cap\run" lists the capture
// files in "cap/" whose names begin with "run". A path ending in a separator has an empty prefix
// and lists them all. The names come back without the folder.
std::vector<std::string> ListCaptureFiles(std::string_view capturePath) {
    // Folders written for Windows use backslashes; here the separator is "/".
    std::string path(capturePath);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::size_t slash = path.rfind('/');
    // The slash stays with the folder, so "/run" gives "/" and not an empty folder name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? path : path.substr(slash + 1);

    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // The forms with an error code do not throw for file system errors: a folder that cannot be
    // opened gives an empty list, and a failure midway ends the loop with the names found so far.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        // Kept apart from the loop's error, so a file that vanishes before it is examined is
        // skipped without ending the listing.
        std::error_code statusError;
        if (!entries->is_regular_file(statusError)) {
            continue;
        }
        std::string name = entries->path().filename().string();
        // 4 is the length of ".bin": the extension has to come after the prefix and may not
        // overlap it. With the prefix "run.bin", a file "run.bin" is not listed, because 7 is less
        // than 11.
        if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) &&
            (name.ends_with(".bin") || IsOniFileName(name))) {
            names.push_back(std::move(name));
        }
    }
    // The order of directory entries is unspecified; sorting gives the same list for the same
    // files.
    std::sort(names.begin(), names.end());
    return names;
}

static void AppendInt(std::string& out, long long value) { out += std::to_string(value); }

// Leaves the object open for the sections that follow. The frame number is written as a string, in
// quotes.
static void AppendHead(std::string& out, std::int32_t cycleCount, const TimeStamp& time) {
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.month, time.day,
             time.hour, time.minute, time.second);
    out += "{\"timestamp\": \"";
    out += stamp;
    out += "\", \"frame\": \"";
    AppendInt(out, cycleCount);
    out += "\"";
}

static void AppendCaptureList(std::string& out, const SensorArray& sensors) {
    out += ",\"captureList\": [";
    if (!sensors.empty()) {
        // The first camera's path alone decides which files are listed, and the folder is read
        // again for each query.
        const std::vector<std::string> names = ListCaptureFiles(sensors[0]->CapturePath);
        for (std::size_t i = 0; i < names.size(); ++i) {
            out += i == 0 ? "\"" : ",\"";
            AppendJsonEscaped(out, names[i]);
            out += "\"";
        }
    }
    out += "]";
}

// Lengths and positions lose their fraction, so 1750.9 reads 1750, and a value that is not finite
// reads null, which keeps the JSON valid. The id is a string, unlike the other values.
static void AppendHumans(std::string& out, const std::vector<Person>& people) {
    out += ",\"humans\": [";
    bool first = true;
    for (const Person& person : people) {
        out += first ? "" : ",";
        first = false;
        out += "{ \"id\": \"";
        AppendInt(out, person.id);
        out += "\", \"handHeight\": ";
        AppendTruncated(out, person.handHeight);
        out += ", \"headHeight\": ";
        AppendTruncated(out, person.headHeight);
        out += ", \"x\": ";
        AppendTruncated(out, person.x);
        out += ", \"y\": ";
        AppendTruncated(out, person.y);
        out += ", \"direction\": ";
        AppendTruncated(out, person.direction);
        out += ", \"speed\": ";
        AppendInt(out, person.speed);
        out += "}";
    }
    out += "]";
}

// The name brings the key and the opening bracket with it; the closing one is added here. The
// parameter's type admits arrays of exactly four counters.
static void AppendCounters(std::string& out, const char* name, const std::int32_t (&counters)[4]) {
    out += name;
    for (int i = 0; i < 4; ++i) {
        out += i == 0 ? "" : ",";
        AppendInt(out, counters[i]);
    }
    out += "]";
}

static void AppendZone(std::string& out, const Zone& zone, bool extended, bool humanDetect) {
    out += "{ \"name\": \"";
    AppendJsonEscaped(out, zone.Zone);
    out += "\", \"count\": ";
    AppendInt(out, zone.count);
    out += ", \"density\": ";
    AppendInt(out, zone.density);
    // The key is written only while the trigger is on; its absence means off.
    if (zone.triggered != 0) {
        out += ", \"triggered\": true";
    }
    if (extended) {
        // The two limits are left out under different conditions: a high limit of 0 is omitted,
        // but a low limit of 0 is written and only a negative one is omitted.
        if (zone.LevelHigh > 0) {
            out += ", \"levelHigh\": ";
            AppendInt(out, zone.LevelHigh);
        }
        if (zone.LevelLow >= 0) {
            out += ", \"LevelLow\": ";
            AppendInt(out, zone.LevelLow);
        }
        const std::pair<const char*, float> values[] = {
            {", \"maxX\": ", zone.maxX}, {", \"maxY\": ", zone.maxY}, {", \"maxZ\": ", zone.maxZ},
            {", \"minX\": ", zone.minX}, {", \"minY\": ", zone.minY}, {", \"minZ\": ", zone.minZ},
            {", \"sumX\": ", zone.sumX}, {", \"sumY\": ", zone.sumY}, {", \"sumZ\": ", zone.sumZ}};
        for (const auto& [key, value] : values) {
            out += key;
            AppendFloat(out, value);
        }
    }
    if (humanDetect) {
        out += ", \"humanCount\": ";
        AppendInt(out, zone.humanCount);
        AppendCounters(out, ", \"enter\": [", zone.enter);
        AppendCounters(out, ", \"exit\": [", zone.exit);
    }
    out += "}";
}

static void AppendZones(std::string& out, const std::vector<Zone>& zones, bool extended,
                        bool humanDetect) {
    out += ",\"zones\": [";
    // A flag instead of the index decides on the comma, because a disabled zone at the front is
    // skipped and the first one written may have any index.
    bool first = true;
    for (const Zone& zone : zones) {
        if (!zone.Enabled) {
            continue;
        }
        out += first ? "" : ",";
        first = false;
        AppendZone(out, zone, extended, humanDetect);
    }
    out += "]";
}

// "2024-01-01T12:00:00Z", the start of a UTC minute.
static void AppendMinuteTime(std::string& out, std::int64_t minute) {
    // The minute counts from the Unix epoch: 28401840 * 60 = 1704110400 seconds is
    // 2024-01-01T12:00:00Z.
    const std::time_t seconds = static_cast<std::time_t>(minute * 60);
    std::tm parts{};
    // The _r form fills the caller's struct and not a buffer shared between threads.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    out += text;
}

// Expects a slot with at least one run, as the mean is the sum over the runs: 90 people over 60
// runs read 1.5. With no runs the quotient would be 0/0, which AppendFloat writes as null.
static void AppendZoneMinute(std::string& out, const ZoneMinute& slot) {
    out += "{\"time\": \"";
    AppendMinuteTime(out, slot.minute);
    out += "\", \"peopleMean\": ";
    AppendFloat(out, static_cast<float>(slot.peopleSum) / static_cast<float>(slot.runs));
    out += ", \"peoplePeak\": ";
    AppendInt(out, slot.peoplePeak);
    out += ", \"entries\": ";
    AppendInt(out, slot.entries);
    out += ", \"exits\": ";
    AppendInt(out, slot.exits);
    out += ", \"dwellMeanSeconds\": ";
    // The mean is per exit: 12000 ms over 5 exits is 2.4 s. A minute without exits gives 0 and
    // avoids the division by zero.
    AppendFloat(out, slot.exits == 0 ? 0.0f
                                     : static_cast<float>(slot.dwellMillisSum) / 1000.0f /
                                           static_cast<float>(slot.exits));
    out += ", \"triggeredSeconds\": ";
    AppendFloat(out, static_cast<float>(slot.triggerMillis) / 1000.0f);
    out += "}";
}

// The enabled zones' minutes of the last 24 hours, oldest first, each minute that saw a run.
static void AppendHistory(std::string& out, const Application& app) {
    // Taken once, so the lists of all zones end at the same moment.
    const std::int64_t now = UtcMillisNow();
    out += ",\"history\": [";
    bool first = true;
    for (const Zone& zone : app.model.zones) {
        if (!zone.Enabled) {
            continue;
        }
        out += first ? "" : ",";
        first = false;
        out += "{ \"name\": \"";
        AppendJsonEscaped(out, zone.Zone);
        out += "\", \"minutes\": [";
        // The history is a list of its own, matched by zone name and not by position. A zone
        // without one is still written, with an empty list of minutes.
        const auto found =
            std::find_if(app.model.zoneHistory.zones.begin(), app.model.zoneHistory.zones.end(),
                         [&zone](const ZoneHistory& h) { return h.zone == zone.Zone; });
        if (found != app.model.zoneHistory.zones.end()) {
            bool firstMinute = true;
            for (const ZoneMinute& slot : RecentMinutes(*found, now)) {
                out += firstMinute ? "" : ",";
                firstMinute = false;
                AppendZoneMinute(out, slot);
            }
        }
        out += "]}";
    }
    out += "]";
}

static constexpr std::string_view PresenceToken = "[presence";

// The minutes a "[presence]" or "[presence:N]" token asks for (the whole window without N; N
// is held to 1 to PresenceMinutes); nullopt without such a token.
static std::optional<std::int64_t> PresenceMinutesAsked(std::string_view query) {
    // Only the first such token is looked at; when it is malformed, a later good one is not tried.
    const std::size_t start = query.find(PresenceToken);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = query.substr(start + PresenceToken.size());
    if (rest.starts_with("]")) {
        return PresenceMinutes;
    }
    if (!rest.starts_with(":")) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    std::int64_t minutes = 0;
    std::size_t digits = 0;
    // At most six digits are read, so the number stays below a million and cannot overflow. A
    // seventh digit then stands where the bracket is expected, and the token is refused.
    while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
        minutes = minutes * 10 + (rest[digits] - '0');
        ++digits;
    }
    // The length is tested before rest[digits] is read, since the query may end right after the
    // digits: "[presence:15" without its bracket yields nothing.
    if (digits == 0 || digits >= rest.size() || rest[digits] != ']') {
        return std::nullopt;
    }
    // "[presence:0]" becomes 1 minute, and a number above the window becomes the whole window.
    return std::clamp<std::int64_t>(minutes, 1, PresenceMinutes);
}

// Where people stood over the last `minutes` minutes: the grid over the room map and, per
// cell row by row, the milliseconds people stood there.
static void AppendPresence(std::string& out, const PresenceMap& presence, std::int64_t minutes,
                           std::vector<std::uint64_t>& totals) {
    // Has to come before the output below, which takes the number of cells from what this call
    // leaves in totals.
    SumPresence(presence, UtcMillisNow(), minutes, totals);
    out += ",\"presence\": {\"minutes\": ";
    AppendInt(out, minutes);
    out += ", \"mapZoom\": ";
    AppendFloat(out, presence.mapZoom);
    out += ", \"mapShiftX\": ";
    AppendFloat(out, presence.mapShiftX);
    out += ", \"mapShiftY\": ";
    AppendFloat(out, presence.mapShiftY);
    out += ", \"originX\": ";
    AppendFloat(out, presence.originX);
    out += ", \"originY\": ";
    AppendFloat(out, presence.originY);
    out += ", \"cellSize\": ";
    AppendFloat(out, presence.cellSize);
    out += ", \"columns\": ";
    AppendInt(out, presence.columns);
    out += ", \"rows\": ";
    AppendInt(out, presence.rows);
    out += ", \"millis\": [";
    // Counting from 0, the cell at row r and column c is value r * columns + c: with 10 columns,
    // row 2 and column 3 is value 23.
    for (std::size_t cell = 0; cell < totals.size(); ++cell) {
        out += cell == 0 ? "" : ",";
        out += std::to_string(totals[cell]);
    }
    out += "]}";
}

// Zones whose trigger changed in this cycle; "high" and "low" both carry the new state. An
// answer given between runs lists none: no run, no change.
static void AppendTriggers(std::string& out, const std::vector<Zone>& zones,
                           const Runtime& runtime) {
    out += ",\"triggers\": [";
    bool first = true;
    for (const Zone& zone : zones) {
        // Between runs cycleCount still holds the number of the last run, so without the flag each
        // such answer would report that run's changes again.
        if (runtime.answeringBetweenRuns || !zone.Enabled ||
            zone.triggerCycle != runtime.cycleCount) {
            continue;
        }
        out += first ? "" : ",";
        first = false;
        out += "{ \"name\": \"";
        AppendJsonEscaped(out, zone.Zone);
        out += "\", \"count\": ";
        AppendInt(out, zone.count);
        out += ", \"density\": ";
        AppendInt(out, zone.density);
        out += ", \"high\": ";
        AppendInt(out, zone.triggered);
        out += ", \"low\": ";
        AppendInt(out, zone.triggered);
        out += "}";
    }
    out += "]";
}

static void AppendDrill(std::string& out, Settings& settings, DrillWorker* drill,
                        const TimeStamp& time) {
    // With the worker running, the answer carries what an earlier fetch found (the section is
    // left out until one has) and the fetch for a later answer goes on beside the main cycle.
    const std::int32_t activity = drill != nullptr
                                      ? TakeDrillActivity(*drill, settings.DrillHost).value_or(0)
                                      : FetchDrillActivity(settings.DrillHost);
    // A worker with no result yet counts as 0 through value_or, so both ways of asking end here
    // when there is nothing to tell, and the section is omitted.
    if (activity <= 0) {
        return;
    }
    printf(" drill:%d ", activity);
    out += ",\"drill\": [{\n \"activity\": \"";
    // A number above the list of names still gets a section, with "unknown" as the activity and
    // the number itself beside it.
    AppendJsonEscaped(out, ActivityName(activity));
    out += "\",\n \"activityId\": ";
    AppendInt(out, activity);
    // The drill feed's date is fixed; only the time of day comes from the frame.
    char stamp[48];
    snprintf(stamp, sizeof stamp, "2019-07-11T%02d:%02d:%02dZ", time.hour, time.minute,
             time.second);
    out += ",\n \"timestamp\": \"";
    out += stamp;
    out += "\",\n \"location\": ";
    // Inserted without quotes or escaping, as is the job below, so the text must already be a
    // complete JSON value.
    out += ConfigMemberText(settings.config, "vemra_drill", "location");
    out += ",\n \"job\": ";
    out += ConfigMemberText(settings.config, "vemra_drill", "job");
    // The confidence is not measured: rand() % 19 gives 0 to 18, so the number lies between 80 and
    // 98.
    out += ",\n \"duration\": 0,\n \"confidence\": ";
    // Never seeded, so the sequence is the same in every run; main thread only.
    AppendInt(out, std::rand() % 19 + 80); // NOLINT(concurrency-mt-unsafe)
    out += "\n}]";
}

// Runs the "[config...]" commands in the order they stand. False when the answer is to be
// dropped: a command without a reply, or a get, whose document then replaces the answer.
static bool RunEmbeddedCommands(std::string& out, Application& app, std::string_view query,
                                bool authorized, std::optional<std::string>& replacement) {
    // Decided once for the whole query, so a command that changes the settings does not alter the
    // permission of those after it.
    const bool allowed = ConfigurationAllowed(app.settings, authorized);
    std::size_t start = query.find(ConfigToken);
    while (start != std::string_view::npos) {
        const std::size_t end = query.find(']', start);
        // A command without its closing bracket is not run and ends the search; the answer is
        // still given.
        if (end == std::string_view::npos) {
            break;
        }
        // A refused command does not stop the answer: each one adds its own "config" entry with
        // the refusal, and the search goes on behind its bracket.
        if (!allowed) {
            out += ",\"config\": \"";
            out += ReplyTokenRequired;
            out += "\"";
            start = query.find(ConfigToken, end + 1);
            continue;
        }
        // The command is what stands between the token and the next closing bracket, so it cannot
        // contain that character itself.
        const std::size_t commandStart = start + ConfigToken.size();
        const std::string_view command = query.substr(commandStart, end - commandStart);
        // The form is taken from the command, since the reply is plain text that does not show
        // whether it is a document or a message.
        const bool isGet = CommandFormOf(command) == CommandForm::Get;
        std::optional<std::string> reply = ProcessCommand(app, command);
        // With replacement still empty, the caller ends up with no answer at all. Commands before
        // this one have already taken effect; those after it are not run.
        if (!reply) {
            return false;
        }
        // The document becomes the entire answer, so the sections written so far are lost and
        // later commands are not run.
        if (isGet) {
            replacement = std::move(reply);
            return false;
        }
        out += ",\"config\": \"";
        AppendJsonEscaped(out, *reply);
        out += "\"";
        start = query.find(ConfigToken, end + 1);
    }
    return true;
}

// The sections are written before any command runs, so they show the state as it was before the
// commands. Returns nullopt when a command calls for no reply.
std::optional<std::string> BuildStatusText(Application& app, std::string_view query,
                                           bool authorized) {
    const auto has = [query](std::string_view token) {
        return query.find(token) != std::string_view::npos;
    };
    // Without a camera there is no frame time: it reads as zeros.
    const TimeStamp time =
        app.model.sensors.empty() ? TimeStamp{} : app.model.sensors[0]->depthFrame.timeStamp;

    std::string out;
    AppendHead(out, app.runtime.cycleCount, time);
    if (has("[captureList]")) {
        AppendCaptureList(out, app.model.sensors);
    }
    if (has("[humans]")) {
        AppendHumans(out, app.model.people);
    }
    if (has("[zones]")) {
        // A query that begins with "all" also gets each zone's level limits, extents and sums.
        AppendZones(out, app.model.zones, query.starts_with("all"), app.settings.HumanDetect);
    }
    if (has("[triggers]")) {
        AppendTriggers(out, app.model.zones, app.runtime);
    }
    if (has("[drill]")) {
        AppendDrill(out, app.settings, app.runtime.drill, time);
    }
    if (has("[history]")) {
        AppendHistory(out, app);
    }
    // Parsed instead of searched with has, because the token may carry a number of minutes.
    if (const std::optional<std::int64_t> minutes = PresenceMinutesAsked(query)) {
        std::vector<std::uint64_t> totals;
        AppendPresence(out, app.model.presence, *minutes, totals);
    }
    // Comes after the sections, so an answer that also asks for people or zones still shows the
    // counts from before the reset.
    if (has("[resetHumanCount]")) {
        app.model.people.clear();
        app.model.personCounter = 0;
        // The since-reset counters start again. Who stands in a zone stays known by the
        // camera's identifier, so the people coming back with new numbers count no entry.
        for (Zone& zone : app.model.zones) {
            zone.enter[SinceReset] = 0;
            zone.exit[SinceReset] = 0;
        }
    }
    std::optional<std::string> replacement;
    // Passes on the document of a get, or nothing. A reset done above stays in force even though
    // the answer is dropped.
    if (!RunEmbeddedCommands(out, app, query, authorized, replacement)) {
        return replacement;
    }
    out += "}";
    return out;
}

// Goes by the query alone: the mere start of a configuration token makes the answer private, even
// if the command was refused or never closed. Command replies and configuration documents are thus
// not marked for listeners.
bool StatusAnswerIsPublic(std::string_view query) {
    return query.find(ConfigToken) == std::string_view::npos;
}

// An empty result means that the request gets no reply, which happens when an embedded command
// returned none.
std::optional<WebReply> AnswerStatusRequest(Application& app, const WebRequest& request) {
    std::optional<std::string> text = BuildStatusText(app, request.text, request.authorized);
    if (!text) {
        return std::nullopt;
    }
    WebReply reply = TextReply(std::move(*text));
    reply.toListeners = StatusAnswerIsPublic(request.text);
    return reply;
}
