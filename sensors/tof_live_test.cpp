// Tests of the live camera against the simulator's camera server on loopback.
#include "sensors/sim/sim_server.h"
#include "sensors/test_support.h"
#include "sensors/tof_live.h"
#include "sensors/tof_replay.h"
#include "tests/support/free_port.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Clock = std::chrono::steady_clock;

// server.port is read after the start, so a server asked for port 0 yields the port it really got.
// Calling this before StartManualServer would give an address nobody listens on.
std::string Address(const SimServer& server) { return "127.0.0.1:" + std::to_string(server.port); }

// With manualFrames set, a frame goes out when a test calls EmitSimFrame, so each test picks the
// frame numbers and their order instead of racing a timer. The default port 0 lets the system
// choose; tests that need the camera to appear later at a known address pass a port.
bool StartManualServer(SimServer& server, int port = 0, int people = 2) {
    SimServerOptions options;
    options.port = port;
    options.manualFrames = true;
    return StartSimServer(server, QuietScene(people, 1), options, nullptr);
}

// Drops the call's own result and the time stamp. The tests tell the states apart by the number
// alone: 0 before a frame and after Close, -1 after a lost connection, otherwise the newest
// frame's number.
long Status(Tof& tof) {
    long number = 0;
    TimeStamp stamp;
    tof.GetFrameStatus(number, stamp);
    return number;
}

// True once the server has a connection streaming (after a Run it answered).
bool Streaming(SimServer& server, std::size_t connections = 1) {
    // Polls, because a link in the background may need about a second to connect and send its run
    // state. A connection counts only if it is both open and streaming, so one that was dropped
    // while streaming doesn't satisfy the wait.
    return WaitFor([&] {
        std::size_t streaming = 0;
        for (const SimConnectionState& state : SimConnectionStates(server)) {
            streaming += state.open && state.streaming ? 1 : 0;
        }
        return streaming >= connections;
    });
}

// The frame the simulator renders for a number at 30 frames per second.
SimFrame ExpectedFrame(const SimServer& server, std::uint32_t number, bool humans, int width = 320,
                       int height = 240) {
    // Rendered from the server's own scene, so the result can be compared sample by sample with
    // what came over the link. Width, height and humans must match the pixel mode and run mode the
    // test has set. Scene time moves 8 steps per frame from 0 at frame 1, so frame 5 is rendered
    // at (5 - 1) * 8 = 32. The cast comes before the subtraction to keep it signed.
    StaticView view;
    BuildStaticView(server.scene, width, height, view);
    SimCameraSettings camera;
    camera.width = width;
    camera.height = height;
    camera.humans = humans;
    SimFrame frame;
    RenderSimFrame(server.scene, view, (static_cast<std::int64_t>(number) - 1) * 8, camera, frame);
    return frame;
}

} // namespace

