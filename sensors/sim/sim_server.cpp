// The simulator's camera server.
#include "sensors/sim/sim_server.h"

#include "sensors/tof_replay.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

// Serves simulated depth and infrared frames over TCP. One thread accepts connections, and a
// thread per connection reads commands, answers them and sends frames rendered from the shared
// scene. A command changes the state of its own connection, and the serving thread works from a
// copy of that state taken at the start of each turn. Frame numbers follow from the steady clock
// or are queued through EmitSimFrame, and a byte in a pipe cuts a poll short. Where the server's
// mutex and a connection's are held together, the server's is taken first. Stopping joins the
// threads before it closes what they use.
constexpr int FramesPerSecond[] = {30, 16, 10, 8, 4, 2, 1, 16, 10};
constexpr std::size_t KeptCommands = 256;
// Receive and send timeout of an accepted socket: a blocking call on a client that stops in the
// middle of a message returns after 3 s, so the serving thread is not held for good.
constexpr int StallMs = 3000;
constexpr int PixelVga = 0;
constexpr int PixelQvga = 1;
constexpr int MaxIrGain = 255;

// The serving thread uses fd and the pipe without a lock, so both stay open until CloseConnection
// has joined that thread.
struct SimConnection {
    int fd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread thread;
    // The frame size whose optics were last sent. Serving thread only.
    int opticsWidth = 0;
    int opticsHeight = 0;
    std::mutex mutex; // guards the fields below
    SimConnectionState state;
    // Numbers queued by EmitSimFrame; ServeCamera takes them as a batch.
    std::vector<std::uint32_t> manualFrames;
    // Set by ServeCamera as its last act, so that AcceptCameras can join the thread without a long
    // wait.
    bool finished = false;
};

int SimFramesPerSecond(int frameRate) {
    // The setting comes straight from a client's command, so negative values are checked too.
    // Settings 7 and 8 give 16 and 10 like settings 1 and 2.
    if (frameRate < 0 || frameRate >= static_cast<int>(std::size(FramesPerSecond))) {
        return 0;
    }
    return FramesPerSecond[frameRate];
}

TimeStamp TimeStampFromTm(const std::tm& time) {
    // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024 and
    // 1. The weekday keeps its 0 for Sunday.
    return {static_cast<std::uint16_t>(time.tm_year + 1900),
            static_cast<std::uint16_t>(time.tm_mon + 1),
            static_cast<std::uint16_t>(time.tm_wday),
            static_cast<std::uint16_t>(time.tm_mday),
            static_cast<std::uint16_t>(time.tm_hour),
            static_cast<std::uint16_t>(time.tm_min),
            static_cast<std::uint16_t>(time.tm_sec)};
}

void WriteTruthHeader(std::FILE* file, std::size_t cameras) {
    // The column order must match the values printed by WriteTruthLines.
    std::fprintf(file, "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction");
    // One more column per camera when the room has several.
    for (std::size_t camera = 0; cameras > 1 && camera < cameras; ++camera) {
        std::fprintf(file, ",inView%zu", camera + 1);
    }
    std::fprintf(file, "\n");
}

void WriteTruthLines(std::FILE* file, const Scene& scene, std::uint32_t frameNumber,
                     std::int64_t tick) {
    // Multiplying before dividing keeps the fraction of a second; what is left below a millisecond
    // is cut off.
    const std::int64_t timeMs = tick * 1000 / SimTicksPerSecond;
    for (std::size_t p = 0; p < scene.people.size(); ++p) {
        const SimPersonState s = PersonStateAt(scene, p, tick);
        std::fprintf(file, "%u,%lld,%zu,%d,%d,%.1f,%.1f,%.1f,%.1f,%.1f", frameNumber,
                     static_cast<long long>(timeMs), p, s.id, s.inView ? 1 : 0, s.x, s.y,
                     s.headHeight, s.handHeight, s.direction);
        for (std::size_t camera = 0; scene.places.size() > 1 && camera < scene.places.size();
             ++camera) {
            // A person whose inView is 0 gets 0 in each camera column as well.
            std::fprintf(file, ",%d", s.inView && PersonInCameraView(scene, camera, s) ? 1 : 0);
        }
        std::fprintf(file, "\n");
    }
}

// A failed write can be ignored: if the non-blocking pipe is full, bytes are already waiting and
// the reader's poll returns anyway.
static void Wake(const int pipe[2]) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(pipe[1], &byte, 1);
}

