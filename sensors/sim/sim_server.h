// The simulator as a live camera: a TCP server speaking the camera protocol to any number of
// connections, each with its own settings, frame rate and run mode.
#pragma once

#include "sensors/camera_protocol.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_scene.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SimServerOptions {
    std::string host = "127.0.0.1";
    int port = DefaultCameraPort; // 0 lets the system choose; see SimServer::port
    // Frames go out only through EmitSimFrame, with the numbers given there (for tests).
    bool manualFrames = false;
    std::string truthPath; // ground truth of the frames sent, when not empty
    // Simulated time 0 on the steady clock (SteadyMicros); 0 starts it now. The servers of the
    // cameras of one room share it, so that the same frame number shows the same moment.
    std::int64_t startMicros = 0;
    // false: frames carry no people records whatever run mode a connection asks for.
    bool peopleRecords = true;
};

struct SimCommandRecord {
    CommandCode code = CommandCode::GetVersion;
    std::int32_t value = 0;
};

// What one connection has been told and has sent.
struct SimConnectionState {
    bool open = true;
    bool streaming = false;
    int runMode = -1;  // the value of the last Run, -1 before it
    int frameRate = 0; // the FrameRate setting in force
    SimCameraSettings camera;
    std::uint64_t framesSent = 0;
    std::uint32_t lastFrameNumber = 0;
    std::vector<SimCommandRecord> commands; // the most recent ones, oldest first
};

struct SimConnection; // sim_server.cpp

struct SimServer {
    SimServer() = default;
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    Scene scene;
    SimServerOptions options;
    int listenFd = -1;
    int port = 0; // the port listened on
    int wakePipe[2] = {-1, -1};
    std::thread acceptThread;
    std::int64_t startMicros = 0; // simulated time 0 on the steady clock

    std::mutex mutex; // guards the fields below
    bool stopping = false;
    std::vector<std::shared_ptr<SimConnection>> connections;
    std::uint64_t accepted = 0;
    std::map<int, std::shared_ptr<const StaticView>> views; // by frame width

    std::mutex truthMutex;
    std::FILE* truth = nullptr;
    std::int64_t truthTick = -1; // the last tick written
};

bool StartSimServer(SimServer& server, const SceneOptions& scene, const SimServerOptions& options,
                    std::string* error);
void StopSimServer(SimServer& server);
// Manual frames: every streaming connection sends the frame with this number.
void EmitSimFrame(SimServer& server, std::uint32_t number);
// Cuts every connection, as a camera that loses its network would; the server keeps listening.
void DropSimConnections(SimServer& server);
std::vector<SimConnectionState> SimConnectionStates(SimServer& server);
std::uint64_t SimConnectionsAccepted(SimServer& server);

// Frames per second of a FrameRate setting (0 to 8); 0 for a rate the camera rejects.
int SimFramesPerSecond(int frameRate);
TimeStamp TimeStampFromTm(const std::tm& time);
// Ground truth: a CSV header, and one line per person for a frame; a room with several cameras
// adds one column per camera.
void WriteTruthHeader(std::FILE* file, std::size_t cameras);
void WriteTruthLines(std::FILE* file, const Scene& scene, std::uint32_t frameNumber,
                     std::int64_t tick);