TEST(LiveTof, OpensConfiguresAndDeliversFrames) {
    SimServer server;
    ASSERT_TRUE(StartManualServer(server));
    Tof tof;
    tof.info.address = Address(server);
    ASSERT_EQ(tof.Open(tof.info), 0);
    std::string fpga, os, firmware;
    ASSERT_EQ(tof.GetVersion(fpga, os, firmware), 0);
    EXPECT_EQ(fpga, "SIM-FPGA 1.0");
    // rfind with start position 0 can match only at the beginning, so this checks the prefix and
    // leaves the rest of the text open.
    EXPECT_EQ(os.rfind("depthwatch-sim", 0), 0u);
    EXPECT_EQ(firmware, "SIM-FW 1.0");
    struct Row {
        const char* name;
        Result (*call)(Tof&);
        bool accepted;
    };
    // The rows run in order on one camera, and the order matters: Run(1) comes last, after Stop,
    // so that the camera is streaming with people when frame 5 is emitted. The accepted pixel mode
    // 1 is followed by the rejected 7, and the 320 x 240 checks further down show that the
    // rejected value changed nothing.
    const Row rows[] = {
        {"camera mode", [](Tof& t) { return t.SetCameraMode(6); }, true},
        {"pixel 320 x 240", [](Tof& t) { return t.SetCameraPixel(1); }, true},
        {"unknown pixel", [](Tof& t) { return t.SetCameraPixel(7); }, false},
        {"distance mode", [](Tof& t) { return t.SetDistanceMode(1); }, true},
        {"gain", [](Tof& t) { return t.SetIrGain(8); }, true},
        {"gain out of range", [](Tof& t) { return t.SetIrGain(900); }, false},
        {"frame rate 0", [](Tof& t) { return t.SetFrameRate(0); }, true},
        {"frame rate 9 is rejected", [](Tof& t) { return t.SetFrameRate(9); }, false},
        {"negative frame rate is rejected", [](Tof& t) { return t.SetFrameRate(-1); }, false},
        {"low cutoff", [](Tof& t) { return t.SetLowSignalCutoff(20); }, true},
        {"far cutoff", [](Tof& t) { return t.SetFarSignalCutoff(0.1f); }, true},
        {"edge cutoff", [](Tof& t) { return t.SetEdgeSignalCutoff(0); }, true},
        {"impulse cutoff", [](Tof& t) { return t.SetImpulseSignalCutoff(20); }, true},
        {"attribute", [](Tof& t) { return t.SetAttribute(0, 100, 2500, 60, 0, 0); }, true},
        {"stop", [](Tof& t) { return t.Stop(); }, true},
        {"run", [](Tof& t) { return t.Run(1); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares success with expectation, so a rejected row may return any nonzero result.
        EXPECT_EQ(row.call(tof) == 0, row.accepted);
    }
    EXPECT_EQ(Status(tof), 0);
    // Starting at 5 shows that the status carries the camera's frame number and not a count of
    // frames received, which would be 1 here.
    EmitSimFrame(server, 5);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 5; }));
    FrameDepth depth;
    FrameIr ir;
    FrameHumans humans;
    ASSERT_EQ(tof.ReadFrame(depth, ir), 0);
    ASSERT_EQ(tof.ReadFrame(humans), 0);
    const SimFrame expected = ExpectedFrame(server, 5, true);
    EXPECT_EQ(depth.width, 320);
    EXPECT_EQ(depth.height, 240);
    EXPECT_EQ(ir.sampleCount, 76800);
    // The length comes from the expected plane, 320 x 240 = 76800 samples; the received buffer
    // must hold at least that many, and anything beyond them is not compared.
    EXPECT_TRUE(std::equal(expected.depth.begin(), expected.depth.end(), depth.data.begin()));
    EXPECT_TRUE(std::equal(expected.ir.begin(), expected.ir.end(), ir.data.begin()));
    // Must stop the test on a mismatch, because the loop below indexes the expected people by the
    // received count.
    ASSERT_EQ(humans.count, static_cast<int>(expected.header.humanCount));
    for (int p = 0; p < humans.count; ++p) {
        // Compares the raw bytes of the records, so the values must arrive bit for bit, without
        // rounding or conversion on the way.
        EXPECT_EQ(std::memcmp(&humans.humans[static_cast<std::size_t>(p)],
                              &expected.humans[static_cast<std::size_t>(p)], sizeof(HumanRecord)),
                  0);
    }
    EXPECT_EQ(humans.zMin, expected.header.zMin);
    EXPECT_EQ(humans.zMax, expected.header.zMax);
    EXPECT_GT(depth.timeStamp.year, 2000);
    EXPECT_EQ(tof.Close(), 0);
    // Close forgets the frame number, and a deliberate close is not reported as a lost connection:
    // the status is 0, neither 5 nor -1.
    EXPECT_EQ(Status(tof), 0);
}

TEST(LiveTof, RunModeZeroSendsNoPeopleAndVgaIsSupported) {
    SimServer server;
    ASSERT_TRUE(StartManualServer(server));
    Tof tof;
    tof.info.address = Address(server);
    ASSERT_EQ(tof.Open(tof.info), 0);
    // Mode 0 is 640 x 480, which is 307200 samples, the most a frame can hold; the frame fills the
    // buffers to MaxFrameSamples.
    ASSERT_EQ(tof.SetCameraPixel(0), 0);
    ASSERT_EQ(tof.Run(0), 0);
    EmitSimFrame(server, 2);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 2; }));
    FrameDepth depth;
    FrameIr ir;
    FrameHumans humans;
    ASSERT_EQ(tof.ReadFrame(depth, ir), 0);
    ASSERT_EQ(tof.ReadFrame(humans), 0);
    EXPECT_EQ(depth.width, 640);
    EXPECT_EQ(depth.height, 480);
    EXPECT_EQ(depth.sampleCount, MaxFrameSamples);
    // The read succeeds for a frame without people and hands out an empty list, so zero people is
    // not an error.
    EXPECT_EQ(humans.count, 0);
    EXPECT_TRUE(humans.humans.empty());
    const SimFrame expected = ExpectedFrame(server, 2, false, 640, 480);
    EXPECT_TRUE(std::equal(expected.depth.begin(), expected.depth.end(), depth.data.begin()));
}

