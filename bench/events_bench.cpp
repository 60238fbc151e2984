// What the events output costs: the main thread's time to queue a burst of 1,000 events against
// one frame pipeline run (320 x 240, three zones) measured in the same run, and the latency from
// queueing an event to its receipt at a loopback HTTP receiver and at a subscriber of a local
// mosquitto broker (median and 99th percentile as counters, in microseconds).
#include "analysis/frame_pipeline.h"
#include "records/application.h"
#include "services/event_output.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mosquitto.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- the peer: one pipeline run on a 320 x 240 frame with three zones ----------------------

std::unique_ptr<Application> PipelineApplication(int width, int height) {
    auto app = std::make_unique<Application>();
    View view;
    view.Zoom = 0.05f;
    // The shifts 160 and 120 are half of the 320 x 240 size that PipelineRun passes in; they are
    // fixed here and do not follow width and height.
    view.ShiftX = 160;
    view.ShiftY = 120;
    view.ShiftZ = 200;
    view.MapZoom = 0.05f;
    view.MapShiftX = 160;
    view.MapShiftY = 120;
    app->model.views = {view};
    auto sensor = std::make_unique<Sensor>();
    sensor->IsEnabled = true;
    sensor->AngleX = 0;
    sensor->LocationZ = 3000;
    // The infrared and depth frames must share one size, because FillFrame writes both through the
    // same index.
    sensor->irFrame.width = sensor->depthFrame.width = width;
    sensor->irFrame.height = sensor->depthFrame.height = height;
    app->model.sensors.push_back(std::move(sensor));
    // A row holds X1, X2, Y1, Y2, Z1, Z2, lower bound first, in the order the loop below reads it.
    // The third zone overlaps the other two: with the first it shares X -1500 to 0, Y -1000 to 500
    // and Z 1000 to 2000.
    const float zones[3][6] = {{-1500, 0, -1000, 500, 0, 2000},
                               {200, 1500, -800, 300, 500, 1200},
                               {-2000, 2000, -2000, 2000, 1000, 2500}};
    for (const auto& b : zones) {
        Zone zone;
        zone.Enabled = true;
        zone.Border = true;
        zone.X1 = b[0];
        zone.X2 = b[1];
        zone.Y1 = b[2];
        zone.Y2 = b[3];
        zone.Z1 = b[4];
        zone.Z2 = b[5];
        app->model.zones.push_back(zone);
    }
    return app;
}

// The generator is local and has a fixed seed, so every call writes the same noise and iterations
// work on equal input.
void FillFrame(Sensor& sensor, int width, int height) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // u and v are offsets from the centre as fractions of the frame, from -0.5 to just
            // below 0.5. At 320 x 240 the test below selects columns 193 to 271 and rows 49 to
            // 119, which become a surface 750 nearer than the rest.
            const float u = (c - width / 2.0f) / width;
            const float v = (r - height / 2.0f) / height;
            float depth = 3000.0f;
            if (u > 0.1f && u < 0.35f && v > -0.3f && v < 0.0f) {
                depth = 2250.0f;
            }
            const std::size_t i = static_cast<std::size_t>(r) * width + c;
            sensor.depthFrame.data[i] = static_cast<std::uint16_t>(depth + noise(random));
            sensor.irFrame.data[i] = 1000;
        }
    }
    sensor.frameNew = true;
}

void PipelineRun(benchmark::State& state) {
    constexpr int Width = 320, Height = 240;
    auto app = PipelineApplication(Width, Height);
    for (auto _ : state) {
        // Drawing noise for 76,800 pixels is kept outside the timing, which leaves the pipeline
        // run alone in the measurement.
        state.PauseTiming();
        FillFrame(*app->model.sensors[0], Width, Height);
        state.ResumeTiming();
        RunFramePipeline(*app, PipelineOutput{});
    }
}
BENCHMARK(PipelineRun)->Unit(benchmark::kMicrosecond);