static void DrainPipe(int fd) {
    char bytes[64];
    // Ends when the pipe is empty, which needs O_NONBLOCK; a blocking pipe would hang here.
    // Several wakes collapse into one turn of the loop.
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

static void ClosePipe(int pipe[2]) {
    for (int i = 0; i < 2; ++i) {
        if (pipe[i] >= 0) {
            ::close(pipe[i]);
        }
        // Marking the ends as closed lets StopSimServer run repeatedly without closing a
        // descriptor number that has since been reused.
        pipe[i] = -1;
    }
}

// Views are built on first use and shared by the connections. The key is the width alone, so a
// width must go with one height. The lock is held while building, which makes a second connection
// wait for the view instead of building it again.
static std::shared_ptr<const StaticView> ViewFor(SimServer& server, int width, int height) {
    std::lock_guard lock(server.mutex);
    auto& view = server.views[width];
    if (!view) {
        auto built = std::make_shared<StaticView>();
        BuildStaticView(server.scene, width, height, *built);
        view = built;
    }
    return view;
}

// The camera's optics go ahead of the first frame of each size a connection is sent.
static bool SendOpticsFor(SimServer& server, SimConnection& connection, int width, int height) {
    // Only the last size is remembered: going from 320 to 640 and back to 320 sends the optics
    // three times.
    if (connection.opticsWidth == width && connection.opticsHeight == height) {
        return true;
    }
    OpticsMessage optics;
    optics.width = static_cast<std::uint32_t>(width);
    optics.height = static_cast<std::uint32_t>(height);
    optics.intrinsics = SceneIntrinsics(server.scene.options, width, height);
    const std::string payload = EncodeOptics(optics);
    const std::span<const std::uint8_t> part(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                             payload.size());
    if (!SendMessage(connection.fd, MessageType::Optics, {&part, 1})) {
        return false;
    }
    connection.opticsWidth = width;
    connection.opticsHeight = height;
    return true;
}

// Sends one frame and records it. False means that a send failed, and ServeCamera then ends the
// connection. Rendering and sending happen without a lock, so a slow client does not hold up the
// others.
static bool SendFrame(SimServer& server, SimConnection& connection, SimFrame& frame,
                      std::uint32_t number, std::int64_t tick, const SimCameraSettings& camera) {
    if (!SendOpticsFor(server, connection, camera.width, camera.height)) {
        return false;
    }
    const auto view = ViewFor(server, camera.width, camera.height);
    SimCameraSettings settings = camera;
    // People records need both run mode 1 and the server's option. The truth lines do not depend
    // on either.
    settings.humans = camera.humans && server.options.peopleRecords;
    RenderSimFrame(server.scene, *view, tick, settings, frame);
    frame.header.number = number;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The stamp is wall-clock time, while the picture follows tick; a manual frame for a later
    // moment still carries the present time.
    frame.header.timeStamp = TimeStampFromTm(local);
    std::uint8_t fixed[FrameHeaderSize];
    EncodeFrameHeader(frame.header, fixed);
    // Two bytes per pixel, so 320 by 240 gives 153600. The same size is used for the infrared
    // plane, which must have as many pixels as the depth.
    const std::size_t plane = frame.depth.size() * 2;
    const std::span<const std::uint8_t> parts[4] = {
        {fixed, sizeof fixed},
        {reinterpret_cast<const std::uint8_t*>(frame.depth.data()), plane},
        {reinterpret_cast<const std::uint8_t*>(frame.ir.data()), plane},
        {reinterpret_cast<const std::uint8_t*>(frame.humans.data()),
         frame.humans.size() * HumanRecordSize}};
    if (!SendMessage(connection.fd, MessageType::Frame, parts)) {
        return false;
    }
    {
        // The inner scope releases this lock before truthMutex is taken. A frame counts only after
        // its send succeeded.
        std::lock_guard lock(connection.mutex);
        ++connection.state.framesSent;
        connection.state.lastFrameNumber = number;
    }
    std::lock_guard lock(server.truthMutex);
    // Several connections can send the same moment; the first one writes its lines, under its own
    // frame number, and later or older ones are skipped. Starting from -1 lets tick 0 through.
    if (server.truth != nullptr && tick > server.truthTick) {
        WriteTruthLines(server.truth, server.scene, number, tick);
        std::fflush(server.truth);
        server.truthTick = tick;
    }
    return true;
}

// Applies a command to the connection's state and gives the camera's answer.
static ReplyMessage Answer(SimConnectionState& state, const CommandMessage& command) {
    // The caller holds the connection's mutex. A rejected value sets result to 1 and leaves the
    // setting as it was.
    ReplyMessage reply;
    reply.requestId = command.requestId;
    // Recorded before the value is checked, so rejected commands are listed too.
    state.commands.push_back({command.code, command.value});
    if (state.commands.size() > KeptCommands) {
        state.commands.erase(state.commands.begin());
    }
    switch (command.code) {
    case CommandCode::GetVersion:
        reply.texts[0] = "SIM-FPGA 1.0";
        reply.texts[1] = "depthwatch-sim " DW_VERSION;
        reply.texts[2] = "SIM-FW 1.0";
        break;
    case CommandCode::SetCameraPixel:
        if (command.value == PixelVga || command.value == PixelQvga) {
            // Width and height change together, which the views cached by width rely on.
            state.camera.width = command.value == PixelVga ? 640 : 320;
            state.camera.height = command.value == PixelVga ? 480 : 240;
        } else {
            reply.result = 1;
        }
        break;
    case CommandCode::SetFrameRate:
        if (SimFramesPerSecond(command.value) > 0) {
            state.frameRate = command.value;
        } else {
            reply.result = 1;
        }
        break;
    case CommandCode::SetIrGain:
        if (command.value >= 0 && command.value <= MaxIrGain) {
            state.camera.irGain = command.value;
        } else {
            reply.result = 1;
        }
        break;
    case CommandCode::SetLowSignalCutoff:
        // A negative cutoff is raised to 0 instead of being rejected.
        state.camera.lowSignalCutoff = std::max(0, command.value);
        break;
    case CommandCode::Run:
        state.streaming = true;
        state.runMode = command.value;
        // Other run modes stream as well, but without people records.
        state.camera.humans = command.value == 1;
        break;
    case CommandCode::Stop:
        state.streaming = false;
        break;
    default:
        break; // the other settings are accepted and change nothing in the picture
    }
    return reply;
}

// Reads one message and answers it if it is a command. False ends the connection, be it a closed
// peer, a timeout or a malformed message.
static bool HandleCommand(SimConnection& connection) {
    std::uint8_t headBytes[MessageHeadSize];
    if (!ReceiveAll(connection.fd, headBytes, sizeof headBytes)) {
        return false;
    }
    const MessageHead head = DecodeMessageHead(headBytes);
    // The length comes from the network and sizes the buffer below, so it is checked before the
    // allocation.
    if (head.length > MaxPayloadSize) {
        return false;
    }
    std::vector<std::uint8_t> payload(head.length);
    if (!ReceiveAll(connection.fd, payload.data(), payload.size())) {
        return false;
    }
    // The payload has been read by now, so the next read starts at a message head even though this
    // message is ignored.
    if (head.type != static_cast<std::uint32_t>(MessageType::Command)) {
        return true;
    }
    const std::optional<CommandMessage> command = DecodeCommand(payload);
    if (!command) {
        return false;
    }
    ReplyMessage reply;
    {
        // The lock covers the change of state but not the send, so a slow client does not block
        // EmitSimFrame or SimConnectionStates.
        std::lock_guard lock(connection.mutex);
        reply = Answer(connection.state, *command);
    }
    const std::string encoded = EncodeReply(reply);
    const std::span<const std::uint8_t> part(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                                             encoded.size());
    return SendMessage(connection.fd, MessageType::Reply, {&part, 1});
}

static std::int64_t TicksPerFrame(int frameRate) {
    // The max keeps an unknown setting from dividing by zero and paces it at one frame per second.
    return SimTicksPerSecond / std::max(1, SimFramesPerSecond(frameRate));
}

// The connection is held by value: the thread keeps it alive however the server list changes.
static void ServeCamera(
    SimServer& server,
    std::shared_ptr<SimConnection> connection) { // NOLINT(performance-unnecessary-value-param)
    // Hello, replies and frames are all sent from this thread, so they cannot interleave on the
    // socket.
    const std::string hello = EncodeHello();
    const std::span<const std::uint8_t> part(reinterpret_cast<const std::uint8_t*>(hello.data()),
                                             hello.size());
    bool alive = SendMessage(connection->fd, MessageType::Hello, {&part, 1});
    SimFrame frame;
    std::uint64_t lastSent = 0; // frame number of the last paced frame
    while (alive) {
        std::vector<std::uint32_t> manual;
        SimConnectionState state;
        {
            std::lock_guard lock(connection->mutex);
            // Taking the queue and a copy of the state under one lock gives the whole turn one
            // consistent set of settings.
            manual.swap(connection->manualFrames);
            state = connection->state;
        }
        {
            std::lock_guard lock(server.mutex);
            if (server.stopping) {
                break;
            }
        }
        const std::int64_t ticksPerFrame = TicksPerFrame(state.frameRate);
        for (std::uint32_t number : manual) {
            // Numbers that arrive while the connection is not streaming are dropped, not kept for
            // a later Run.
            if (alive && state.streaming) {
                // Frame 1 shows tick 0. At 30 frames per second, frame 31 is 30 periods later, at
                // 1 s.
                const std::int64_t tick = (static_cast<std::int64_t>(number) - 1) * ticksPerFrame;
                alive = SendFrame(server, *connection, frame, number, tick, state.camera);
            }
        }
        // The upper bound of any wait, after which stopping is looked at again.
        int timeoutMs = 1000;
        if (alive && state.streaming && !server.options.manualFrames) {
            const std::int64_t elapsed =
                (SteadyMicros() - server.startMicros) * SimTicksPerSecond / 1000000;
            // The newest frame due by now, counted from 1: at 4 per second and 2.6 s, 10 periods
            // have passed and frame 11 is due. Frames missed during a slow send are skipped, not
            // sent late.
            const auto due = static_cast<std::uint64_t>(elapsed / ticksPerFrame) + 1;
            if (due > lastSent) {
                const auto tick = static_cast<std::int64_t>(due - 1) * ticksPerFrame;
                alive = SendFrame(server, *connection, frame, static_cast<std::uint32_t>(due), tick,
                                  state.camera);
                lastSent = due;
            }
            // Frame lastSent + 1 is due lastSent periods after the start: after frame 11 at 4 per
            // second, that is 2.75 s.
            const std::int64_t nextMicros =
                server.startMicros +
                static_cast<std::int64_t>(lastSent) * ticksPerFrame * 1000000 / SimTicksPerSecond;
            // Adding 999 rounds up to whole milliseconds, so 250 microseconds wait 1 ms instead of
            // spinning at 0. The lower clamp matters because poll takes a negative timeout as no
            // limit.
            timeoutMs = static_cast<int>(
                std::clamp<std::int64_t>((nextMicros - SteadyMicros() + 999) / 1000, 0, 1000));
        }
        if (!alive) {
            break;
        }
        pollfd fds[2] = {{connection->fd, POLLIN, 0}, {connection->wakePipe[0], POLLIN, 0}};
        // After an interrupted poll both revents are still 0, so the loop simply takes another
        // turn.
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Drained before the next turn takes the queue. A number queued after the drain leaves
            // its own byte, so it is not overlooked.
            DrainPipe(connection->wakePipe[0]);
        }
        // A hang-up or error goes to HandleCommand too, whose failing read ends the loop.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            alive = HandleCommand(*connection);
        }
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    // The socket is shut down but not closed here, because DropSimConnections may still use its
    // number while the connection is listed.
    std::lock_guard lock(connection->mutex);
    connection->state.open = false;
    connection->finished = true;
}

