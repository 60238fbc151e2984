#include "services/event_output.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short limits keep the failure cases quick; the behaviour is the same as with the defaults.
EventTimeouts QuickTimeouts() {
    EventTimeouts timeouts;
    timeouts.connect = milliseconds(500);
    timeouts.request = milliseconds(1000);
    timeouts.firstRetry = milliseconds(20);
    timeouts.lastRetry = milliseconds(100);
    timeouts.stopWait = milliseconds(2000);
    return timeouts;
}

OutputEvent Crossing(EventKind kind, std::int32_t zone, std::int32_t person, std::int32_t cycle) {
    OutputEvent event;
    event.kind = kind;
    event.utcMillis = 1704110400123; // 2024-01-01T12:00:00.123Z
    event.cycle = cycle;
    event.zone = zone;
    event.name = "Aisle";
    event.personId = person;
    return event;
}

OutputEvent Trigger(std::int32_t zone, std::int32_t triggered, std::int32_t cycle) {
    OutputEvent event = Crossing(EventKind::Trigger, zone, 0, cycle);
    event.triggered = triggered;
    return event;
}

// Waits until done() or the limit; the last value of done().
template <typename Done> bool WaitFor(Done done, milliseconds limit = milliseconds(5000)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Points the output at url the way the main cycle does.
void Target(EventOutput& output, Application& app, const std::string& url) {
    app.settings.OutputURL = url;
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, Clock::now());
}

// Captures the console from construction until Text(), or until it goes out of scope.
struct ConsoleCapture {
    bool capturing = true;
    std::string text;
    ConsoleCapture() { testing::internal::CaptureStdout(); }
    ~ConsoleCapture() { Text(); }
    const std::string& Text() {
        if (capturing) {
            text = testing::internal::GetCapturedStdout();
            capturing = false;
        }
        return text;
    }
};

std::string HttpUrl(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/events"; }

// The "event" and "cycle" of each body, as "trigger:4".
std::vector<std::string> Summaries(const std::vector<std::string>& bodies) {
    std::vector<std::string> summaries;
    for (const std::string& body : bodies) {
        const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
        if (json.is_discarded()) {
            summaries.push_back("invalid: " + body);
            continue;
        }
        summaries.push_back(json.value("event", std::string("?")) + ":" +
                            std::to_string(json.value("cycle", -1)));
    }
    return summaries;
}

} // namespace

TEST(EventJson, Texts) {
    OutputEvent status;
    status.kind = EventKind::Status;
    status.utcMillis = 0;
    status.cycle = 9;
    status.people = 2;
    status.zones.push_back({3, "Door \"A\"", 120, 1, 2, {5, 4, 1, 2}, {3, 2, 0, 1}});
    OutputEvent empty = status;
    empty.zones.clear();
    OutputEvent exitAfterStay = Crossing(EventKind::Exit, 2, 7, 44);
    exitAfterStay.dwellMillis = 83250;
    struct Case {
        const char* name;
        OutputEvent event;
        std::string expected;
    };
    const Case cases[] = {
        {"trigger on", Trigger(0, 1, 42),
         R"({"event":"trigger","zone":0,"name":"Aisle","triggered":1,"cycle":42,)"
         R"("time":"2024-01-01T12:00:00.123Z"})"},
        {"entry", Crossing(EventKind::Entry, 2, 7, 43),
         R"({"event":"entry","zone":2,"name":"Aisle","person":7,"cycle":43,)"
         R"("time":"2024-01-01T12:00:00.123Z"})"},
        {"exit", Crossing(EventKind::Exit, 2, 7, 44),
         R"({"event":"exit","zone":2,"name":"Aisle","person":7,"dwellMs":0,"cycle":44,)"
         R"("time":"2024-01-01T12:00:00.123Z"})"},
        {"exit after a stay", exitAfterStay,
         R"({"event":"exit","zone":2,"name":"Aisle","person":7,"dwellMs":83250,"cycle":44,)"
         R"("time":"2024-01-01T12:00:00.123Z"})"},
        {"status", status,
         R"({"event":"status","cycle":9,"time":"1970-01-01T00:00:00.000Z","people":2,"zones":[)"
         R"({"zone":3,"name":"Door \"A\"","count":120,"triggered":1,"humanCount":2,)"
         R"("enter":[5,4,1,2],"exit":[3,2,0,1]}]})"},
        {"status without zones", empty,
         R"({"event":"status","cycle":9,"time":"1970-01-01T00:00:00.000Z","people":2,)"
         R"("zones":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = EventJson(c.event);
        EXPECT_EQ(text, c.expected);
        EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
    }
}

