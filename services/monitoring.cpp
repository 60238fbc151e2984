// The monitoring answers: "/metrics" in the Prometheus text format 0.0.4 and "/healthz".
#include "services/monitoring.h"

#include "services/json_text.h"
#include "web/client_table.h"

#include <cstdio>

// Writes the service's counters and gauges as Prometheus text and the cameras' health as JSON,
// both built anew for each request. The text format wants all lines of a metric family together,
// so the camera and zone writers loop over families outside and over records inside.
// BuildHealthReport finds the verdict and the JSON in one pass, and AnswerHealth turns the verdict
// into the HTTP status. The names below are indexed by slot state, so they must keep the order in
// which CountSlotStates returns its counts.
static constexpr const char* SlotStateNames[SlotStateCount] = {
    "idle",       "await_config", "websocket",    "mjpeg_stream",
    "await_json", "await_jpeg",   "await_monitor"};

// The label format has just these three escapes, so AppendJsonEscaped would not do: it would also
// turn a tab into \t. Going byte by byte leaves UTF-8 whole, because bytes of a multi-byte
// character are all 0x80 or above.
std::string EscapeLabelValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// "# HELP" and "# TYPE" lines of one metric family.
static void AppendFamily(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes one line such as depthwatch_zone_humans{zone="1",name="Door"} 2. The labels are copied as
// they are, so their values must be escaped before the call.
static void AppendSample(std::string& out, const char* name, const std::string& labels,
                         double value) {
    char number[64];
    // 17 significant digits identify a double exactly. Whole numbers below 1e17 come out without
    // an exponent, while 0.1 reads 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g", value);
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += number;
    out += '\n';
}

// Index 0 gives sensor="1",name="...". The number keeps two records with the same name apart;
// without it they would form one series with two values.
static std::string NumberedLabels(const char* kind, std::size_t index, std::string_view name) {
    return std::string(kind) + "=\"" + std::to_string(index + 1) + "\",name=\"" +
           EscapeLabelValue(name) + "\"";
}

static void AppendCameraMetrics(std::string& out, const SensorArray& sensors) {
    struct Family {
        const char* name;
        const char* type;
        const char* help;
    };
    const Family families[] = {
        {"depthwatch_camera_enabled", "gauge", "1 when the camera is enabled."},
        {"depthwatch_camera_frames_total", "counter", "Frames read from the camera."},
        {"depthwatch_camera_restarts_total", "counter",
         "Restarts of the cameras after this one reported a lost connection."},
    };
    for (std::size_t f = 0; f < std::size(families); ++f) {
        AppendFamily(out, families[f].name, families[f].type, families[f].help);
        // Disabled cameras are written too, so that their enabled gauge can read 0.
        for (std::size_t i = 0; i < sensors.size(); ++i) {
            const Sensor& sensor = *sensors[i];
            // Stands in the order of the families above, whose index picks the value. A family
            // added there needs its value here at the same place, or the read goes past the end.
            const double values[] = {sensor.IsEnabled ? 1.0 : 0.0,
                                     static_cast<double>(sensor.frameCount),
                                     static_cast<double>(sensor.restartCount)};
            AppendSample(out, families[f].name, NumberedLabels("sensor", i, sensor.Sensor),
                         values[f]);
        }
    }
}

static void AppendZoneMetrics(std::string& out, const std::vector<Zone>& zones) {
    struct Family {
        const char* name;
        const char* type;
        const char* help;
    };
    const Family families[] = {
        {"depthwatch_zone_points", "gauge", "Points inside the zone in the last run."},
        {"depthwatch_zone_density", "gauge", "Density of the zone's points in the last run."},
        {"depthwatch_zone_humans", "gauge", "People inside the zone in the last run."},
        {"depthwatch_zone_triggered", "gauge", "1 while the zone's trigger is on."},
        {"depthwatch_zone_entries_total", "counter", "People who entered the zone since start."},
        {"depthwatch_zone_exits_total", "counter", "People who left the zone since start."},
    };
    for (std::size_t f = 0; f < std::size(families); ++f) {
        AppendFamily(out, families[f].name, families[f].type, families[f].help);
        for (std::size_t i = 0; i < zones.size(); ++i) {
            const Zone& zone = zones[i];
            // In the order of the families above. The entries and exits come from slot 0, which
            // counts since the zone table was made.
            const double values[] = {
                static_cast<double>(zone.count),      static_cast<double>(zone.density),
                static_cast<double>(zone.humanCount), zone.triggered != 0 ? 1.0 : 0.0,
                static_cast<double>(zone.enter[0]),   static_cast<double>(zone.exit[0])};
            AppendSample(out, families[f].name, NumberedLabels("zone", i, zone.Zone), values[f]);
        }
    }
}

static void AppendClientMetrics(std::string& out, ClientTable& table) {
    AppendFamily(out, "depthwatch_clients", "gauge", "Connections by the state of their slot.");
    const std::array<int, SlotStateCount> counts = CountSlotStates(table);
    // Each state gets a sample even at 0, so a series does not vanish when its last connection
    // leaves.
    for (std::size_t state = 0; state < counts.size(); ++state) {
        AppendSample(out, "depthwatch_clients",
                     std::string("state=\"") + SlotStateNames[state] + "\"", counts[state]);
    }
    AppendFamily(out, "depthwatch_sent_bytes_total", "counter", "Bytes sent to clients.");
    // Relaxed order is enough, since the total is read on its own and no other data is reached
    // through it.
    AppendSample(out, "depthwatch_sent_bytes_total", "",
                 static_cast<double>(table.bytesSent.load(std::memory_order_relaxed)));
}

// Takes no lock for the model and runtime records, so it has to run where nothing else changes
// them meanwhile.
std::string BuildMetricsText(Application& app) {
    std::string out;
    AppendFamily(out, "depthwatch_main_cycles_total", "counter", "Passes of the main cycle.");
    AppendSample(out, "depthwatch_main_cycles_total", "",
                 static_cast<double>(app.runtime.mainCyclePasses));
    AppendFamily(out, "depthwatch_pipeline_runs_total", "counter", "Runs of the frame pipeline.");
    AppendSample(out, "depthwatch_pipeline_runs_total", "", app.runtime.cycleCount);
    AppendCameraMetrics(out, app.model.sensors);
    AppendZoneMetrics(out, app.model.zones);
    AppendFamily(out, "depthwatch_people", "gauge", "People tracked now.");
    AppendSample(out, "depthwatch_people", "", static_cast<double>(app.model.people.size()));
    // Without a client table both client families are left out instead of reading 0.
    if (app.runtime.clients != nullptr) {
        AppendClientMetrics(out, *app.runtime.clients);
    }
    // A summary without quantiles: the samples add _sum and _count to the family's name, and the
    // growth of one divided by that of the other gives the mean time per picture.
    AppendFamily(out, "depthwatch_jpeg_encode_seconds", "summary",
                 "Time spent encoding and writing the JPEG pictures clients waited for.");
    AppendSample(out, "depthwatch_jpeg_encode_seconds_sum", "", app.runtime.jpegSeconds);
    AppendSample(out, "depthwatch_jpeg_encode_seconds_count", "",
                 static_cast<double>(app.runtime.jpegCount));
    return out;
}

// The verdict starts as healthy and a single camera that is neither fresh nor paused turns it for
// the whole report. One now serves all cameras, so their ages are comparable.
HealthReport BuildHealthReport(const SensorArray& sensors, bool pauseEmulation,
                               std::chrono::steady_clock::time_point now) {
    HealthReport report;
    std::string cameras;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        const Sensor& sensor = *sensors[i];
        if (!sensor.IsEnabled) {
            continue;
        }
        // Before the first frame lastFrameTime says nothing, so neither the age nor the freshness
        // may count without this.
        const bool everRead = sensor.frameCount > 0;
        const double ageSeconds = std::chrono::duration<double>(now - sensor.lastFrameTime).count();
        // Pausing excuses replay cameras alone; a live one must keep delivering.
        const bool paused = pauseEmulation && !sensor.IsLive;
        const bool fresh = everRead && now - sensor.lastFrameTime <= HealthFrameWindow;
        // The first match wins. With the window of 5 s, a paused replay camera is "ok" at 2 s and
        // "paused" at 8 s, while a live one is "stale" at 8 s. "waiting" counts as unhealthy, so
        // the report fails until each enabled live camera has read a frame.
        const char* state = fresh ? "ok" : paused ? "paused" : everRead ? "stale" : "waiting";
        report.healthy = report.healthy && (fresh || paused);
        cameras += cameras.empty() ? "\n  {" : ",\n  {";
        // The number is the place in the whole list, as in the metrics, so disabled cameras leave
        // gaps.
        cameras += "\"sensor\": " + std::to_string(i + 1) + ", \"name\": \"";
        AppendJsonEscaped(cameras, sensor.Sensor);
        cameras += "\", \"state\": \"";
        cameras += state;
        cameras +=
            "\", \"frames\": " + std::to_string(sensor.frameCount) + ", \"lastFrameAgeSeconds\": ";
        if (everRead) {
            char age[32];
            std::snprintf(age, sizeof age, "%.3f", ageSeconds);
            cameras += age;
        } else {
            cameras += "null";
        }
        cameras += "}";
    }
    report.json = std::string("{\"status\": \"") + (report.healthy ? "ok" : "failing") +
                  "\", \"cameras\": [" + cameras + (cameras.empty() ? "]}" : "\n]}");
    return report;
}

WebReply AnswerMetrics(Application& app) {
    return UncachedReply(BuildMetricsText(app), std::string(MetricsContentType), 200);
}

WebReply AnswerHealth(const Application& app) {
    HealthReport report = BuildHealthReport(app.model.sensors, app.settings.PauseEmulation,
                                            std::chrono::steady_clock::now());
    // The body goes out with a 503 as well, so the reader can see which camera failed.
    return UncachedReply(std::move(report.json), "application/json", report.healthy ? 200 : 503);
}
