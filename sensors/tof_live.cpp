// The live camera and its link thread.
#include "sensors/tof_live.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The time a connect or the camera's greeting may take in the background.
constexpr int ConnectTimeoutMs = 1000;
// A message that stops half way for this long means the link is dead.
constexpr int StalledReceiveMs = 3000;
// How long Close waits for the link thread before leaving it to finish on its own (only a
// name lookup can hold it that long).
constexpr int CloseWaitMs = 250;
// CameraPixel values and the frame size each selects.
constexpr int PixelVga = 0;

// One complete frame as received. The vectors keep their largest size, so the header, not the
// vector length, tells how many samples and people are valid.
struct LiveFrame {
    FrameHeader header; // number 0: no frame yet
    std::vector<std::uint16_t> depth;
    std::vector<std::uint16_t> ir;
    std::vector<HumanRecord> humans;
    Intrinsics intrinsics; // zero: the default optics
};

// Sizes a frame's buffers for the largest frame once, so that receiving can write straight into
// them and swapping two frames never leaves a short buffer behind.
static void ReserveFrame(LiveFrame& frame) {
    frame.depth.resize(MaxFrameSamples);
    frame.ir.resize(MaxFrameSamples);
    frame.humans.resize(MaxHumans);
}

// State shared by the caller's thread and the link thread, which each hold it through a
// shared_ptr. The caller queues commands in outbox and wakes the thread through the pipe; the
// thread puts answers in replies and frames in latest, and reports changes through the condition
// variable. The two mutexes are never held together, so they have no locking order to keep.
struct LiveLink {
    LiveLink() {
        // Both ends are non-blocking: a writer must not hang on a full pipe, and DrainWake relies
        // on a read that fails once the pipe is empty. After a failure both ends are -1 and
        // OpenLive gives up.
        if (::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            wakePipe[0] = wakePipe[1] = -1;
        }
        ReserveFrame(latest);
    }
    ~LiveLink() {
        for (int fd : wakePipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    LiveLink(const LiveLink&) = delete;
    LiveLink& operator=(const LiveLink&) = delete;

    CameraAddress address; // fixed before the thread starts
    int wakePipe[2] = {-1, -1};

    // Everything below is guarded by mutex, except the recording (recordMutex).
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool attemptDone = false; // the first connection attempt has finished
    bool connected = false;
    // Stays set after a successful reconnect, so frame status reports -1 until the camera is
    // opened again.
    bool lost = false; // a connection made since Open broke
    bool threadDone = false;
    bool dropRequested = false;
    // Lets a caller waiting for a reply notice that the connection it used has been replaced.
    std::uint64_t session = 0; // counts connections
    std::uint32_t nextRequestId = 0;
    // The one request whose answer is awaited (0: none). Only that reply is kept, so a camera
    // sending replies nobody asked for cannot grow the link's memory.
    std::uint32_t awaitedRequestId = 0;
    bool reportedUnsolicited = false; // one console line per connection
    std::vector<std::string> outbox;  // encoded commands for the link thread to send
    std::map<std::uint32_t, ReplyMessage> replies;
    // The link's own copy of the settings, one slot per command code, so the link thread can read
    // them under mutex without touching LiveCamera.
    std::optional<CommandMessage> settings[CommandCodeCount];
    LiveFrame latest;
    // The camera's last optics message on the current connection. Link thread only.
    std::optional<OpticsMessage> optics;

    std::mutex recordMutex;
    CaptureWriter writer;
    bool recording = false;
};

static void Wake(LiveLink& link) {
    const char byte = 1;
    // A failed write on a full pipe does no harm, since the unread bytes already make the read end
    // ready and poll returns.
    [[maybe_unused]] const ssize_t ignored = ::write(link.wakePipe[1], &byte, 1);
}

static void DrainWake(LiveLink& link) {
    char bytes[64];
    // Ends when the empty non-blocking pipe makes read return -1. Several wake-ups collapse into
    // one, which is enough because the thread then looks at all the shared state again.
    while (::read(link.wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Waits for the camera's greeting within timeoutMs.
static bool AwaitHello(int fd, int timeoutMs, int wakeFd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A wake-up ends the wait as well, so Close need not sit out the timeout. The byte is left in
    // the pipe for RunLink to drain.
    if (::poll(fds, 2, timeoutMs) <= 0 || (fds[1].revents & POLLIN) != 0) {
        return false;
    }
    std::uint8_t head[MessageHeadSize];
    std::uint8_t payload[HelloSize];
    if (!ReceiveAll(fd, head, sizeof head)) {
        return false;
    }
    const MessageHead decoded = DecodeMessageHead(head);
    // The length is checked before the payload is read, so the fixed buffer always fits and a
    // wrong greeting is not waited for.
    return decoded.type == static_cast<std::uint32_t>(MessageType::Hello) &&
           decoded.length == HelloSize && ReceiveAll(fd, payload, sizeof payload) &&
           DecodeHello(payload);
}

// Bounds how long a dead peer can hold the link thread. A send or receive that makes no progress
// fails after the stall time, and an idle link is probed after 2 seconds and then up to three
// times, 1 second apart, which makes about 5 seconds.
static void ConfigureSocket(int fd) {
    // Splits milliseconds into seconds and microseconds: 3000 gives 3 and 0, and 3500 would give 3
    // and 500000.
    timeval stall{StalledReceiveMs / 1000,
                  static_cast<suseconds_t>(StalledReceiveMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    // A camera that vanishes without closing the connection is noticed within a few seconds.
    const int on = 1, idle = 2, interval = 1, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Reads and drops a payload so that the next read starts at a message head. A length of 10000 is
// taken as 4096, 4096 and 1808 bytes.
static bool DiscardPayload(int fd, std::uint32_t length) {
    std::uint8_t scratch[4096];
    while (length > 0) {
        const std::uint32_t part = std::min<std::uint32_t>(length, sizeof scratch);
        if (!ReceiveAll(fd, scratch, part)) {
            return false;
        }
        length -= part;
    }
    return true;
}

// Receives one frame record into incoming, records it, and makes it the latest frame.
static bool ReceiveFrame(LiveLink& link, int fd, std::uint32_t length, LiveFrame& incoming) {
    std::uint8_t fixed[FrameHeaderSize];
    if (length < FrameHeaderSize || !ReceiveAll(fd, fixed, sizeof fixed)) {
        return false;
    }
    const FrameHeader header = DecodeFrameHeader(fixed);
    // The length must match what the header implies to the byte; otherwise the following reads
    // would end inside another message. Number 0 is refused because it means no frame yet in
    // latest.
    if (!FrameHeaderIsValid(header) || header.number == 0 ||
        length != FrameHeaderSize + FrameBodySize(header)) {
        return false;
    }
    // Two bytes per sample: a plane of 320 by 240 takes 153600 bytes.
    const std::size_t plane = std::size_t{header.width} * header.height * 2;
    // The planes go into incoming without any lock held, so a slow network does not block readers,
    // and a frame that breaks off half way never shows up in latest.
    if (!ReceiveAll(fd, incoming.depth.data(), plane) ||
        !ReceiveAll(fd, incoming.ir.data(), plane) ||
        !ReceiveAll(fd, incoming.humans.data(), header.humanCount * HumanRecordSize)) {
        return false;
    }
    incoming.header = header;
    // Buffers are swapped between frames, so incoming may still hold the optics of an older one.
    // Clearing them first means that optics sent for another size leave this frame with the
    // default.
    incoming.intrinsics = {};
    if (link.optics && link.optics->width == header.width && link.optics->height == header.height) {
        incoming.intrinsics = link.optics->intrinsics;
    }
    {
        std::lock_guard lock(link.recordMutex);
        if (link.recording) {
            // The file may have been opened before the optics were known, so they are set from the
            // first recorded frame, before it is written.
            if (link.writer.framesWritten == 0) {
                SetCaptureWriterOptics(link.writer, incoming.intrinsics);
            }
            WriteCaptureFrame(link.writer, header, incoming.depth.data(), incoming.ir.data(),
                              incoming.humans.data());
        }
    }
    {
        std::lock_guard lock(link.mutex);
        // Swapping exchanges the buffers without copying samples, so the lock is held only
        // briefly. The old latest becomes the buffer for the next frame.
        std::swap(link.latest, incoming);
    }
    return true;
}

static bool ReceiveMessage(LiveLink& link, int fd, LiveFrame& incoming) {
    std::uint8_t headBytes[MessageHeadSize];
    if (!ReceiveAll(fd, headBytes, sizeof headBytes)) {
        return false;
    }
    const MessageHead head = DecodeMessageHead(headBytes);
    // The length comes from the network, so it is limited before it can size the reply buffer
    // below.
    if (head.length > MaxPayloadSize) {
        return false;
    }
    if (head.type == static_cast<std::uint32_t>(MessageType::Frame)) {
        return ReceiveFrame(link, fd, head.length, incoming);
    }
    // An optics message of another length fails this test and is skipped below like an unknown
    // type.
    if (head.type == static_cast<std::uint32_t>(MessageType::Optics) && head.length == OpticsSize) {
        std::uint8_t payload[OpticsSize];
        if (!ReceiveAll(fd, payload, sizeof payload)) {
            return false;
        }
        // Optics that cannot convert samples are ignored: the frames keep the default.
        link.optics = DecodeOptics(payload);
        return true;
    }
    // Unknown types are read past and do not break the connection.
    if (head.type != static_cast<std::uint32_t>(MessageType::Reply)) {
        return DiscardPayload(fd, head.length);
    }
    std::vector<std::uint8_t> payload(head.length);
    if (!ReceiveAll(fd, payload.data(), payload.size())) {
        return false;
    }
    std::optional<ReplyMessage> reply = DecodeReply(payload);
    if (!reply) {
        return false;
    }
    // Answers to remembered settings carry id 0 and have no caller waiting, so they are dropped
    // without a report.
    if (reply->requestId == 0) {
        return true;
    }
    bool report = false;
    {
        std::lock_guard lock(link.mutex);
        // A reply that comes after its caller has timed out no longer matches, since the caller
        // sets the awaited id back to 0.
        if (reply->requestId == link.awaitedRequestId) {
            link.replies[reply->requestId] = std::move(*reply);
        } else {
            report = !link.reportedUnsolicited;
            link.reportedUnsolicited = true;
        }
    }
    // Printing waits until the mutex is released, so a slow console does not hold up callers.
    if (report) {
        std::printf("\nERROR: camera %s:%d sends replies to nothing it was asked; they are "
                    "dropped\n",
                    link.address.host.c_str(), link.address.port);
        std::fflush(stdout);
    }
    link.changed.notify_all();
    return true;
}

// Queues the remembered settings and run state for a fresh connection; their answers are not
// awaited (request id 0).
static void QueueRememberedSettings(LiveLink& link) {
    for (const auto& setting : link.settings) {
        if (setting) {
            CommandMessage command = *setting;
            command.requestId = 0;
            link.outbox.push_back(EncodeCommand(command));
        }
    }
}

// Sends what is queued; false when sending failed.
static bool FlushOutbox(LiveLink& link, int fd) {
    std::vector<std::string> outgoing;
    {
        std::lock_guard lock(link.mutex);
        // Taking the whole queue under the lock lets callers add commands while these are being
        // sent.
        outgoing.swap(link.outbox);
    }
    for (const std::string& command : outgoing) {
        const std::span<const std::uint8_t> part(
            reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
        if (!SendMessage(fd, MessageType::Command, {&part, 1})) {
            return false;
        }
    }
    return true;
}

// Serves one connection until it breaks, a drop is requested or the link stops.
static void ServeConnection(LiveLink& link, int fd) {
    LiveFrame incoming;
    ReserveFrame(incoming);
    for (;;) {
        // Sending comes first in each round, so remembered settings go out at once on a new
        // connection and a command queued before a wake-up is sent right after it.
        if (!FlushOutbox(link, fd)) {
            return;
        }
        {
            std::lock_guard lock(link.mutex);
            if (link.stopping || link.dropRequested) {
                return;
            }
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {link.wakePipe[0], POLLIN, 0}};
        // A command queued after the flush has also written a wake byte, so poll returns at once
        // and no command waits for the timeout.
        const int ready = ::poll(fds, 2, ReconnectIntervalMs);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            DrainWake(link);
        }
        // Hang-up and error also lead to a read, which takes in data that is still buffered and
        // then fails, ending the connection.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !ReceiveMessage(link, fd, incoming)) {
            return;
        }
    }
}

// Waits before the next attempt; false when the link is stopping.
static bool WaitToRetry(LiveLink& link) {
    std::unique_lock lock(link.mutex);
    // The predicate tests only stopping, so other notifications do not shorten the pause. wait_for
    // returns the predicate's value, hence the negation.
    return !link.changed.wait_for(lock, std::chrono::milliseconds(ReconnectIntervalMs),
                                  [&] { return link.stopping; });
}

// The link is held by value: the thread keeps it alive when Close leaves it to finish alone.
static void RunLink(std::shared_ptr<LiveLink> link) { // NOLINT(performance-unnecessary-value-param)
    for (;;) {
        // Wake-ups meant for an earlier connection must not cut this attempt short.
        DrainWake(*link);
        {
            std::lock_guard lock(link->mutex);
            // Must follow the drain: Close sets stopping before it writes the wake byte, so if the
            // drain swallowed that byte, the flag is seen here.
            if (link->stopping) {
                break;
            }
        }
        int fd = ConnectWithTimeout(link->address, ConnectTimeoutMs, link->wakePipe[0]);
        if (fd >= 0 && !AwaitHello(fd, ConnectTimeoutMs, link->wakePipe[0])) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            ConfigureSocket(fd);
            // Optics belong to one connection; the camera must send them again after a reconnect.
            link->optics.reset();
            {
                std::lock_guard lock(link->mutex);
                link->connected = true;
                link->attemptDone = true;
                link->dropRequested = false;
                link->reportedUnsolicited = false;
                ++link->session;
                // Done under the same lock that sets connected, so the remembered settings enter
                // the queue ahead of any new command from a caller.
                QueueRememberedSettings(*link);
            }
            link->changed.notify_all();
            ServeConnection(*link, fd);
            ::close(fd);
            std::lock_guard lock(link->mutex);
            link->connected = false;
            // A connection ended by Close does not count as lost, but one dropped for a missing
            // answer does.
            link->lost = link->lost || !link->stopping;
            link->replies.clear();
            // Unsent commands die with their connection, because their callers are told
            // NotConnected. Settings are queued afresh from the remembered ones.
            link->outbox.clear();
        } else {
            std::lock_guard lock(link->mutex);
            link->attemptDone = true;
        }
        // Wakes OpenLive after a failed first attempt, and callers whose connection has just
        // ended.
        link->changed.notify_all();
        if (!WaitToRetry(*link)) {
            break;
        }
    }
    {
        std::lock_guard lock(link->mutex);
        link->threadDone = true;
    }
    link->changed.notify_all();
}

LiveCamera::~LiveCamera() { CloseLive(*this); }

// Starts the link thread and waits for its first attempt, at most OpenTimeoutMs. A false result
// after the thread has started leaves it running and retrying, so the camera can still come up
// later; a bad address or a missing pipe starts no thread.
bool OpenLive(LiveCamera& camera, const std::string& address) {
    // Must come first: assigning to camera.thread while it still owns a running thread would end
    // the program.
    CloseLive(camera);
    const std::optional<CameraAddress> parsed = ParseCameraAddress(address);
    if (!parsed) {
        return false;
    }
    camera.address = *parsed;
    auto link = std::make_shared<LiveLink>();
    if (link->wakePipe[0] < 0) {
        return false;
    }
    link->address = camera.address;
    // Settings made while closed or during an earlier connection live in the camera and are handed
    // to the new link before its thread starts, so no lock is needed.
    for (std::uint32_t code = 0; code < CommandCodeCount; ++code) {
        link->settings[code] = camera.settings[code];
    }
    camera.link = link;
    camera.haveRead = false;
    camera.readHumans.resize(MaxHumans);
    camera.thread = std::thread(RunLink, link);
    std::unique_lock lock(link->mutex);
    link->changed.wait_for(lock, std::chrono::milliseconds(OpenTimeoutMs),
                           [&] { return link->attemptDone; });
    return link->connected;
}

void CloseLive(LiveCamera& camera) {
    if (!camera.link) {
        return;
    }
    LiveLink& link = *camera.link;
    {
        // The recording is finished before the thread is told to stop, so even a thread left
        // behind cannot write to the file.
        std::lock_guard lock(link.recordMutex);
        link.recording = false;
        CloseCaptureWriter(link.writer);
    }
    {
        std::lock_guard lock(link.mutex);
        link.stopping = true;
    }
    // The thread may be waiting in poll or on the condition variable, so both are signalled, after
    // stopping has been set.
    Wake(link);
    link.changed.notify_all();
    bool done;
    {
        std::unique_lock lock(link.mutex);
        done = link.changed.wait_for(lock, std::chrono::milliseconds(CloseWaitMs),
                                     [&] { return link.threadDone; });
    }
    if (done) {
        camera.thread.join();
    } else {
        // The thread owns a share of the link, so resetting the camera's pointer below does not
        // destroy what it still uses.
        camera.thread.detach();
    }
    camera.link.reset();
    camera.haveRead = false;
}

// Tells the commands that leave a lasting value in the camera from those that ask or act; Remember
// handles Run and Stop apart.
static bool IsSetting(CommandCode code) {
    return code != CommandCode::GetVersion && code != CommandCode::Run && code != CommandCode::Stop;
}

// Remembers a setting, or the run state (Run and Stop share the Run slot), for reconnects.
static void Remember(std::optional<CommandMessage>* settings, const CommandMessage& command) {
    if (IsSetting(command.code)) {
        settings[static_cast<std::uint32_t>(command.code)] = command;
    } else if (command.code == CommandCode::Run || command.code == CommandCode::Stop) {
        settings[static_cast<std::uint32_t>(CommandCode::Run)] = command;
    }
}

Result SendLiveCommand(LiveCamera& camera, CommandMessage command, ReplyMessage* reply) {
    // Remembered even without a connection: the call then returns NotConnected, but the setting is
    // sent once the camera is reached.
    Remember(camera.settings, command);
    if (!camera.link) {
        return NotConnected;
    }
    LiveLink& link = *camera.link;
    std::unique_lock lock(link.mutex);
    Remember(link.settings, command);
    if (!link.connected) {
        return NotConnected;
    }
    // The counter steps over 0, which marks commands without a waiting caller: after 4294967295
    // comes 1.
    link.nextRequestId = link.nextRequestId == UINT32_MAX ? 1 : link.nextRequestId + 1;
    command.requestId = link.nextRequestId;
    link.awaitedRequestId = command.requestId;
    const std::uint64_t session = link.session;
    // The command is queued and its id made the awaited one under one lock, so the reply cannot
    // arrive before it is expected. wait_for gives up the lock while it waits.
    link.outbox.push_back(EncodeCommand(command));
    Wake(link);
    const bool answered =
        link.changed.wait_for(lock, std::chrono::milliseconds(ReplyTimeoutMs), [&] {
            // Waiting also ends when the connection is gone or replaced. Without the session test,
            // a quick reconnect could go unnoticed and the caller would wait for an answer that
            // cannot come.
            return link.replies.count(command.requestId) != 0 || !link.connected ||
                   link.session != session;
        });
    link.awaitedRequestId = 0;
    const auto found = link.replies.find(command.requestId);
    // The wait may have ended because the connection broke, so the reply must be looked up and not
    // assumed.
    if (answered && found != link.replies.end()) {
        const Result result = found->second.result;
        if (result != 0 && IsSetting(command.code)) {
            // The camera kept its previous value, so nothing is to be repeated on reconnect.
            camera.settings[static_cast<std::uint32_t>(command.code)].reset();
            link.settings[static_cast<std::uint32_t>(command.code)].reset();
        }
        if (reply != nullptr) {
            *reply = std::move(found->second);
        }
        link.replies.erase(found);
        return result;
    }
    if (!answered && link.connected) {
        // A camera that does not answer is treated as gone; the link reconnects.
        link.dropRequested = true;
        Wake(link);
        return NoAnswer;
    }
    return NotConnected;
}

// Copies only the samples in use and sets both frames to the same size. The destination buffers
// must already hold that many samples, as those made by the FrameDepth and FrameIr constructors do
// for the largest frame.
void CopyFramePlanes(const FrameHeader& header, const std::uint16_t* depthSamples,
                     const std::uint16_t* irSamples, const Intrinsics& intrinsics,
                     FrameDepth& depth, FrameIr& ir) {
    const int width = static_cast<int>(header.width), height = static_cast<int>(header.height);
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::copy_n(depthSamples, samples, depth.data.data());
    std::copy_n(irSamples, samples, ir.data.data());
    depth.width = ir.width = width;
    depth.height = ir.height = height;
    depth.sampleCount = ir.sampleCount = width * height;
    depth.timeStamp = header.timeStamp;
    depth.intrinsics = intrinsics;
}

// Returns the newest frame number, 0 before the first frame or without a link, and -1 once a
// connection has been lost. The time stamp is written only when no loss is reported.
long LiveFrameStatus(LiveCamera& camera, TimeStamp& timeStamp) {
    if (!camera.link) {
        return 0;
    }
    std::lock_guard lock(camera.link->mutex);
    if (camera.link->lost) {
        return -1;
    }
    timeStamp = camera.link->latest.header.timeStamp;
    return static_cast<long>(camera.link->latest.header.number);
}

bool ReadLiveFrame(LiveCamera& camera, FrameDepth& depth, FrameIr& ir) {
    if (!camera.link) {
        return false;
    }
    LiveLink& link = *camera.link;
    std::lock_guard lock(link.mutex);
    const FrameHeader& header = link.latest.header;
    if (header.number == 0) {
        return false;
    }
    CopyFramePlanes(header, link.latest.depth.data(), link.latest.ir.data(), link.latest.intrinsics,
                    depth, ir);
    // The people are kept with the header of the frame just read, because latest may have moved on
    // by the time ReadLiveHumans is called.
    std::copy_n(link.latest.humans.data(), header.humanCount, camera.readHumans.data());
    camera.readHeader = header;
    camera.haveRead = true;
    return true;
}

// Works from the copy made by ReadLiveFrame, so the people match the depth the caller holds. It
// needs no lock, since the link thread never touches that copy.
bool ReadLiveHumans(LiveCamera& camera, FrameHumans& humans) {
    if (!camera.link || !camera.haveRead) {
        return false;
    }
    const auto count = static_cast<int>(camera.readHeader.humanCount);
    humans.count = count;
    humans.humans.assign(camera.readHumans.begin(), camera.readHumans.begin() + count);
    humans.zMin = camera.readHeader.zMin;
    humans.zMax = camera.readHeader.zMax;
    return true;
}

// The frame size and optics a recording starts with: those of the newest frame, else the size
// the camera was asked for with the default optics.
static void ExpectedFrameSize(LiveCamera& camera, std::uint32_t& width, std::uint32_t& height,
                              Intrinsics& optics) {
    {
        std::lock_guard lock(camera.link->mutex);
        if (camera.link->latest.header.number != 0) {
            width = camera.link->latest.header.width;
            height = camera.link->latest.header.height;
            optics = camera.link->latest.intrinsics;
            return;
        }
    }
    const auto& pixel = camera.settings[static_cast<std::uint32_t>(CommandCode::SetCameraPixel)];
    // Without a remembered pixel setting, the size falls back to 320 by 240.
    const bool vga = pixel && pixel->value == PixelVga;
    width = vga ? 640 : 320;
    height = vga ? 480 : 240;
}

bool CreateLiveCapture(LiveCamera& camera, const std::string& path) {
    if (!camera.link) {
        return false;
    }
    std::uint32_t width = 0, height = 0;
    Intrinsics optics;
    // Called before recordMutex is taken, because it locks the other mutex.
    ExpectedFrameSize(camera, width, height, optics);
    std::lock_guard lock(camera.link->recordMutex);
    // A new file starts idle; frames go into it only after SetLiveCapture is called with start.
    camera.link->recording = false;
    return OpenCaptureWriter(camera.link->writer, path, width, height, false, optics);
}

Result SetLiveCapture(LiveCamera& camera, bool start) {
    if (!camera.link) {
        return -1;
    }
    std::lock_guard lock(camera.link->recordMutex);
    if (start) {
        // Recording cannot start until CreateLiveCapture has opened a file.
        if (camera.link->writer.file == nullptr) {
            return -1;
        }
        camera.link->recording = true;
        return 0;
    }
    camera.link->recording = false;
    // Read before the writer is closed, so the answer does not depend on what closing does to the
    // count. A failed close takes precedence over an empty recording.
    const bool empty = camera.link->writer.framesWritten == 0;
    if (!CloseCaptureWriter(camera.link->writer)) {
        return RecordingFailed;
    }
    return empty ? RecordingEmpty : 0;
}