TEST(EventJson, StatusSummaryOfTheApplication) {
    Application app;
    app.runtime.cycleCount = 17;
    app.model.people.resize(3);
    app.model.zones.resize(3);
    app.model.zones[0].Enabled = true;
    app.model.zones[0].Zone = "Door";
    app.model.zones[0].count = 50;
    app.model.zones[0].humanCount = 2;
    app.model.zones[0].enter[0] = 6;
    app.model.zones[0].exit[0] = 4;
    app.model.zones[2].Enabled = true;
    app.model.zones[2].Zone = "Desk";
    app.model.zones[2].triggered = 1;
    const OutputEvent event = StatusSummaryEvent(app.model, app.runtime.cycleCount, 1000);
    EXPECT_EQ(EventJson(event),
              R"({"event":"status","cycle":17,"time":"1970-01-01T00:00:01.000Z","people":3,)"
              R"("zones":[{"zone":0,"name":"Door","count":50,"triggered":0,"humanCount":2,)"
              R"("enter":[6,0,0,0],"exit":[4,0,0,0]},{"zone":2,"name":"Desk","count":0,)"
              R"("triggered":1,"humanCount":0,"enter":[0,0,0,0],"exit":[0,0,0,0]}]})");
}

TEST(EventTarget, Parsing) {
    struct Case {
        const char* name;
        const char* url;
        bool accepted;
        TargetKind kind;
        const char* shown;
        const char* host;
        int port;
        const char* prefix;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"empty", "", true, TargetKind::None, "", "", 0, "", "", ""},
        {"http", "http://127.0.0.1:9000/in", true, TargetKind::Http, "http://127.0.0.1:9000/in", "",
         0, "", "", ""},
        {"https with password", "https://bob:secret@example.org/hook?x=1", true, TargetKind::Http,
         "https://bob@example.org/hook?x=1", "", 0, "", "", ""},
        {"http without host", "http:///in", false, TargetKind::None, "", "", 0, "", "", ""},
        {"mqtt defaults", "mqtt://broker", true, TargetKind::Mqtt, "mqtt://broker", "broker", 1883,
         "depthwatch", "", ""},
        {"mqtt port and prefix", "mqtt://broker:1999/site/room2/", true, TargetKind::Mqtt,
         "mqtt://broker:1999/site/room2/", "broker", 1999, "site/room2", "", ""},
        {"mqtt user and password", "mqtt://ann:pw@10.0.0.1/x", true, TargetKind::Mqtt,
         "mqtt://ann@10.0.0.1/x", "10.0.0.1", 1883, "x", "ann", "pw"},
        {"mqtt IPv6", "mqtt://[::1]:2000", true, TargetKind::Mqtt, "mqtt://[::1]:2000", "::1", 2000,
         "depthwatch", "", ""},
        {"mqtt bad port", "mqtt://broker:0", false, TargetKind::None, "", "", 0, "", "", ""},
        {"mqtt port too large", "mqtt://broker:65536", false, TargetKind::None, "", "", 0, "", "",
         ""},
        {"mqtt wildcard prefix", "mqtt://broker/a/#", false, TargetKind::None, "", "", 0, "", "",
         ""},
        {"mqtt without host", "mqtt://:1883", false, TargetKind::None, "", "", 0, "", "", ""},
        {"space", "http://host/a b", false, TargetKind::None, "", "", 0, "", "", ""},
        {"line feed", "http://host/a\nb", false, TargetKind::None, "", "", 0, "", "", ""},
        {"delete", "http://host/a\x7f", false, TargetKind::None, "", "", 0, "", "", ""},
        {"unknown scheme", "file:///etc/passwd", false, TargetKind::None, "", "", 0, "", "", ""},
        {"ftp", "ftp://host/", false, TargetKind::None, "", "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<EventTarget> target = ParseEventTarget(c.url, error);
        ASSERT_EQ(target.has_value(), c.accepted) << error;
        if (!target) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(target->kind, c.kind);
        EXPECT_EQ(target->shown, c.shown);
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->prefix, c.prefix);
        EXPECT_EQ(target->user, c.user);
        EXPECT_EQ(target->password, c.password);
    }
}