// ---- a loopback HTTP receiver that notes when each body arrived ----------------------------

struct Receiver {
    int listener = -1;
    int port = 0;
    // Atomic because the destructor sets it on one thread while Serve reads it on another.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread thread;

    // The socket is bound and listening before the thread starts, so a client that connects as
    // soon as the constructor returns waits in the backlog instead of being refused.
    Receiver() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 64);
        // The port was zero at bind, which lets the system choose a free one; this call reads back
        // the choice, in network byte order.
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    // The order matters: Serve uses the listener until it has been joined, so the descriptor may
    // be closed only afterwards. An idle Serve notices the flag within about 20 ms, the poll
    // timeout.
    ~Receiver() {
        stop = true;
        thread.join();
        close(listener);
    }

    void Serve() {
        while (!stop) {
            pollfd entry{listener, POLLIN, 0};
            // A timeout (0) and an error (negative) both lead back to the stop check.
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0) {
                Answer(client);
                close(client);
            }
        }
    }

    // Handles one request per connection and counts it only once its body is complete. Serve
    // closes the client afterwards, whichever way this returns.
    void Answer(int client) {
        std::string request;
        char buffer[4096];
        // The value npos means that the header has not been fully read and the total length is
        // still unknown.
        std::size_t need = std::string::npos;
        while (need == std::string::npos || request.size() < need) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = request.find("\r\n\r\n");
            const std::size_t at = request.find("Content-Length: ");
            // If the length header is absent, at is npos and the comparison with end fails, so
            // need stays unknown and reading goes on until the peer closes.
            if (need == std::string::npos && end != std::string::npos && at < end) {
                // The total is the header, its four closing bytes and the body: with end at 120
                // and a length of 85, need is 209. The 16 skips the header's name, colon and
                // space, and stoul stops at the carriage return.
                need = end + 4 + std::stoul(request.substr(at + 16));
            }
        }
        // Counted before the reply is sent, so the measured latency does not include the answer's
        // way back.
        received.fetch_add(1);
        static const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        // The size less one leaves out the terminating null. MSG_NOSIGNAL turns a connection
        // closed by the sender into an error return instead of a SIGPIPE that would end the
        // process.
        send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    }
};

OutputEvent EntryEvent(std::int32_t n) {
    OutputEvent event;
    event.kind = EventKind::Entry;
    event.utcMillis = UtcMillisNow();
    event.cycle = n;
    event.zone = 1;
    event.name = "Entrance";
    event.personId = n;
    return event;
}

// Returns when the condition holds or after 30 seconds, without telling the caller which; it
// checks about every 20 microseconds.
void WaitUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// The main thread's cost of 1,000 events of one run: queued, never waited for. The worker sends
// them to the receiver between iterations, outside the timing.
void EnqueueBurst1000(benchmark::State& state) {
    // Declared before the output, so it is destroyed after it and still accepts connections while
    // the output is torn down.
    Receiver receiver;
    Application app;
    app.settings.OutputURL = "http://127.0.0.1:" + std::to_string(receiver.port) + "/events";
    EventOutput output;
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, Clock::now());
    std::uint64_t queued = 0;
    for (auto _ : state) {
        for (int n = 0; n < 1000; ++n) {
            EnqueueEvent(output, EntryEvent(n));
        }
        state.PauseTiming();
        queued += 1000;
        // SentEventCount is compared with a running total, not with 1,000: the third burst waits
        // for 3,000. Draining here keeps one burst's backlog out of the next one's timing.
        WaitUntil([&] { return SentEventCount(output) >= queued; });
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["dropped"] = static_cast<double>(output.dropped);
}
// The count is fixed because the library would otherwise choose it from the timed part, leaving
// the much longer drain out of account.
BENCHMARK(EnqueueBurst1000)->Unit(benchmark::kMicrosecond)->Iterations(30);

