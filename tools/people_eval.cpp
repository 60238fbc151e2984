// The people evaluator: captures through the real pipeline, against the ground truth.
#include "tools/people_eval.h"

#include "analysis/frame_pipeline.h"
#include "analysis/people.h"
#include "config/config.h"
#include "records/application.h"
#include "sensors/capture_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

// Turns a recorded scenario into judged figures and text. ScenarioFromFolder names the files;
// RunScenario parses the truth, loads the configuration into an Application of its own, then for
// each frame fills every played sensor through PlayFrame before one pipeline run. What the
// pipeline leaves in the model is put beside TruthOfFrame's view of the same frame, and
// AddScenario tallies the collected frames and zone events at the end. Each frame's true zone
// members feed the next frame's decision, so frames have to be played in order. TraceText and
// FormatFigures only read the outcome. The reading and running steps report failure by returning
// false with a text in error.
static std::vector<std::string_view> SplitCsv(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t comma = line.find(',');
        // The fields are views into the caller's text, so they last only as long as that text
        // does. Empty fields are kept: "a,,b" gives three and a trailing comma gives a last empty
        // one, which lets the caller compare the field count with the header's. Without a comma,
        // substr takes all that is left.
        fields.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(comma + 1);
    }
}

// Accepts a field only if strtod consumes it to its end: "12x" and an empty field are refused, and
// so are "inf" and "nan", which strtod reads but isfinite turns down. The copy is there because
// strtod needs a terminated string and a view into a line has none. value is written even when the
// result is false.
static bool ParseNumber(std::string_view text, double& value) {
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(value);
}

// Groups consecutive lines with the same frame number into one TruthFrame. After a failure, frames
// may still hold what was read before the bad line, so callers must go by the result.
bool ParseTruthText(std::string_view text, std::vector<TruthFrame>& frames, std::string& error) {
    frames.clear();
    // Maps a column's name to its position. std::less<> lets find take a plain C string without
    // building a std::string each time.
    std::map<std::string, std::size_t, std::less<>> columns;
    std::vector<std::size_t> cameraColumns;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline. Then end is npos, and adding 1 would wrap to 0 and
        // remove nothing, so the loop would not end; the whole remainder is dropped instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string_view> fields = SplitCsv(line);
        if (lineNumber == 1) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // emplace keeps the first of two equal names. A header with a repeated name thus
                // yields fewer columns than fields, and a data line as wide as that header is
                // refused below.
                columns.emplace(std::string(fields[i]), i);
                // "inView" itself has 6 characters, so only longer names such as "inView1" count
                // as per-camera columns.
                if (fields[i].starts_with("inView") && fields[i].size() > 6) {
                    cameraColumns.push_back(i);
                }
            }
            for (const char* name :
                 {"frame", "timeMs", "person", "id", "inView", "x", "y", "headHeight"}) {
                // Checking the names once here is what allows the data lines to use the result of
                // find without testing it.
                if (columns.find(name) == columns.end()) {
                    error = std::string("truth header lacks the column ") + name;
                    return false;
                }
            }
            continue;
        }
        // Besides catching short lines, this keeps the positions in columns and cameraColumns
        // within fields.
        if (fields.size() != columns.size()) {
            error = "truth line " + std::to_string(lineNumber) + ": " +
                    std::to_string(fields.size()) + " fields, the header has " +
                    std::to_string(columns.size());
            return false;
        }
        // Filled in the order of the name list below, which repeats the header check's list. The
        // indices used further down depend on that order: value[2] is person, value[7] is
        // headHeight. A name added or moved must be changed in all of these places.
        double value[8];
        int n = 0;
        for (const char* name :
             {"frame", "timeMs", "person", "id", "inView", "x", "y", "headHeight"}) {
            if (!ParseNumber(fields[columns.find(name)->second], value[n++])) {
                error = "truth line " + std::to_string(lineNumber) + ": bad " + name;
                return false;
            }
        }
        TruthPerson person;
        person.person = static_cast<std::int32_t>(value[2]);
        person.id = static_cast<std::int32_t>(value[3]);
        person.inView = value[4] != 0;
        person.x = static_cast<float>(value[5]);
        person.y = static_cast<float>(value[6]);
        person.headHeight = static_cast<float>(value[7]);
        // Without per-camera columns the count stays -1, for unknown, as distinct from 0, seen by
        // none. With them, each field that is exactly "1" adds one: "1,1" gives 2 and "1,0" gives
        // 1.
        if (!cameraColumns.empty()) {
            person.cameras = 0;
            for (const std::size_t column : cameraColumns) {
                person.cameras += fields[column] == "1" ? 1 : 0;
            }
        }
        const auto frame = static_cast<std::uint32_t>(value[0]);
        // A changed number starts a new frame: lines numbered 1, 1, 2, 2 make two frames of two
        // people. Gaps are accepted, a step backwards is not. The frame's time comes from its
        // first line; the times on its other lines must be numbers but are not compared.
        if (frames.empty() || frames.back().frame != frame) {
            if (!frames.empty() && frame < frames.back().frame) {
                error = "truth line " + std::to_string(lineNumber) + ": frames out of order";
                return false;
            }
            frames.push_back({frame, static_cast<std::int64_t>(value[1]), {}});
        }
        frames.back().people.push_back(person);
    }
    // Reached with no columns when the text is empty or holds only blank lines. A header alone is
    // accepted and gives no frames.
    if (columns.empty()) {
        error = "truth file is empty";
        return false;
    }
    return true;
}

