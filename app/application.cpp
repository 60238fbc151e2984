// Program start-up, the main cycle and the end of the program.
#include "app/application.h"

#include "analysis/frame_pipeline.h"
#include "analysis/zone_counts.h"
#include "app/client_output.h"
#include "app/service_routes.h"
#include "config/config.h"
#include "sensors/capture.h"
#include "sensors/sensor_manager.h"
#include "services/access_control.h"
#include "services/audience_client.h"
#include "services/commands.h"
#include "services/drill_fetch.h"
#include "services/event_output.h"
#include "services/monitoring.h"
#include "web/client_table.h"
#include "web/deferred_replies.h"
#include "web/http_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <signal.h>
#include <thread>
#include <unistd.h>

static constexpr std::size_t WebRootBufferSize = 512;
static constexpr const char* BackupPath = "./config_backup.json";
// How long start-up waits for the live cameras to be opened before the first cycle.
static constexpr std::chrono::milliseconds StartupConnectWait{1000};
// The console is line-buffered: a line goes out whole at once, and the progress characters (the
// "." and "-" of every pass, without a line end) with the next line, or at most this long after
// they were printed. A write for each of them, a hundred times a second, cost more than the idle
// pass itself.
static constexpr std::chrono::milliseconds ConsoleFlushInterval{100};

// Set by the signal handlers, read by the main thread. A signal may be handled on any thread
// (the server thread, a file-send thread), so volatile is not enough: the flags are lock-free
// atomics, which are safe to use in a handler.
static std::atomic<bool> stopRequested{false};
static std::atomic<bool> clientCountRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

static void RequestStop(int) {
    const int savedErrno = errno;
    stopRequested.store(true);
    errno = savedErrno;
}

static void RequestClientCount(int) {
    const int savedErrno = errno;
    clientCountRequested.store(true);
    errno = savedErrno;
}

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    if (argc < 2) {
        return line;
    }
    std::string first = argv[1];
    if (first == "-h" || first == "--help") {
        line.help = true;
    } else if (first == "--version") {
        line.version = true;
    } else if (first.size() > 1 && first[0] == '-') {
        line.unknownOption = first;
    } else if (!first.empty() && first[0] != 'v') {
        // An argument starting with a lower-case v is ignored.
        line.configPath = first;
    }
    return line;
}