// Sorts the caller's vector in place. For 2,000 samples the median is taken at index 1000 and the
// 99th percentile at index 1980; with no samples neither counter is set.
void SetPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// From queueing one event to its body having arrived at the receiver.
void LatencyHttp(benchmark::State& state) {
    Receiver receiver;
    Application app;
    app.settings.OutputURL = "http://127.0.0.1:" + std::to_string(receiver.port) + "/events";
    EventOutput output;
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, Clock::now());
    std::vector<double> micros;
    std::int32_t n = 0;
    for (auto _ : state) {
        // Read before the event is queued. Read afterwards, it could already include the arrival,
        // and the loop below would wait for a second one that never comes.
        const std::uint64_t before = receiver.received.load();
        const auto start = Clock::now();
        EnqueueEvent(output, EntryEvent(++n));
        // Spins instead of sleeping, since a sleep's wake-up delay would be added to the sample.
        // One event is under way at a time.
        while (receiver.received.load() == before) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    SetPercentiles(state, micros);
}
BENCHMARK(LatencyHttp)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

// ---- a local mosquitto broker and a libmosquitto subscriber --------------------------------

void OnMessage(mosquitto*, void* user, const mosquitto_message*) {
    // The user pointer is the counter handed to mosquitto_new. The call comes from the library's
    // loop thread, hence the atomic.
    static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(1);
}

// From queueing one event to its arrival at a subscriber of the broker.
void LatencyMqtt(benchmark::State& state) {
    const int port = FreePort();
    // A writable array, because mkstemp replaces the X's in place; the resulting name is later
    // passed to the broker and to unlink.
    char config[] = "/tmp/dw-events-bench-XXXXXX";
    const int fd = mkstemp(config);
    const std::string text =
        "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("no configuration file for the broker");
        return;
    }
    close(fd);
    const pid_t broker = SpawnProcess({"/usr/sbin/mosquitto", "-c", config}, "", "/dev/null");
    // The connection below is tried once, so the broker gets time to open its listener first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    mosquitto_lib_init();
    std::atomic<std::uint64_t> received{0};
    mosquitto* subscriber = mosquitto_new("dw-bench-sub", true, &received);
    mosquitto_message_callback_set(subscriber, OnMessage);
    const bool connected = mosquitto_connect(subscriber, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
    if (connected) {
        // Entries only: the retained Home Assistant messages would count as arrivals.
        mosquitto_subscribe(subscriber, nullptr, "depthwatch/entry", 1);
        mosquitto_loop_start(subscriber);
        // The subscription must reach the broker before the first event is published, or that
        // event would not be delivered here.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    Application app;
    app.settings.OutputURL = "mqtt://127.0.0.1:" + std::to_string(port);
    EventOutput output;
    UpdateEventOutput(output, app.settings, app.model, app.runtime.cycleCount, Clock::now());
    std::vector<double> micros;
    std::int32_t n = 0;
    for (auto _ : state) {
        // Leaves the loop instead of returning, so that the cleanup below still runs.
        if (!connected) {
            state.SkipWithError("no broker");
            break;
        }
        const std::uint64_t before = received.load();
        const auto start = Clock::now();
        EnqueueEvent(output, EntryEvent(++n));
        // A lost message ends the wait after 5 seconds and enters the samples as about 5,000,000
        // microseconds.
        const auto deadline = start + std::chrono::seconds(5);
        while (received.load() == before && Clock::now() < deadline) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    SetPercentiles(state, micros);
    StopEventOutput(output);
    if (connected) {
        mosquitto_disconnect(subscriber);
        // Joins the loop thread, after which OnMessage can no longer touch the counter or the
        // subscriber destroyed next.
        mosquitto_loop_stop(subscriber, true);
    }
    mosquitto_destroy(subscriber);
    kill(broker, SIGTERM);
    // Reaps the broker so that no zombie remains, and holds back the removal of its configuration
    // until it has exited.
    waitpid(broker, nullptr, 0);
    unlink(config);
}
BENCHMARK(LatencyMqtt)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