TEST(LiveTof, StoppedCameraSendsNothingNew) {
    SimServer server;
    ASSERT_TRUE(StartManualServer(server));
    Tof tof;
    tof.info.address = Address(server);
    ASSERT_EQ(tof.Open(tof.info), 0);
    EmitSimFrame(server, 1); // not running yet: dropped
    ASSERT_EQ(tof.Run(1), 0);
    EmitSimFrame(server, 2);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 2; }));
    // Frame 1 may still go out after the run (the emit is queued), and the server counts a
    // frame only after its send returns: count from when it has counted frame 2.
    ASSERT_TRUE(WaitFor([&] { return SimConnectionStates(server).at(0).lastFrameNumber == 2; }));
    // Taken as a baseline because the count may be 1 or 2 here, depending on whether frame 1 still
    // went out.
    const std::uint64_t sent = SimConnectionStates(server).at(0).framesSent;
    // The 0 means the camera has answered, so frame 3 is emitted to a camera that has already
    // stopped.
    ASSERT_EQ(tof.Stop(), 0);
    EmitSimFrame(server, 3);
    // There is no event to wait for when nothing should happen, so a frame sent wrongly gets 50 ms
    // to show up before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Status(tof), 2);
    EXPECT_EQ(SimConnectionStates(server).at(0).framesSent, sent);
}

TEST(LiveTof, OpenFailsFastWhenRefusedAndOnBadAddresses) {
    // A port with no listener on loopback refuses the connection at once, which gives a failure
    // without a timeout.
    const int port = FreePort();
    struct Row {
        const char* name;
        std::string address;
    };
    const Row rows[] = {{"refused", "127.0.0.1:" + std::to_string(port)},
                        {"empty", ""},
                        {"bad port", "127.0.0.1:99999"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tof tof;
        tof.info.address = row.address;
        const auto start = Clock::now();
        EXPECT_NE(tof.Open(tof.info), 0);
        // 400 ms is below OpenTimeoutMs (500), so passing means that Open returned on the failure
        // itself and did not sit out its wait.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
        // Still 0 and not -1: a connection that never came about can't be lost.
        EXPECT_EQ(Status(tof), 0);
        EXPECT_NE(tof.SetFrameRate(0), 0);
        std::string a, b, c;
        EXPECT_NE(tof.GetVersion(a, b, c), 0);
        // The results are ignored since there is no camera to answer. The calls are made to show
        // that they return and leave the status at 0.
        tof.Stop();
        tof.Run(1);
        EXPECT_EQ(Status(tof), 0);
        const auto closing = Clock::now();
        tof.Close();
        // Well under ReconnectIntervalMs (1000), so Close may not sit out the pause before the
        // next connection attempt.
        EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(400));
    }
}

TEST(LiveTof, OpenGivesUpOnAnUnreachableCameraWithinHalfASecond) {
    // A TEST-NET address (RFC 5737): either unroutable (an immediate failure) or silent.
    Tof tof;
    tof.info.address = "192.0.2.1";
    const auto start = Clock::now();
    EXPECT_NE(tof.Open(tof.info), 0);
    const auto took = Clock::now() - start;
    // OpenTimeoutMs is 500; the other 300 ms are slack for a busy machine. The silent case is the
    // one that uses up the wait.
    EXPECT_LT(took, std::chrono::milliseconds(800));
    EXPECT_EQ(Status(tof), 0);
    const auto closing = Clock::now();
    EXPECT_EQ(tof.Close(), 0);
    // Close has to be quick here too, even if a connection attempt is still pending.
    EXPECT_LT(Clock::now() - closing, std::chrono::milliseconds(400));
}