TEST(EventTarget, PasswordRemoved) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://a:b@h/p", "http://a@h/p"},     {"http://a@h/p", "http://a@h/p"},
        {"http://h/p@q", "http://h/p@q"},       {"mqtt://u:p:q@h:1/t", "mqtt://u@h:1/t"},
        {"http://u:p@h?x@y", "http://u@h?x@y"}, {"no scheme:pw@h", "no scheme:pw@h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(UrlWithoutPassword(c.url), c.expected);
    }
}

TEST(EventOutput, PostsEachEventAsJson) {
    TestHttpServer receiver({}, true, 0, std::string("ok"));
    Application app;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    Target(output, app, HttpUrl(receiver.Port()));
    EnqueueEvent(output, Trigger(0, 1, 1));
    EnqueueEvent(output, Crossing(EventKind::Entry, 0, 3, 2));
    EnqueueEvent(output, Crossing(EventKind::Exit, 0, 3, 3));
    ASSERT_TRUE(WaitFor([&] { return receiver.Bodies().size() == 3; }));
    EXPECT_EQ(Summaries(receiver.Bodies()),
              (std::vector<std::string>{"trigger:1", "entry:2", "exit:3"}));
    EXPECT_EQ(receiver.Bodies()[1], EventJson(Crossing(EventKind::Entry, 0, 3, 2)));
    for (const std::string& head : receiver.Heads()) {
        EXPECT_EQ(head.rfind("POST /events HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    }
    EXPECT_TRUE(WaitFor([&] { return SentEventCount(output) == 3; }));
}

TEST(EventOutput, NothingWithoutTarget) {
    TestHttpServer receiver({}, true, 0, std::string("ok"));
    Application app;
    EventOutput output;
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, Clock::now());
    EnqueueEvent(output, Trigger(0, 1, 1));
    EXPECT_FALSE(output.worker.joinable()) << "no thread while OutputURL is empty";

    // Set, then cleared: what is queued is dropped and nothing more is sent.
    output.timeouts = QuickTimeouts();
    Target(output, app, HttpUrl(receiver.Port()));
    EnqueueEvent(output, Trigger(0, 1, 2));
    ASSERT_TRUE(WaitFor([&] { return receiver.Bodies().size() == 1; }));
    Target(output, app, "");
    EnqueueEvent(output, Trigger(0, 0, 3));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(Summaries(receiver.Bodies()), (std::vector<std::string>{"trigger:2"}));
}

TEST(EventOutput, StatusSummaryEveryOutputTiming) {
    struct Case {
        const char* name;
        std::int32_t timing;
        std::vector<int> secondsLater; // main cycles, seconds after the target was taken
        int summaries;
    };
    const Case cases[] = {
        {"every 2 s", 2, {1, 2, 3, 4, 5, 6}, 3},
        {"every second, a long stall does not catch up", 1, {1, 10, 11}, 3},
        {"0: none", 0, {1, 2, 3, 100}, 0},
        {"negative: none", -5, {1, 2, 3, 100}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer receiver({}, true, 0, std::string("ok"));
        Application app;
        app.settings.OutputTiming = c.timing;
        app.runtime.cycleCount = 5;
        EventOutput output;
        output.timeouts = QuickTimeouts();
        app.settings.OutputURL = HttpUrl(receiver.Port());
        const auto start = Clock::now();
        UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, start);
        for (int later : c.secondsLater) {
            UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount,
                              start + std::chrono::seconds(later));
        }
        EnqueueEvent(output, Trigger(0, 1, 99)); // the last one, to know all have arrived
        ASSERT_TRUE(WaitFor([&] {
            const auto bodies = receiver.Bodies();
            return !bodies.empty() && Summaries({bodies.back()})[0] == "trigger:99";
        }));
        const std::vector<std::string> got = Summaries(receiver.Bodies());
        EXPECT_EQ(std::count(got.begin(), got.end(), "status:5"), c.summaries);
    }
}

TEST(EventOutput, ReceiverDownThenUp) {
    const int port = FreePort();
    ASSERT_NE(port, 0);
    Application app;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    ConsoleCapture capture;
    Target(output, app, HttpUrl(port));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        EnqueueEvent(output, Trigger(0, cycle % 2, cycle));
    }
    std::this_thread::sleep_for(milliseconds(300)); // several retries against a closed port
    TestHttpServer receiver({}, true, port, std::string("ok"));
    ASSERT_TRUE(WaitFor([&] { return receiver.Bodies().size() == 3; }))
        << capture.Text() << receiver.Targets().size();
    StopEventOutput(output);
    const std::string console = capture.Text();
    EXPECT_EQ(Summaries(receiver.Bodies()),
              (std::vector<std::string>{"trigger:1", "trigger:2", "trigger:3"}));
    // One line when it fails, one when it works again; not one per retry.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 6) << console;
    EXPECT_NE(console.find("ERROR: event output to " + HttpUrl(port)), std::string::npos);
    EXPECT_NE(console.find(HttpUrl(port) + " reached again"), std::string::npos);
}