std::string ConfigDirOf(const std::string& path) {
    std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// Prints a configuration problem once, until it changes or goes away.
static void ReportConfigProblem(ConfigLoaderState& loader, const std::string& configPath,
                                const std::string& problem) {
    if (problem != loader.configProblem) {
        printf("\nERROR: %s: %s\n", configPath.c_str(), problem.c_str());
        loader.configProblem = problem;
    }
}

std::unique_ptr<Application> CreateApplication(const std::string& configPath) {
    auto app = std::make_unique<Application>();
    app->settings.configPath = configPath;
    app->settings.configDir = ConfigDirOf(configPath);

    std::error_code ec;
    const bool missing = !std::filesystem::exists(configPath, ec);
    std::string error;
    if (missing) {
        printf("Configuration %s not found: starting with every default and writing them there\n",
               configPath.c_str());
    } else if (!LoadConfigFileCached(app->settings.config, configPath, &error)) {
        printf("ERROR: %s: %s\n", configPath.c_str(), error.c_str());
        return nullptr;
    }
    if (!ApplyConfig(*app, &error)) {
        printf("ERROR: %s: %s\n", configPath.c_str(), error.c_str());
        return nullptr;
    }
    for (auto& sensor : app->model.sensors) {
        sensor->lastFrameNumber = -1;
    }
    if (missing) {
        SaveConfig(*app, configPath);
    }
    return app;
}

// Pauses or resumes the replayed cameras when PauseEmulation has changed.
static void PauseEdge(SensorArray& sensors, bool pauseEmulation, bool& emulationPaused) {
    auto pauseReplay = [&sensors](bool pause) {
        for (auto& sensor : sensors) {
            if (sensor->IsEnabled && !sensor->IsLive) {
                sensor->tofCamera.PauseEmulationTof(pause);
            }
        }
    };
    if (!emulationPaused && pauseEmulation) {
        pauseReplay(true);
        emulationPaused = true;
    }
    if (emulationPaused && !pauseEmulation) {
        pauseReplay(false);
        emulationPaused = false;
    }
}

static void ReloadConfig(Application& app) {
    // Shares the JSON value: a load parses into a fresh one, so this keeps the last good one.
    const std::shared_ptr<ConfigJson> previous = app.settings.config.json;
    std::string error;
    bool read = true;
    const bool loaded =
        LoadConfigFileCached(app.settings.config, app.settings.configPath, &error, &read);
    if (loaded && !read) {
        // The file did not change: the document in memory (with what commands changed) stays,
        // and only the few settings the running service may have changed are read again.
        ReapplySettings(app);
        return;
    }
    if (!loaded || !ApplyConfig(app, &error)) {
        // The last good configuration stays in force; the file is tried again next cycle.
        app.settings.config.json = previous;
        ForgetConfigFile(app.settings.config);
        ReportConfigProblem(app.runtime.loader, app.settings.configPath, error);
        return;
    }
    app.runtime.loader.configProblem.clear();
    // A token written into the file by hand is replaced there by its hash at once.
    if (SecureAccessToken(app.settings)) {
        SaveConfig(app, app.settings.configPath);
    }
}

// The requests parked on the command and monitoring paths. Each command gets its own reply, and
// WebSocket clients on the path see every reply. A monitoring answer is made once a cycle, and
// only when someone waits on its path; everyone there gets the same one.
static void AnswerParkedRequests(Application& app) {
    ClientTable& clients = *app.runtime.clients;
    auto answerCommand = [&app](const WebRequest& request) -> std::optional<WebReply> {
        std::optional<std::string> reply =
            AnswerConfigCommand(app, request.text, request.authorized);
        if (!reply) {
            return std::nullopt;
        }
        return TextReply(std::move(*reply));
    };
    DeliverReplies(clients, "/config", answerCommand);
    DeliverReplies(clients, "/json/config", answerCommand);
    std::optional<WebReply> metrics;
    DeliverReplies(clients, "/metrics", [&](const WebRequest&) {
        if (!metrics) {
            metrics = AnswerMetrics(app);
        }
        return metrics;
    });
    std::optional<WebReply> health;
    DeliverReplies(clients, "/healthz", [&](const WebRequest&) {
        if (!health) {
            health = AnswerHealth(app);
        }
        return health;
    });
}

bool RunMainCycle(Application& app, MainCycle& cycle) {
    // Counted as it begins, so an answer given during the first cycle already counts one.
    app.runtime.mainCyclePasses += 1;
    ReloadConfig(app);
    // A changed sensor count replaced the sensor records: their cameras close before new ones open.
    CloseReplacedSensors(app.model.replacedSensors);
    if (app.runtime.loader.sensorsRebuilt) {
        // The file changed the number of sensors: the new ones start like those made at start.
        app.runtime.loader.sensorsRebuilt = false;
        OpenSensors(app.model.sensors, app.settings.HumanDetect);
        RunSensors(app.model.sensors, app.settings.HumanDetect);
    }
    PauseEdge(app.model.sensors, app.settings.PauseEmulation, app.runtime.emulationPaused);
    // The per-minute counts follow the clock also while no frame arrives.
    RollCountMinutes(app.model.zones, UtcMillisNow() / 1000);
    if (app.runtime.events != nullptr) {
        UpdateEventOutput(*app.runtime.events, app.settings, app.model, app.runtime.cycleCount,
                          std::chrono::steady_clock::now());
    }

    const bool newFrame = PollSensors(app.model.sensors, app.settings.HumanDetect);
    const bool ran = newFrame || app.settings.PauseEmulation;
    if (ran) {
        if (!newFrame) {
            std::this_thread::sleep_until(cycle.lastPipelineRun + PausedRunInterval);
        }
        cycle.lastPipelineRun = std::chrono::steady_clock::now();
        RunFramePipeline(app, ClientOutput());
        cycle.recordingCounter += 1;
        if ((app.settings.CaptureLength > 0 && !app.runtime.capturing) ||
            cycle.recordingCounter > app.settings.CaptureLength) {
            cycle.recordingCounter = 0;
            if (app.runtime.capturing) {
                StopCapture(app.model.sensors);
                app.runtime.capturing = false;
            }
            app.runtime.capturing = StartCapture(app.model.sensors, app.settings.CaptureLength);
        }
        fputs(".", stdout);
        cycle.lastStatusAnswer = cycle.lastPipelineRun;
    } else {
        fputs("-", stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        if (now - cycle.lastStatusAnswer >= StatusWithoutFramesInterval) {
            // The answer carries the time stamp of the last frame read, as in the pipeline.
            cycle.lastStatusAnswer = now;
            app.runtime.answeringBetweenRuns = true;
            ClientOutput().answerStatus(app);
            app.runtime.answeringBetweenRuns = false;
        }
    }

    if (app.runtime.clients) {
        PublishAccessToken(*app.runtime.clients, app.settings.AccessToken);
        PublishSensorCount(*app.runtime.clients, static_cast<int>(app.model.sensors.size()));
        // Each parked command gets its own reply; WebSocket clients on the path see every reply.
        AnswerParkedRequests(app);
    }
    return ran;
}

static void PrintUsage() {
    printf("Usage: depthwatch [CONFIG]\n"
           "\n"
           "Watches a room with time-of-flight depth cameras and serves pictures, status and\n"
           "commands over HTTP and WebSocket.\n"
           "\n"
           "  CONFIG      configuration file (default ./config.json); written with every\n"
           "              default when missing. An argument starting with a lower-case v is\n"
           "              ignored.\n"
           "  -h, --help  this text\n"
           "  --version   the version\n"
           "\n"
           "A backup of the configuration as loaded is written to ./config_backup.json at every\n"
           "start. SIGINT or SIGTERM ends the service. SIGUSR1 prints the number of connections\n"
           "the web server holds, as the line \"Clients: N\".\n"
           "\n"
           "Files of the installed service (the depthwatch package, unit depthwatch.service):\n"
           "  /etc/depthwatch/config.json       the configuration\n"
           "  /var/lib/depthwatch/              working folder: backup, captures/, stored files\n"
           "  /usr/share/depthwatch/www/        the web pages (WebRoot; an absolute WebRoot is\n"
           "                                    taken as it is, a relative one is found beside\n"
           "                                    the configuration)\n"
           "  /usr/share/doc/depthwatch/        documentation, Grafana dashboard\n");
}

static void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction countAction {};
    countAction.sa_handler = RequestClientCount;
    sigemptyset(&countAction.sa_mask);
    sigaction(SIGUSR1, &countAction, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int RunDepthwatch(int argc, char** argv) {
    static char consoleBuffer[4096];
    setvbuf(stdout, consoleBuffer, _IOLBF, sizeof consoleBuffer);
    CommandLine line = ParseCommandLine(argc, argv);
    if (line.help) {
        PrintUsage();
        return 0;
    }
    if (line.version) {
        printf("depthwatch %s\n", DW_VERSION);
        return 0;
    }
    if (!line.unknownOption.empty()) {
        fprintf(stderr, "depthwatch: unknown option %s\n", line.unknownOption.c_str());
        PrintUsage();
        return 2;
    }
    InstallSignalHandlers();

    std::unique_ptr<Application> app = CreateApplication(line.configPath);
    if (!app) {
        return 1;
    }
    // A token written by hand never reaches the backup, and leaves the file now.
    if (SecureAccessToken(app->settings)) {
        SaveConfig(*app, app->settings.configPath);
    }
    SaveConfig(*app, BackupPath);

    ClientTable clients;
    clients.routes = ServiceRoutes();
    clients.reader = AnswerAudience;
    bool serverRunning = false;
    if (app->settings.WebRoot.size() < WebRootBufferSize) {
        // The token is in force before the first request can arrive.
        PublishAccessToken(clients, app->settings.AccessToken);
        PublishSensorCount(clients, static_cast<int>(app->model.sensors.size()));
        serverRunning =
            StartServerThread(clients, app->settings.RequestPort, app->settings.WebRoot);
        if (serverRunning) {
            app->runtime.clients = &clients;
        } else {
            printf("\nFailed to create file send thread.\n");
        }
    } else {
        printf("ERROR: WebRoot size was too long (%s)", app->settings.WebRoot.c_str());
    }

    EventOutput events;
    app->runtime.events = &events;
    DrillWorker drill;
    StartDrillWorker(drill);
    app->runtime.drill = &drill;

    OpenSensors(app->model.sensors, app->settings.HumanDetect);
    RunSensors(app->model.sensors, app->settings.HumanDetect);
    // Cameras that answer at once are ready for the first recording and cycle; the others are
    // picked up by the main cycle whenever they are.
    AwaitSensorConnects(app->model.sensors, app->settings.HumanDetect, StartupConnectWait);
    app->runtime.capturing = StartCapture(app->model.sensors, app->settings.CaptureLength);

    MainCycle cycle;
    auto consoleFlushed = std::chrono::steady_clock::now();
    while (!stopRequested) {
        RunMainCycle(*app, cycle);
        if (const auto now = std::chrono::steady_clock::now();
            now - consoleFlushed >= ConsoleFlushInterval) {
            std::fflush(stdout);
            consoleFlushed = now;
        }
        if (clientCountRequested.exchange(false)) {
            // Lets an operator, or a test, see from outside whether connections are left over.
            printf("\nClients: %d\n", serverRunning ? CountOccupiedSlots(clients) : 0);
        }
    }

    printf("\nStopping\n");
    if (app->runtime.capturing) {
        StopCapture(app->model.sensors);
        app->runtime.capturing = false;
    }
    CloseSensors(app->model.sensors);
    app->runtime.events = nullptr;
    StopEventOutput(events);
    app->runtime.drill = nullptr;
    StopDrillWorker(drill);
    if (serverRunning) {
        app->runtime.clients = nullptr;
        StopServerThread(clients);
    }
    return 0;
}