TEST(LiveTof, LostConnectionReportsMinusOneUntilClosed) {
    SimServer server;
    ASSERT_TRUE(StartManualServer(server));
    Tof tof;
    tof.info.address = Address(server);
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.Run(1), 0);
    EmitSimFrame(server, 9);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 9; }));
    // Cuts the connections but leaves the server listening, which the second Open below relies on.
    DropSimConnections(server);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == -1; }));
    TimeStamp stamp;
    long number = 0;
    // Called directly because Status drops the return value: a lost connection shows in the result
    // as well as in the number.
    EXPECT_EQ(tof.GetFrameStatus(number, stamp), -1);
    EXPECT_NE(tof.SetFrameRate(0), 0);
    EXPECT_EQ(tof.Close(), 0);
    EXPECT_EQ(Status(tof), 0);
    // Reopened, it starts again from "no frame yet".
    ASSERT_EQ(tof.Open(tof.info), 0);
    EXPECT_EQ(Status(tof), 0);
    ASSERT_EQ(tof.Run(1), 0);
    // A frame emitted to a connection that isn't streaming is dropped, so this wait must come
    // before the emit.
    ASSERT_TRUE(Streaming(server));
    EmitSimFrame(server, 1);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 1; }));
}

TEST(LiveTof, UnreachableCameraIsPickedUpInTheBackground) {
    const int port = FreePort();
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(port);
    ASSERT_NE(tof.Open(tof.info), 0);
    // Both calls fail for want of a connection, but the run state is remembered and the last call
    // wins: the camera gets Run(1) once it is reached.
    tof.Stop();
    tof.Run(1);
    EXPECT_EQ(Status(tof), 0);
    SimServer server;
    ASSERT_TRUE(StartManualServer(server, port));
    // The link retries about once a second and sends the remembered run state.
    ASSERT_TRUE(Streaming(server));
    // Attempts made before the server listened never reached it, so exactly one connection shows
    // that the link doesn't open a second beside a working one.
    EXPECT_EQ(SimConnectionsAccepted(server), 1u);
    EmitSimFrame(server, 4);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 4; }));
    FrameDepth depth;
    FrameIr ir;
    EXPECT_EQ(tof.ReadFrame(depth, ir), 0);
    EXPECT_EQ(depth.width, 320);
}

TEST(LiveTof, SettingsAreRepeatedAfterAReconnect) {
    const int port = FreePort();
    SimServer server;
    ASSERT_TRUE(StartManualServer(server, port));
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.SetCameraPixel(0), 0);
    // The rejected 11 comes before the accepted 4 so that the check of the command record at the
    // end can tell whether a refused value was remembered.
    ASSERT_NE(tof.SetFrameRate(11), 0);
    ASSERT_EQ(tof.SetFrameRate(4), 0);
    ASSERT_EQ(tof.Run(1), 0);
    // Frees the port, so that the Open below fails and the second server can take the same
    // address.
    StopSimServer(server);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == -1; }));
    // The settings belong to the camera object and survive Close, so the reopened link has them to
    // send although no setter is called again.
    tof.Close();
    ASSERT_NE(tof.Open(tof.info), 0);
    SimServer again;
    ASSERT_TRUE(StartManualServer(again, port));
    ASSERT_TRUE(Streaming(again));
    // Copied once the camera streams, so the checks also need the settings to have arrived no
    // later than the run.
    const SimConnectionState state = SimConnectionStates(again).at(0);
    EXPECT_EQ(state.camera.width, 640);
    EXPECT_EQ(state.frameRate, 4);
    EXPECT_EQ(state.runMode, 1);
    // The final frame rate would read 4 even if 11 had been sent first, so the commands themselves
    // are searched.
    for (const SimCommandRecord& command : state.commands) {
        EXPECT_FALSE(command.code == CommandCode::SetFrameRate && command.value == 11);
    }
}