// Call it without server.mutex or the connection's mutex, since the serving thread locks both and
// the join would deadlock. Take the connection off the server's list first, as both callers do.
static void CloseConnection(SimConnection& connection) {
    if (connection.thread.joinable()) {
        connection.thread.join();
    }
    if (connection.fd >= 0) {
        ::close(connection.fd);
        connection.fd = -1;
    }
    ClosePipe(connection.wakePipe);
}

static void AcceptCameras(SimServer& server) {
    for (;;) {
        // The pipe is not drained here: StopSimServer alone writes to it, and the loop ends then.
        pollfd fds[2] = {{server.listenFd, POLLIN, 0}, {server.wakePipe[0], POLLIN, 0}};
        // Nothing signals the end of a serving thread, so the 1 s timeout also limits how long an
        // ended connection waits for its release.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        std::vector<std::shared_ptr<SimConnection>> finished;
        {
            std::lock_guard lock(server.mutex);
            if (server.stopping) {
                break;
            }
            // Connections whose thread has ended are released here.
            auto& all = server.connections;
            for (auto it = all.begin(); it != all.end();) {
                bool done;
                {
                    std::lock_guard connectionLock((*it)->mutex);
                    done = (*it)->finished;
                }
                if (done) {
                    finished.push_back(*it);
                    it = all.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Joined after server.mutex is released, to keep the lock short.
        for (auto& connection : finished) {
            CloseConnection(*connection);
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept4(server.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval stall{StallMs / 1000, static_cast<suseconds_t>(StallMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
        auto connection = std::make_shared<SimConnection>();
        connection->fd = fd;
        if (::pipe2(connection->wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            ::close(fd);
            continue;
        }
        // StopSimServer may have done its wakes since the check above. The new thread then finds
        // stopping set on its first turn.
        std::lock_guard lock(server.mutex);
        ++server.accepted;
        server.connections.push_back(connection);
        connection->thread = std::thread(ServeCamera, std::ref(server), connection);
    }
}

// Returns false so that a caller can report and return in one statement; error may be null.
static bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// Binds the first address that works and gives its socket, or -1. An address that failed earlier
// may leave text in error even when a later one succeeds, so the return value decides.
static int Listen(const std::string& host, int port, int& boundPort, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null host this asks for the wildcard address; it has no effect when a host is given.
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int status =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        Fail(error, std::string("getaddrinfo: ") + ::gai_strerror(status));
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            // The message is built before the close, which could change errno.
            Fail(error, "bind: " + std::error_code(errno, std::generic_category()).message());
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        // Read back from the socket because port 0 lets the system choose one.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        boundPort = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return fd;
}

bool StartSimServer(SimServer& server, const SceneOptions& scene, const SimServerOptions& options,
                    std::string* error) {
    // Ends an earlier run, so the fields below can be written without a lock: no thread of this
    // server is running.
    StopSimServer(server);
    BuildScene(server.scene, scene);
    server.options = options;
    server.listenFd = Listen(options.host, options.port, server.port, error);
    if (server.listenFd < 0) {
        return false;
    }
    if (::pipe2(server.wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(server.listenFd);
        server.listenFd = -1;
        return Fail(error, "pipe: " + std::error_code(errno, std::generic_category()).message());
    }
    if (!options.truthPath.empty()) {
        server.truth = std::fopen(options.truthPath.c_str(), "w");
        if (server.truth == nullptr) {
            // Also undoes a partial start: it closes the socket and the pipe, and has no thread to
            // join yet.
            StopSimServer(server);
            return Fail(error, "cannot write " + options.truthPath);
        }
        WriteTruthHeader(server.truth, server.scene.places.size());
        server.truthTick = -1;
    }
    // StopSimServer above left this true; AcceptCameras would end on its first turn if it were not
    // reset before the thread starts.
    server.stopping = false;
    server.accepted = 0;
    // The cached views belong to the previous scene.
    server.views.clear();
    server.startMicros = options.startMicros != 0 ? options.startMicros : SteadyMicros();
    server.acceptThread = std::thread(AcceptCameras, std::ref(server));
    return true;
}

void StopSimServer(SimServer& server) {
    {
        std::lock_guard lock(server.mutex);
        // Set before the wakes, so a woken thread is sure to see it.
        server.stopping = true;
        for (auto& connection : server.connections) {
            Wake(connection->wakePipe);
        }
    }
    if (server.wakePipe[1] >= 0) {
        Wake(server.wakePipe);
    }
    if (server.acceptThread.joinable()) {
        // Once the accept thread is gone no connection can be added, so the list taken below is
        // complete.
        server.acceptThread.join();
    }
    std::vector<std::shared_ptr<SimConnection>> connections;
    {
        std::lock_guard lock(server.mutex);
        connections.swap(server.connections);
    }
    // The shutdown frees a thread blocked in a send or receive at once. The joins run without
    // server.mutex, which the serving threads take.
    for (auto& connection : connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
        CloseConnection(*connection);
    }
    if (server.listenFd >= 0) {
        ::close(server.listenFd);
        server.listenFd = -1;
    }
    ClosePipe(server.wakePipe);
    std::lock_guard lock(server.truthMutex);
    if (server.truth != nullptr) {
        std::fclose(server.truth);
        server.truth = nullptr;
    }
}

// The threads hold a reference to the server, so they must end before its members go.
SimServer::~SimServer() { StopSimServer(*this); }

void EmitSimFrame(SimServer& server, std::uint32_t number) {
    std::lock_guard lock(server.mutex);
    for (auto& connection : server.connections) {
        {
            std::lock_guard connectionLock(connection->mutex);
            // Queued before the wake, so the woken thread finds it. The call returns without
            // waiting for the frame to be sent.
            connection->manualFrames.push_back(number);
        }
        Wake(connection->wakePipe);
    }
}

void DropSimConnections(SimServer& server) {
    // The shutdown makes each serving thread end by itself; AcceptCameras releases the connection
    // on a later turn.
    std::lock_guard lock(server.mutex);
    for (auto& connection : server.connections) {
        ::shutdown(connection->fd, SHUT_RDWR);
    }
}

// Ended connections are included, with open false, until AcceptCameras has released them.
std::vector<SimConnectionState> SimConnectionStates(SimServer& server) {
    std::vector<SimConnectionState> states;
    std::lock_guard lock(server.mutex);
    for (auto& connection : server.connections) {
        std::lock_guard connectionLock(connection->mutex);
        states.push_back(connection->state);
    }
    return states;
}

std::uint64_t SimConnectionsAccepted(SimServer& server) {
    std::lock_guard lock(server.mutex);
    return server.accepted;
}