TEST(EventOutput, ServerErrorsAreRetried) {
    // A receiver that answers 404 to everything: every event is retried, never counted sent.
    TestHttpServer refusing({});
    Application app;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    ConsoleCapture capture;
    Target(output, app, HttpUrl(refusing.Port()));
    EnqueueEvent(output, Trigger(0, 1, 1));
    ASSERT_TRUE(WaitFor([&] { return refusing.Targets().size() >= 3; }));
    EXPECT_EQ(SentEventCount(output), 0u);
    output.timeouts.stopWait = milliseconds(200);
    StopEventOutput(output);
    const std::string console = capture.Text();
    EXPECT_NE(console.find("HTTP status 404"), std::string::npos) << console;
}

TEST(EventOutput, FullQueueDropsTheOldest) {
    // The receiver never answers, so the worker holds one event and the queue fills.
    TestHttpServer silent({}, false);
    Application app;
    EventOutput output;
    output.capacity = 4;
    output.timeouts = QuickTimeouts();
    output.timeouts.request = milliseconds(3000);
    ConsoleCapture capture;
    Target(output, app, HttpUrl(silent.Port()));
    EnqueueEvent(output, Trigger(0, 1, 1));
    ASSERT_TRUE(WaitFor([&] { return silent.Targets().size() == 1; })); // worker holds cycle 1
    for (int cycle = 2; cycle <= 11; ++cycle) {
        EnqueueEvent(output, Trigger(0, 1, cycle));
    }
    EXPECT_EQ(output.dropped, 6u);
    // A second burst after the queue had room again gets a line of its own.
    {
        std::lock_guard<std::mutex> guard(output.queue->lock);
        output.queue->events.pop_front();
    }
    EnqueueEvent(output, Trigger(0, 1, 12));
    EnqueueEvent(output, Trigger(0, 1, 13));
    EXPECT_EQ(output.dropped, 7u);
    std::vector<std::int32_t> queued;
    {
        std::lock_guard<std::mutex> guard(output.queue->lock);
        for (const OutputEvent& event : output.queue->events) {
            queued.push_back(event.cycle);
        }
    }
    EXPECT_EQ(queued, (std::vector<std::int32_t>{10, 11, 12, 13}));
    // Switching to a working receiver abandons the stuck request at once.
    TestHttpServer receiver({}, true, 0, std::string("ok"));
    Target(output, app, HttpUrl(receiver.Port()));
    ASSERT_TRUE(WaitFor([&] { return receiver.Bodies().size() == 5; }, milliseconds(2000)));
    const std::string console = capture.Text();
    std::size_t lines = 0;
    for (std::size_t at = console.find("event queue full"); at != std::string::npos;
         at = console.find("event queue full", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << console;
    EXPECT_EQ(Summaries(receiver.Bodies()),
              (std::vector<std::string>{"trigger:1", "trigger:10", "trigger:11", "trigger:12",
                                        "trigger:13"}));
}

TEST(EventOutput, SlowReceiverNeverHoldsTheMainThread) {
    TestHttpServer silent({}, false);
    Application app;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    output.timeouts.request = milliseconds(60000); // longer than the test
    output.timeouts.stopWait = milliseconds(1000);
    Target(output, app, HttpUrl(silent.Port()));
    EnqueueEvent(output, Trigger(0, 1, 1));
    ASSERT_TRUE(WaitFor([&] { return silent.Targets().size() == 1; }));
    // The worker waits on the receiver; the main thread's calls go on, every one returning.
    for (int cycle = 2; cycle <= 2000; ++cycle) {
        EnqueueEvent(output, Trigger(0, cycle % 2, cycle));
        UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, Clock::now());
    }
    EXPECT_EQ(output.dropped, 2000u - 1 - output.capacity);
    // The end of the service does not wait for the receiver either: the transfer is abandoned.
    ConsoleCapture capture;
    const auto before = Clock::now();
    StopEventOutput(output);
    const auto took = Clock::now() - before;
    const std::string console = capture.Text();
    EXPECT_FALSE(output.worker.joinable());
    EXPECT_LT(took, output.timeouts.stopWait + milliseconds(500));
    EXPECT_NE(console.find("events not sent at the end"), std::string::npos) << console;
}

TEST(EventOutput, StopSendsWhatIsQueued) {
    TestHttpServer receiver({}, true, 0, std::string("ok"));
    Application app;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    Target(output, app, HttpUrl(receiver.Port()));
    for (int cycle = 1; cycle <= 20; ++cycle) {
        EnqueueEvent(output, Crossing(EventKind::Entry, 0, cycle, cycle));
    }
    StopEventOutput(output);
    EXPECT_EQ(receiver.Bodies().size(), 20u);
}

TEST(EventOutput, ConsoleLines) {
    struct Case {
        const char* name;
        std::string url;
        std::string format;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        bool sending;
        int lines = 1;
    };
    const Case cases[] = {
        {"password removed",
         "http://user:hunter2@127.0.0.1:1/x",
         "JSON",
         {"Event output: sending to http://user@127.0.0.1:1/x"},
         {"hunter2"},
         true},
        {"space refused",
         "http://127.0.0.1:1/a b",
         "JSON",
         {"ERROR: OutputURL http://127.0.0.1:1/a b refused"},
         {"sending"},
         false},
        {"control character refused, password removed",
         "http://u:pw@127.0.0.1:1/a\x01",
         "JSON",
         {"ERROR: OutputURL http://u@127.0.0.1:1/a? refused"},
         {"pw", "sending"},
         false},
        {"other scheme refused",
         "gopher://h/",
         "JSON",
         {"ERROR: OutputURL gopher://h/ refused"},
         {},
         false},
        {"unknown format",
         "http://127.0.0.1:1/x",
         "XML",
         {"ERROR: OutputFormat XML is not known; events are sent as JSON"},
         {},
         true,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.settings.OutputFormat = c.format;
        EventOutput output;
        output.timeouts = QuickTimeouts();
        output.timeouts.stopWait = milliseconds(300);
        ConsoleCapture capture;
        for (int cycle = 0; cycle < 3; ++cycle) {
            Target(output, app, c.url);
        }
        const std::string console = capture.Text();
        EXPECT_EQ(output.kind != TargetKind::None, c.sending);
        // Each line starts on a line of its own: two line ends per line, once however often
        // the cycle runs.
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 2 * c.lines) << console;
        for (const std::string& text : c.present) {
            EXPECT_NE(console.find(text), std::string::npos) << console;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(console.find(text), std::string::npos) << console;
        }
        ConsoleCapture quiet;
        StopEventOutput(output);
    }
}

namespace {

// A mosquitto broker on a free loopback port, and a mosquitto_sub that writes what it
// receives on prefix/# into a file, one "topic payload" line per message.
struct Broker {
    TempDir folder;
    int port = 0;
    pid_t broker = -1;
    pid_t subscriber = -1;

    static bool Listening(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }

    bool StartBroker() {
        WriteWholeFile(folder / "mosquitto.conf",
                       "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
        broker = SpawnProcess({"/usr/sbin/mosquitto", "-c", folder / "mosquitto.conf"}, "",
                              folder / "broker.out");
        return WaitFor([this] { return Listening(port); });
    }

    bool Subscribe(const std::string& prefix) {
        // Line-buffered, so that each line is in the file as soon as it is printed.
        subscriber =
            SpawnProcess({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1",
                          "-p", std::to_string(port), "-t", prefix + "/#", "-v", "-q", "1", "-d"},
                         "", folder / "sub.out");
        return WaitFor([this] {
            return ReadWholeFile(folder / "sub.out").find("SUBACK") != std::string::npos;
        });
    }

    // The "topic payload" lines of events received so far, without the retained messages
    // that an MQTT target also gets for Home Assistant (home_assistant_e2e_test.cpp).
    std::vector<std::string> Events() {
        std::vector<std::string> events;
        for (const std::string& line : Messages()) {
            if (line.find("/availability ") == std::string::npos) {
                events.push_back(line);
            }
        }
        return events;
    }

    // The "topic payload" lines received so far.
    std::vector<std::string> Messages() {
        std::vector<std::string> lines;
        std::istringstream text(ReadWholeFile(folder / "sub.out"));
        for (std::string line; std::getline(text, line);) {
            const std::size_t space = line.find(' ');
            if (line.find('/') < space) { // not one of the -d lines
                lines.push_back(line);
            }
        }
        return lines;
    }

    ~Broker() {
        for (const pid_t pid : {subscriber, broker}) {
            if (pid > 0) {
                StopProcess(pid, std::chrono::seconds(20), SIGTERM);
            }
        }
    }
};

} // namespace

TEST(EventOutput, PublishesToMosquitto) {
    Broker broker;
    broker.port = FreePort();
    ASSERT_NE(broker.port, 0);
    ASSERT_TRUE(broker.StartBroker()) << ReadWholeFile(broker.folder / "broker.out");
    ASSERT_TRUE(broker.Subscribe("site/room")) << ReadWholeFile(broker.folder / "sub.out");

    Application app;
    app.settings.OutputTiming = 1;
    app.runtime.cycleCount = 8;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port) + "/site/room";
    app.settings.OutputURL = url;
    const auto start = Clock::now();
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, start);
    EnqueueEvent(output, Trigger(1, 1, 5));
    EnqueueEvent(output, Crossing(EventKind::Entry, 1, 4, 6));
    EnqueueEvent(output, Crossing(EventKind::Exit, 1, 4, 7));
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount,
                      start + std::chrono::seconds(1));
    ASSERT_TRUE(WaitFor([&] { return broker.Events().size() == 4; }))
        << ReadWholeFile(broker.folder / "sub.out");
    const std::vector<std::string> messages = broker.Events();
    EXPECT_EQ(messages[0], "site/room/trigger " + EventJson(Trigger(1, 1, 5)));
    EXPECT_EQ(messages[1], "site/room/entry " + EventJson(Crossing(EventKind::Entry, 1, 4, 6)));
    EXPECT_EQ(messages[2], "site/room/exit " + EventJson(Crossing(EventKind::Exit, 1, 4, 7)));
    EXPECT_EQ(messages[3].rfind("site/room/status {\"event\":\"status\",\"cycle\":8,", 0), 0u)
        << messages[3];
    EXPECT_TRUE(WaitFor([&] { return SentEventCount(output) == 4; }));
}

TEST(EventOutput, MosquittoDownThenUp) {
    Broker broker;
    broker.port = FreePort();
    ASSERT_NE(broker.port, 0);
    Application app;
    EventOutput output;
    output.timeouts = QuickTimeouts();
    ConsoleCapture capture;
    // No prefix: the default one.
    Target(output, app, "mqtt://127.0.0.1:" + std::to_string(broker.port));
    EnqueueEvent(output, Trigger(0, 1, 1));
    EnqueueEvent(output, Trigger(0, 0, 2));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(SentEventCount(output), 0u);
    ASSERT_TRUE(broker.StartBroker());
    // Acknowledged by the broker (QoS 1); what subscribers see is the test above.
    ASSERT_TRUE(WaitFor([&] { return SentEventCount(output) == 2; }));
    StopEventOutput(output);
    const std::string console = capture.Text();
    EXPECT_NE(console.find("ERROR: event output to mqtt://127.0.0.1:"), std::string::npos)
        << console;
    EXPECT_NE(console.find("reached again"), std::string::npos) << console;
}