TEST(LiveTof, CameraThatStopsAnsweringCountsAsLost) {
    // A camera that greets and then never answers a command.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname below writes the chosen port
    // back into this struct for the address string.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Accepts one connection. If the link connects again, it gets no greeting, so the camera stays
    // lost for the status check below.
    std::thread camera([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const std::string hello = EncodeHello();
        const std::span<const std::uint8_t> part(
            reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
        SendMessage(fd, MessageType::Hello, {&part, 1});
        char sink[256];
        // Reads and discards commands until the link closes its end, which makes recv return 0 and
        // lets the thread finish.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    });
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ASSERT_EQ(tof.Open(tof.info), 0);
    const auto start = Clock::now();
    // The result is NoAnswer rather than NotConnected because the connection still stood when the
    // command was sent. The wait is ReplyTimeoutMs (500), within the 900 ms checked next.
    EXPECT_EQ(tof.SetFrameRate(0), NoAnswer);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(WaitFor([&] { return Status(tof) == -1; }));
    // Must come before the join: the camera thread leaves its recv loop only when the connection
    // ends.
    tof.Close();
    camera.join();
    ::close(listener);
}

TEST(LiveTof, RepliesNobodyAskedForAreDroppedWithOneLine) {
    // A camera that greets, floods replies with request ids never used, sends frame 7, then
    // answers commands.
    constexpr std::uint32_t FloodCount = 20000;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    auto send = [](int fd, MessageType type, const std::string& payload) {
        const std::span<const std::uint8_t> part(
            reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        return SendMessage(fd, type, {&part, 1});
    };
    // Captures the listener and the send helper by reference, so the thread has to be joined
    // before this scope ends.
    std::thread camera([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        send(fd, MessageType::Hello, EncodeHello());
        for (std::uint32_t i = 0; i < FloodCount; ++i) {
            ReplyMessage unsolicited;
            // Ids run from 1000000 to 1019999, far above those of the few commands this test
            // sends, so none can match a waiting command by chance.
            unsolicited.requestId = 1000000 + i;
            send(fd, MessageType::Reply, EncodeReply(unsolicited));
        }
        FrameHeader header;
        header.number = 7;
        header.width = 320;
        header.height = 240;
        // Sized from the header's width and height, which must therefore be set first. The body
        // stays zero, as the test looks at the frame's number and not at its samples.
        std::string frame(FrameHeaderSize + FrameBodySize(header), '\0');
        EncodeFrameHeader(header,
                          std::span<std::uint8_t, FrameHeaderSize>(
                              reinterpret_cast<std::uint8_t*>(frame.data()), FrameHeaderSize));
        send(fd, MessageType::Frame, frame);
        std::uint8_t head[MessageHeadSize];
        std::uint8_t payload[CommandSize];
        // Each message is read as a head and a payload of the fixed command size, without looking
        // at its type, which works while the link sends nothing but commands. A failed read, as
        // after Close, ends the loop.
        while (ReceiveAll(fd, head, sizeof head) && ReceiveAll(fd, payload, sizeof payload)) {
            const std::optional<CommandMessage> command = DecodeCommand(payload);
            // Commands with request id 0 are read but get no reply; the others are answered with
            // their own id, by which the link finds the waiting caller.
            if (command && command->requestId != 0) {
                ReplyMessage answer;
                answer.requestId = command->requestId;
                send(fd, MessageType::Reply, EncodeReply(answer));
            }
        }
        ::close(fd);
    });
    // Capturing starts before the link exists and ends after Close, so the comparison at the end
    // sees what the link printed over its whole life.
    CaptureStdout();
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ASSERT_EQ(tof.Open(tof.info), 0);
    // The frame after the flood arrives: the link read the whole flood and stayed up.
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 7; }, std::chrono::milliseconds(30000)));
    // A real answer still finds its command after 20000 stray ones.
    EXPECT_EQ(tof.SetIrGain(8), 0);
    EXPECT_EQ(Status(tof), 7);
    tof.Close();
    camera.join();
    ::close(listener);
    const std::string output = GetCapturedStdout();
    // Compared as a whole with the output, so a second line, or one line per reply, would fail the
    // test.
    const std::string line = "\nERROR: camera " + tof.info.address +
                             " sends replies to nothing it was asked; they are dropped\n";
    EXPECT_EQ(output, line);
}

TEST(LiveTof, RecordsReceivedFramesIntoACaptureFile) {
    TempDir folder;
    SimServer server;
    ASSERT_TRUE(StartManualServer(server));
    Tof tof;
    tof.info.address = Address(server);
    ASSERT_EQ(tof.Open(tof.info), 0);
    EXPECT_NE(tof.Capture(true), 0); // no file yet
    ASSERT_EQ(tof.Run(1), 0);
    // The folder ends in a slash because folder and file name are joined without a separator. None
    // of its three levels exist yet; CreateCaptureFile has to make them.
    const CaptureInfo capture{folder / "made/on/demand/", "rec.bin"};
    ASSERT_EQ(tof.CreateCaptureFile(capture), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(capture.folder + capture.fileName));
    EmitSimFrame(server, 1); // before Capture(true): not recorded
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 1; }));
    ASSERT_EQ(tof.Capture(true), 0);
    // Waiting for each number before the next emit makes sure that all four frames have arrived
    // before Capture(false) ends the recording.
    for (std::uint32_t number = 2; number <= 5; ++number) {
        EmitSimFrame(server, number);
        ASSERT_TRUE(WaitFor([&] { return Status(tof) == number; }));
    }
    ASSERT_EQ(tof.Capture(false), 0);
    // Received but not recorded: the file must still hold the four frames 2 to 5.
    EmitSimFrame(server, 6);
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 6; }));
    CaptureReader reader;
    ASSERT_TRUE(OpenCaptureReader(reader, capture.folder + capture.fileName, nullptr));
    ASSERT_EQ(reader.frames.size(), 4u);
    // The reader fills these through bare pointers, so they are sized for the largest possible
    // frame and number of people.
    std::vector<std::uint16_t> depth(MaxFrameSamples), ir(MaxFrameSamples);
    std::vector<HumanRecord> humans(MaxHumans);
    for (std::uint32_t number = 2; number <= 5; ++number) {
        SCOPED_TRACE(number);
        FrameHeader header;
        // The file index starts at 0 with the first recorded frame, so frame 2 is at index 0 and
        // frame 5 at index 3.
        ASSERT_TRUE(
            ReadCaptureFrame(reader, number - 2, header, depth.data(), ir.data(), humans.data()));
        EXPECT_EQ(header.number, number);
        const SimFrame expected = ExpectedFrame(server, number, true);
        EXPECT_EQ(header.humanCount, expected.header.humanCount);
        EXPECT_TRUE(std::equal(expected.depth.begin(), expected.depth.end(), depth.begin()));
        EXPECT_TRUE(std::equal(expected.ir.begin(), expected.ir.end(), ir.begin()));
    }
    // rec.bin is a regular file by now, so it can't serve as a folder and the creation must fail.
    const CaptureInfo blocked{folder / "made/on/demand/rec.bin/", "inside.bin"};
    EXPECT_NE(tof.CreateCaptureFile(blocked), 0);
    // The recording is not replaced by a new one of the same name.
    EXPECT_NE(tof.CreateCaptureFile(capture), 0);
    CaptureReader again;
    ASSERT_TRUE(OpenCaptureReader(again, capture.folder + capture.fileName, nullptr));
    EXPECT_EQ(again.frames.size(), 4u);
}

TEST(LiveTof, CloseEndsARecording) {
    TempDir folder;
    SimServer server;
    ASSERT_TRUE(StartManualServer(server));
    Tof tof;
    tof.info.address = Address(server);
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.Run(0), 0);
    ASSERT_EQ(tof.CreateCaptureFile({folder / "", "closed.bin"}), 0);
    ASSERT_EQ(tof.Capture(true), 0);
    EmitSimFrame(server, 1);
    // Without this wait Close could come before the frame, and the recording would be empty.
    ASSERT_TRUE(WaitFor([&] { return Status(tof) == 1; }));
    ASSERT_EQ(tof.Close(), 0);
    // Close has already ended the recording, so there is nothing left to stop.
    EXPECT_NE(tof.Capture(false), 0);
    CaptureReader reader;
    // The file must be complete and readable as soon as Close returns, without a Capture(false)
    // before it.
    ASSERT_TRUE(OpenCaptureReader(reader, folder / "closed.bin", nullptr));
    EXPECT_EQ(reader.frames.size(), 1u);
}