bool ReadTruthFile(const std::string& path, std::vector<TruthFrame>& frames, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    // An empty file inserts nothing, so the parser sees empty text and reports it.
    text << file.rdbuf();
    if (!ParseTruthText(text.str(), frames, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool ScenarioFromFolder(const std::string& folder, EvalScenario& scenario, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path root(folder);
    scenario = {};
    scenario.name = fs::path(folder).lexically_normal().filename().string();
    // A folder given with a trailing slash has an empty file name: "runs/a/" yields "", and the
    // parent path "runs/a" then yields "a".
    if (scenario.name.empty()) {
        scenario.name = fs::path(folder).lexically_normal().parent_path().filename().string();
    }
    // Neither of these two files is looked for here; a missing one shows up when RunScenario opens
    // it.
    scenario.configPath = (root / "config.json").string();
    scenario.truthPath = (root / "truth.csv").string();
    std::error_code ec;
    for (int n = 1;; ++n) {
        const fs::path capture = root / ("camera" + std::to_string(n) + ".bin");
        // Captures must be numbered from 1 without a gap: with camera1.bin and camera3.bin only
        // the first is taken. Passing ec makes a file system error end the list instead of
        // throwing.
        if (!fs::exists(capture, ec)) {
            break;
        }
        scenario.captures.push_back(capture.string());
    }
    if (scenario.captures.empty()) {
        error = folder + ": no camera1.bin";
        return false;
    }
    return true;
}

// Puts capture frame index into the sensor, as reading the camera would.
static bool PlayFrame(const CaptureReader& reader, std::size_t index, Sensor& sensor,
                      std::vector<HumanRecord>& humans) {
    FrameHeader header;
    if (!ReadCaptureFrame(reader, index, header, sensor.depthFrame.data.data(),
                          sensor.irFrame.data.data(), humans.data())) {
        return false;
    }
    const int width = static_cast<int>(header.width), height = static_cast<int>(header.height);
    sensor.depthFrame.width = sensor.irFrame.width = width;
    sensor.depthFrame.height = sensor.irFrame.height = height;
    sensor.depthFrame.sampleCount = sensor.irFrame.sampleCount = width * height;
    sensor.depthFrame.timeStamp = header.timeStamp;
    sensor.humansFrame.count = static_cast<int>(header.humanCount);
    // humans is scratch space reused for all cameras and frames, so only its first humanCount
    // entries belong to this frame; the rest may be left from an earlier read.
    sensor.humansFrame.humans.assign(humans.begin(), humans.begin() + header.humanCount);
    sensor.humansFrame.zMin = header.zMin;
    sensor.humansFrame.zMax = header.zMax;
    sensor.awaitingFirstFrame = false;
    // RunScenario compares this number with the truth's frame, so it must come from the capture
    // and not from a count of frames played.
    sensor.lastFrameNumber = static_cast<std::int32_t>(header.number);
    sensor.frameCount += 1;
    sensor.frameNew = true;
    return true;
}

// The truth of one frame in the evaluator's terms: who is in view, who stands in each zone.
// Membership is decided as the service decides it: in the zone's box, or, for one who was
// inside in the previous frame (before, per zone), within the box grown by exitMargin.
static EvalFrame TruthOfFrame(const TruthFrame& truth, const TruthFrame* previous,
                              const std::vector<Zone>& zones,
                              const std::vector<std::vector<std::int32_t>>* before,
                              float exitMargin) {
    EvalFrame frame;
    frame.timeMs = truth.timeMs;
    // One list per zone even when nobody is inside, so that index m means the same zone here, in
    // zones and in before.
    frame.trueMembers.resize(zones.size());
    for (std::size_t p = 0; p < truth.people.size(); ++p) {
        const TruthPerson& person = truth.people[p];
        // Someone out of view is neither a true object nor a member of a zone. As the id is then
        // missing from this frame's lists, the margin does not help on return: the person has to
        // be in the box itself again.
        if (!person.inView) {
            continue;
        }
        EvalObject object{person.id, person.x, person.y};
        object.cameras = std::max(person.cameras, 0);
        // People are paired with the previous frame by position in the list, and the person number
        // confirms the pair; otherwise still keeps its default. The limit itself is excluded: a
        // move of 3 by 3 mm is about 4.2 and still, one of 3 by 4 mm is exactly 5 and not.
        if (previous != nullptr && p < previous->people.size()) {
            const TruthPerson& before = previous->people[p];
            object.still = before.person == person.person &&
                           std::hypot(before.x - person.x, before.y - person.y) < StillMm;
        }
        frame.truth.push_back(object);
        Person standing;
        standing.x = person.x;
        standing.y = person.y;
        standing.headHeight = person.headHeight;
        for (std::size_t m = 0; m < zones.size(); ++m) {
            // before is the per-zone lists of ids again here, not the TruthPerson of that name in
            // the block above. A margin of 0 or a first frame without lists leaves the box alone
            // to decide.
            const bool wasInside = exitMargin > 0 && before != nullptr && m < before->size() &&
                                   std::find((*before)[m].begin(), (*before)[m].end(), person.id) !=
                                       (*before)[m].end();
            // With an edge at 2000 and a margin of 100, someone at 2050 who was a member one frame
            // ago stays one, while someone arriving at 2050 is not yet one. Without this, slight
            // movement at an edge would make true entries and exits that the service does not
            // count.
            if (PersonInZone(zones[m], standing) ||
                (wasInside && PersonInZoneWithin(zones[m], standing, exitMargin))) {
                frame.trueMembers[m].push_back(person.id);
            }
        }
    }
    return frame;
}

bool RunScenario(const EvalScenario& scenario, EvalResult& result, std::string& error) {
    // After a failure, result may hold parts such as the zone names; frames and counted are filled
    // only on success.
    result = {};
    std::vector<TruthFrame> truth;
    if (!ReadTruthFile(scenario.truthPath, truth, error)) {
        return false;
    }
    auto app = std::make_unique<Application>();
    app->settings.configPath = scenario.configPath;
    if (!LoadConfigFile(app->settings.config, scenario.configPath, &error) ||
        !ApplyConfig(*app, &error)) {
        error = scenario.configPath + ": " + error;
        return false;
    }
    if (!app->settings.HumanDetect) {
        error = scenario.configPath + ": HumanDetect is off, so the pipeline finds nobody";
        return false;
    }
    // Capture c plays into sensor c, so this check keeps the index in the frame loop within the
    // sensors.
    if (scenario.captures.size() > app->model.sensors.size()) {
        error = scenario.configPath + ": fewer sensors than captures";
        return false;
    }
    result.peopleSource = ConfigGetText(app->settings.config, "CONFIG", "PeopleSource", "camera");
    // People from depth keep their zone until beyond the zone's edge margin (the pipeline's
    // CountZoneCrossings); the cameras' records count on the box alone.
    const float exitMargin = app->settings.PeopleSource == "depth"
                                 ? app->model.depthPeople.parameters.zoneEdgeMargin
                                 : 0.0f;
    result.cameras = static_cast<int>(scenario.captures.size());
    std::vector<CaptureReader> readers(scenario.captures.size());
    // Only frames present in the truth and in every capture are judged: a truth of 120 frames with
    // captures of 118 and 125 gives 118.
    std::size_t frameCount = truth.size();
    for (std::size_t c = 0; c < readers.size(); ++c) {
        if (!OpenCaptureReader(readers[c], scenario.captures[c], &error)) {
            error.insert(0, scenario.captures[c] + ": ");
            return false;
        }
        frameCount = std::min(frameCount, readers[c].frames.size());
    }
    // Sensors without a capture take no part, as cameras that are not there.
    for (std::size_t j = readers.size(); j < app->model.sensors.size(); ++j) {
        app->model.sensors[j]->IsEnabled = false;
    }
    for (const Zone& zone : app->model.zones) {
        result.zoneNames.push_back(zone.Zone);
    }
    std::vector<HumanRecord> humans(MaxHumans);
    std::vector<EvalFrame> frames;
    std::vector<ZoneEvent> counted;
    // How many entries and exits of each zone have already been turned into events; they start at
    // 0 like the counters of a new Application.
    std::vector<std::int32_t> entered(app->model.zones.size(), 0),
        exited(app->model.zones.size(), 0);
    const PipelineOutput output; // nobody waits for pictures, status answers or events
    for (std::size_t k = 0; k < frameCount; ++k) {
        // All cameras are loaded before the single pipeline run, so that it works on the same
        // moment of each.
        for (std::size_t c = 0; c < readers.size(); ++c) {
            if (!PlayFrame(readers[c], k, *app->model.sensors[c], humans)) {
                error = scenario.captures[c] + ": frame " + std::to_string(k + 1) + " unreadable";
                return false; // the readers close their files as they go
            }
        }
        // The truth's lines and the captures' frames pair by frame number.
        if (static_cast<std::int64_t>(truth[k].frame) != app->model.sensors[0]->lastFrameNumber) {
            // Only the first sensor's number is compared, and only after PlayFrame has set it.
            // Carrying on after a mismatch would score people against another moment's truth.
            error = scenario.truthPath + ": frame " + std::to_string(truth[k].frame) +
                    " where the captures have frame " +
                    std::to_string(app->model.sensors[0]->lastFrameNumber);
            return false;
        }
        // Only the pipeline call is timed; reading the captures and working out the truth stay
        // outside.
        const auto start = std::chrono::steady_clock::now();
        RunFramePipeline(*app, output);
        result.counts.pipelineSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // One run handles a frame of every camera, so 120 runs with two cameras count as 240
        // camera frames.
        result.counts.cameraFrames += static_cast<std::int64_t>(readers.size());

        // The current frame is appended only at the end of the loop, so frames.back() is still the
        // previous one here.
        EvalFrame frame =
            TruthOfFrame(truth[k], k > 0 ? &truth[k - 1] : nullptr, app->model.zones,
                         frames.empty() ? nullptr : &frames.back().trueMembers, exitMargin);
        for (const Person& person : app->model.people) {
            frame.found.push_back({person.id, person.x, person.y});
        }
        // Detections are listed with id 0, as they are heads found in this frame and not tracked
        // people.
        for (const PersonDetection& head : app->model.depthPeople.detections) {
            frame.heads.push_back({0, head.x, head.y});
        }
        for (std::size_t m = 0; m < app->model.zones.size(); ++m) {
            const Zone& zone = app->model.zones[m];
            frame.foundCounts.push_back(zone.humanCount);
            const auto z = static_cast<std::int32_t>(m);
            // The zone's counter is a running total, so its growth since the last frame becomes
            // single events: from 2 to 4 adds two entries, both with this frame's time. Within a
            // frame, events go zone by zone, entries before exits.
            for (; entered[m] < zone.enter[SinceStart]; ++entered[m]) {
                counted.push_back({z, true, frame.timeMs});
            }
            for (; exited[m] < zone.exit[SinceStart]; ++exited[m]) {
                counted.push_back({z, false, frame.timeMs});
            }
        }
        frames.push_back(std::move(frame));
    }
    // Has to come before the moves below, which empty both lists.
    AddScenario(frames, counted, result.counts);
    result.frames = std::move(frames);
    result.counted = std::move(counted);
    return true;
}

std::string TraceText(const EvalResult& result) {
    std::string text;
    char line[160];
    for (const EvalFrame& frame : result.frames) {
        const auto time = static_cast<long long>(frame.timeMs);
        for (const EvalObject& person : frame.truth) {
            std::snprintf(line, sizeof line, "truth,%lld,%d,%.0f,%.0f,%d\n", time, person.id,
                          static_cast<double>(person.x), static_cast<double>(person.y),
                          person.still ? 1 : 0);
            text += line;
        }
        for (const EvalObject& person : frame.found) {
            std::snprintf(line, sizeof line, "found,%lld,%d,%.0f,%.0f\n", time, person.id,
                          static_cast<double>(person.x), static_cast<double>(person.y));
            text += line;
        }
        for (const EvalObject& head : frame.heads) {
            std::snprintf(line, sizeof line, "head,%lld,0,%.0f,%.0f\n", time,
                          static_cast<double>(head.x), static_cast<double>(head.y));
            text += line;
        }
        for (std::size_t z = 0; z < frame.foundCounts.size(); ++z) {
            // A zone without a list of true members is written with a true count of 0.
            const std::size_t truth =
                z < frame.trueMembers.size() ? frame.trueMembers[z].size() : 0;
            // Zones are numbered from 0 in the trace but from 1 in FormatFigures, so zone 0 here
            // is "zone 1" there.
            std::snprintf(line, sizeof line, "count,%lld,%zu,%zu,%d\n", time, z, truth,
                          frame.foundCounts[z]);
            text += line;
        }
    }
    // Shared by both lists of events; it writes into the same line buffer and appends to the same
    // text as the loops above.
    const auto events = [&](const std::vector<ZoneEvent>& list, const char* kind) {
        for (const ZoneEvent& event : list) {
            std::snprintf(line, sizeof line, "event,%lld,%d,%s,%s\n",
                          static_cast<long long>(event.timeMs), event.zone,
                          event.entry ? "entry" : "exit", kind);
            text += line;
        }
    };
    // Events follow after all the frames' lines, true ones first, so the text as a whole is not in
    // order of time; match lines by their TIME field.
    events(TrueZoneEvents(result.frames), "true");
    events(result.counted, "counted");
    return text;
}

// NaN stands for a figure that has no basis, such as a share of nothing, and is shown as "-" so
// that it cannot be taken for 0. format must take exactly one double.
static std::string Figure(double value, const char* format) {
    if (std::isnan(value)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// zoneNames may be shorter than the list of zones or empty; a zone without a name is shown by its
// number alone.
std::string FormatFigures(const EvalCounts& counts, const std::vector<std::string>& zoneNames) {
    const EvalFigures f = ComputeFigures(counts);
    std::string text;
    char line[512];
    // The strings made by Figure are temporaries that live until the end of this whole statement,
    // so their c_str() pointers hold during the call. Keeping such a pointer in a variable for a
    // later statement would leave it dangling.
    std::snprintf(line, sizeof line,
                  "  frames %lld: MOTA %s, MOTP %s mm, IDF1 %s, identity switches %lld (%s per "
                  "100 crossings)\n",
                  static_cast<long long>(counts.frames), Figure(f.mota, "%.4f").c_str(),
                  Figure(f.motp, "%.1f").c_str(), Figure(f.idf1, "%.4f").c_str(),
                  static_cast<long long>(counts.idSwitches),
                  Figure(f.switchesPer100Crossings, "%.2f").c_str());
    text += line;
    std::snprintf(line, sizeof line,
                  "  detection precision %s, recall %s; position error median %s mm, 95th "
                  "percentile %s mm\n",
                  Figure(f.precision, "%.4f").c_str(), Figure(f.recall, "%.4f").c_str(),
                  Figure(f.medianError, "%.1f").c_str(), Figure(f.p95Error, "%.1f").c_str());
    text += line;
    for (std::size_t z = 0; z < counts.zones.size(); ++z) {
        const ZoneFigures& zone = counts.zones[z];
        // Matched over counted gives precision, matched over true gives recall: with 4 counted, 3
        // true and 3 matched they are 0.7500 and 1.0000. With none counted and 2 true, precision
        // is "-" and recall 0.0000, because a zero divisor gives NaN.
        const auto ratio = [](std::int64_t a, std::int64_t b) {
            return b == 0 ? std::nan("") : static_cast<double>(a) / static_cast<double>(b);
        };
        std::snprintf(
            line, sizeof line,
            "  zone %zu%s: entries %lld counted / %lld true (precision %s, recall %s), exits "
            "%lld / %lld (precision %s, recall %s), count exact in %s of frames\n",
            z + 1, z < zoneNames.size() ? (" \"" + zoneNames[z] + "\"").c_str() : "",
            static_cast<long long>(zone.entries.counted),
            static_cast<long long>(zone.entries.truth),
            Figure(ratio(zone.entries.matched, zone.entries.counted), "%.4f").c_str(),
            Figure(ratio(zone.entries.matched, zone.entries.truth), "%.4f").c_str(),
            static_cast<long long>(zone.exits.counted), static_cast<long long>(zone.exits.truth),
            Figure(ratio(zone.exits.matched, zone.exits.counted), "%.4f").c_str(),
            Figure(ratio(zone.exits.matched, zone.exits.truth), "%.4f").c_str(),
            Figure(ratio(zone.exactFrames, zone.frames), "%.4f").c_str());
        text += line;
    }
    std::snprintf(line, sizeof line,
                  "  counting accuracy %s; count exact %s; still people kept %s; one track per "
                  "person seen by two cameras %s\n",
                  Figure(f.countingAccuracy, "%.4f").c_str(), Figure(f.countExact, "%.4f").c_str(),
                  Figure(f.stillRecall, "%.4f").c_str(), Figure(f.sharedOneTrack, "%.4f").c_str());
    text += line;
    std::snprintf(line, sizeof line, "  pipeline %s ms per camera frame\n",
                  Figure(f.msPerCameraFrame, "%.3f").c_str());
    text += line;
    return text;
}
