// Tests of the simulator as a camera on the network, and of the depthwatch-sim program.
#include "camera/tof.h"
#include "sensors/capture_file.h"
#include "sensors/sim/sim_server.h"
#include "sensors/test_support.h"
#include "sensors/tof_replay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Tests the camera server over real TCP connections, some with a SimServer inside the test process
// and some by running the simulator program. The in-process tests listen on port 0 and read the
// chosen port back; those that need exact frames use manual mode, where EmitSimFrame names a frame
// and WaitFor polls Status until the client has it. The recording tests run the program to its end
// and read back its captures and truth lines. The serving tests fork a child, take the address
// from its output, connect, and end it with SIGTERM. Status is expected to be 0 before the first
// frame and -1 once the connection is lost.
long Status(Tof& tof) {
    long number = 0;
    TimeStamp stamp;
    tof.GetFrameStatus(number, stamp);
    return number;
}

std::string SimProgram() { return DW_SIM_PROGRAM; }

// Runs the simulator program and returns its exit status and standard output.
int RunSim(const std::string& arguments, std::string& output) {
    // popen reads standard output alone, so standard error is merged into it; the tests look for
    // error messages there.
    const std::string command = SimProgram() + " " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    output.clear();
    char buffer[4096];
    std::size_t got;
    // Reading to the end before pclose keeps the program from blocking on a full pipe.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // A program ended by a signal gives -1, so a crash cannot pass for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(SimServer, PacesFramesAtTheRequestedRate) {
    SimServer server;
    SimServerOptions options;
    options.port = 0;
    ASSERT_TRUE(StartSimServer(server, QuietScene(1, 1), options, nullptr));
    struct Row {
        const char* name;
        int frameRate;
        int perSecond;
    };
    // The second value is the setting, the third the rate it stands for: setting 2 means 10 per
    // second.
    const Row rows[] = {{"4 per second", 4, 4}, {"10 per second", 2, 10}};
    // Both rows use the same server, so in the second row the numbers have already advanced before
    // the client connects.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tof tof;
        tof.info.address = "127.0.0.1:" + std::to_string(server.port);
        ASSERT_EQ(tof.Open(tof.info), 0);
        ASSERT_EQ(tof.SetFrameRate(row.frameRate), 0);
        ASSERT_EQ(tof.Run(1), 0);
        // Without a first frame the count would start from 0 and not from the server's current
        // number.
        ASSERT_TRUE(WaitFor([&] { return Status(tof) > 0; }));
        const long first = Status(tof);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // The time is measured because the sleep may last longer than asked.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long last = Status(tof);
        // Frame numbers count frames at this rate since the simulator started.
        EXPECT_NEAR(static_cast<double>(last - first), seconds * row.perSecond, 3.5);
        // The number itself must fit the server's clock: 2 s after the start at 10 per second it
        // is about 20. The margin of 3.5 covers counting from 1 and the delay of delivery.
        const double sinceStart = static_cast<double>(SteadyMicros() - server.startMicros) / 1e6;
        EXPECT_NEAR(static_cast<double>(last), sinceStart * row.perSecond, 3.5);
        tof.Close();
    }
}

TEST(SimServer, ServesSeveralConnectionsWithTheirOwnSettings) {
    SimServer server;
    SimServerOptions options;
    options.port = 0;
    options.manualFrames = true;
    ASSERT_TRUE(StartSimServer(server, QuietScene(2, 1), options, nullptr));
    Tof small, large, idle;
    for (Tof* tof : {&small, &large, &idle}) {
        tof->info.address = "127.0.0.1:" + std::to_string(server.port);
        ASSERT_EQ(tof->Open(tof->info), 0);
    }
    // Sent before Run, so the first frame is already 640 wide; the other clients keep the default
    // size.
    ASSERT_EQ(large.SetCameraPixel(0), 0);
    ASSERT_EQ(small.Run(1), 0);
    // Run mode 0 streams too, so the frame below must reach both clients.
    ASSERT_EQ(large.Run(0), 0);
    // The number is queued for the idle connection as well, which drops it because it was never
    // told to run.
    EmitSimFrame(server, 3);
    ASSERT_TRUE(WaitFor([&] { return Status(small) == 3 && Status(large) == 3; }));
    // A frame that should not come cannot be waited for, so a wrongly sent one gets 30 ms to
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(Status(idle), 0);
    FrameDepth depth;
    FrameIr ir;
    ASSERT_EQ(large.ReadFrame(depth, ir), 0);
    EXPECT_EQ(depth.width, 640);
    ASSERT_EQ(small.ReadFrame(depth, ir), 0);
    EXPECT_EQ(depth.width, 320);
    // The idle client counts as accepted although it does not stream.
    EXPECT_EQ(SimConnectionsAccepted(server), 3u);
    const std::vector<SimConnectionState> states = SimConnectionStates(server);
    ASSERT_EQ(states.size(), 3u);
    int streaming = 0;
    for (const SimConnectionState& state : states) {
        streaming += state.streaming ? 1 : 0;
    }
    EXPECT_EQ(streaming, 2);
}

TEST(SimServer, TruthFollowsTheFramesSent) {
    TempDir folder;
    SimServer server;
    SimServerOptions options;
    options.port = 0;
    options.manualFrames = true;
    options.truthPath = folder / "truth.csv";
    SceneOptions scene = QuietScene(0);
    // One person walks from y 3000 to y 6000 at 1000 per second. At the default 30 frames per
    // second, frames 1, 31 and 61 show 0, 1 and 2 s, hence y 3000, 4000 and 5000 below.
    scene.walks.push_back({0, 3000, 0, 6000, 1000});
    ASSERT_TRUE(StartSimServer(server, scene, options, nullptr));
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(server.port);
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.Run(1), 0);
    for (std::uint32_t number : {1u, 31u, 61u}) {
        EmitSimFrame(server, number);
        // Status shows the latest frame alone, so each one is awaited before the next is
        // requested.
        ASSERT_TRUE(WaitFor([&] { return Status(tof) == number; }));
    }
    tof.Close();
    // The truth lines are written after the frame is sent, so the client can have the frame first.
    // Stopping joins the serving thread and closes the file before it is read.
    StopSimServer(server);
    std::ifstream in(options.truthPath);
    std::string header, one, two, three, extra;
    std::getline(in, header);
    std::getline(in, one);
    std::getline(in, two);
    std::getline(in, three);
    EXPECT_EQ(header, "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction");
    EXPECT_EQ(one, "1,0,0,1,1,0.0,3000.0,1750.0,735.0,90.0");
    EXPECT_EQ(two, "31,1000,0,1,1,0.0,4000.0,1750.0,735.0,90.0");
    EXPECT_EQ(three, "61,2000,0,1,1,0.0,5000.0,1750.0,735.0,90.0");
    // Three frames with one person make three lines and no more.
    EXPECT_FALSE(std::getline(in, extra));
}

// Without people records a connection in run mode 1 gets depth and infrared only, while the
// truth still lists everyone.
TEST(SimServer, NoPeopleRecordsSendsDepthOnly) {
    struct Row {
        const char* name;
        bool peopleRecords;
        int expectedPeople;
    };
    // Both rows ask for run mode 1, so the server's option is the one difference between them.
    const Row rows[] = {{"with people records", true, 2}, {"without people records", false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        SimServer server;
        SimServerOptions options;
        options.port = 0;
        options.manualFrames = true;
        options.peopleRecords = row.peopleRecords;
        options.truthPath = folder / "truth.csv";
        SceneOptions scene = QuietScene(0);
        // Two walkers side by side, 500 to each side of the middle, so that both are in view in
        // the first frame.
        scene.walks.push_back({-500, 3000, -500, 6000, 1000});
        scene.walks.push_back({500, 3000, 500, 6000, 1000});
        ASSERT_TRUE(StartSimServer(server, scene, options, nullptr));
        Tof tof;
        tof.info.address = "127.0.0.1:" + std::to_string(server.port);
        ASSERT_EQ(tof.Open(tof.info), 0);
        ASSERT_EQ(tof.Run(1), 0);
        EmitSimFrame(server, 1);
        ASSERT_TRUE(WaitFor([&] { return Status(tof) == 1; }));
        FrameDepth depth;
        FrameIr ir;
        FrameHumans humans;
        ASSERT_EQ(tof.ReadFrame(depth, ir), 0);
        ASSERT_EQ(tof.ReadFrame(humans), 0);
        EXPECT_EQ(humans.count, row.expectedPeople);
        EXPECT_EQ(depth.width, 320);
        tof.Close();
        // Joins the serving thread, which may still be writing the truth lines of the frame just
        // received.
        StopSimServer(server);
        std::ifstream in(options.truthPath);
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        // The header and one line for each of the two people, the same in both rows.
        EXPECT_EQ(lines, 1 + 2);
    }
}

TEST(SimProgram, RecordWithoutPeopleRecordsKeepsTheTruth) {
    TempDir folder;
    std::string output;
    const std::string file = folder / "depth.bin";
    // The / binds tighter than the +, so the folder and the name are joined to a path before it is
    // added to the command.
    ASSERT_EQ(RunSim("record " + file + " --frames 5 --people 2 --no-people-records --truth " +
                         folder / "truth.csv",
                     output),
              0)
        << output;
    CaptureReader reader;
    ASSERT_TRUE(OpenCaptureReader(reader, file, nullptr));
    ASSERT_EQ(reader.frames.size(), 5u);
    for (std::size_t k = 0; k < reader.frames.size(); ++k) {
        FrameHeader header;
        ASSERT_TRUE(ReadCaptureFrameHeader(reader, k, header));
        EXPECT_EQ(header.humanCount, 0u) << "frame " << k;
    }
    std::ifstream truth(folder / "truth.csv");
    int lines = 0;
    for (std::string line; std::getline(truth, line);) {
        ++lines;
    }
    // One header and two people in each of 5 frames, 11 lines in all, though the capture holds no
    // people.
    EXPECT_EQ(lines, 1 + 5 * 2);
}

TEST(SimProgram, RecordWritesAPlayableCaptureAndTruth) {
    TempDir folder;
    std::string output;
    const std::string file = folder / "rec.bin";
    ASSERT_EQ(RunSim("record " + file + " --frames 12 --people 2 --seed 5 --truth " + folder / "" +
                         "truth.csv",
                     output),
              0)
        << output;
    CaptureReader reader;
    ASSERT_TRUE(OpenCaptureReader(reader, file, nullptr));
    EXPECT_EQ(reader.width, 320u);
    ASSERT_EQ(reader.frames.size(), 12u);
    // Index 11 is the twelfth frame, 11 periods after the first: 11000000 / 30 gives 366666
    // microseconds, cut to a whole number.
    EXPECT_EQ(reader.frames[11].timeMicros, 11u * 1000000 / 30);
    FrameHeader header;
    ASSERT_TRUE(ReadCaptureFrameHeader(reader, 0, header));
    // Frame numbers start at 1, while the reader's index starts at 0.
    EXPECT_EQ(header.number, 1u);
    // A fixed date is expected, not the present one; stamps from the wall clock would also break
    // the byte comparison below.
    EXPECT_EQ(header.timeStamp.year, 2024);
    EXPECT_EQ(header.timeStamp.hour, 12);
    std::ifstream truth(folder / "truth.csv");
    int lines = 0;
    for (std::string line; std::getline(truth, line);) {
        ++lines;
    }
    EXPECT_EQ(lines, 1 + 12 * 2);
    // The same options write the same bytes.
    ASSERT_EQ(RunSim("record " + folder / "again.bin --frames 12 --people 2 --seed 5", output), 0);
    // The second run wrote no truth file, so the comparison also shows that asking for one leaves
    // the capture unchanged.
    std::ifstream a(file, std::ios::binary), b(folder / "again.bin", std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string bytesA((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string bytesB((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytesA, bytesB);
}

// Splits one CSV line into its fields.
static std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        // Without a further comma the length is npos - start, which substr cuts to the rest of the
        // line. Empty fields are kept: "1,,2" gives three.
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

TEST(SimProgram, RecordsTwoCamerasOfOneRoom) {
    // Two cameras looking straight down 1 m apart, their views overlapping; two people walk
    // past both, so each camera sees them only part of the time. Two frames a second.
    TempDir folder;
    std::string output;
    // --frame-rate takes the setting, and 5 stands for 2 per second, so 60 frames cover 30 s. With
    // --people 0 the two walks are the people to be seen.
    ASSERT_EQ(RunSim("record " + folder / "one.bin " + folder / "two.bin" +
                         " --frames 60 --frame-rate 5 --people 0 --noise 0"
                         " --walk=0,1000,0,5500,1000 --walk=-300,5500,-300,1000,900"
                         " --LocationY 2500 --AngleX 0 --camera 0,3500,2500,0,0,0,180 --truth " +
                         folder / "truth.csv",
                     output),
              0)
        << output;
    CaptureReader readers[2];
    ASSERT_TRUE(OpenCaptureReader(readers[0], folder / "one.bin", nullptr));
    ASSERT_TRUE(OpenCaptureReader(readers[1], folder / "two.bin", nullptr));
    std::ifstream truth(folder / "truth.csv");
    std::string header;
    ASSERT_TRUE(std::getline(truth, header));
    EXPECT_EQ(header,
              "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction,inView1,inView2");
    // Per frame and camera: the ids the truth says the camera sees.
    std::map<std::pair<std::uint32_t, int>, std::set<std::int32_t>> seen;
    int onlyOne = 0, bothCameras = 0;
    for (std::string line; std::getline(truth, line);) {
        const std::vector<std::string> f = CsvFields(line);
        // Ten common columns and one for each of the two cameras.
        ASSERT_EQ(f.size(), 12u) << line;
        const auto frame = static_cast<std::uint32_t>(std::stoul(f[0]));
        const bool one = f[10] == "1", two = f[11] == "1";
        // The common inView column must be the union of the two cameras.
        EXPECT_EQ(f[4] == "1", one || two) << line;
        if (one) {
            seen[{frame, 0}].insert(std::stoi(f[3]));
        }
        if (two) {
            seen[{frame, 1}].insert(std::stoi(f[3]));
        }
        // The comparison adds 1 when exactly one camera sees the person.
        onlyOne += one != two;
        bothCameras += one && two;
    }
    // Both cases must occur, or the comparison of ids below could pass with the two cameras mixed
    // up.
    EXPECT_GT(onlyOne, 0);
    EXPECT_GT(bothCameras, 0);
    for (int camera = 0; camera < 2; ++camera) {
        ASSERT_EQ(readers[camera].frames.size(), 60u);
        std::vector<std::uint16_t> depth(std::size_t{320} * 240), ir(std::size_t{320} * 240);
        // Room for the largest number of records a frame can hold, since the reader fills the
        // array through a bare pointer.
        std::vector<HumanRecord> humans(MaxHumans);
        for (std::uint32_t k = 0; k < 60; ++k) {
            FrameHeader h;
            ASSERT_TRUE(
                ReadCaptureFrame(readers[camera], k, h, depth.data(), ir.data(), humans.data()));
            // Both captures show the same moment.
            EXPECT_EQ(h.timeMicros, std::uint64_t{k} * 500000);
            std::set<std::int32_t> ids;
            for (std::uint32_t n = 0; n < h.humanCount; ++n) {
                ids.insert(humans[n].id);
            }
            // The truth counts frames from 1 and k from 0. Looking up a frame without anyone in
            // view creates an empty set, which must match a frame without records. The parentheses
            // keep the comma in the braces from splitting the macro's arguments.
            EXPECT_EQ(ids, (seen[{k + 1, camera}])) << "camera " << camera << " frame " << k + 1;
        }
    }
}

TEST(SimProgram, HelpAndMistakes) {
    struct Row {
        const char* name;
        const char* arguments;
        int status;
        const char* shows;
    };
    const Row rows[] = {
        {"help", "--help", 0, "Configuration values that make a sensor"},
        {"no arguments", "", 0, "Usage:"},
        {"unknown option", "serve --bogus 1", 2, "unknown option --bogus"},
        {"record without frames", "record x.bin", 2, "record needs --frames N"},
    };
    // Asking for help or giving no arguments exits with 0, a mistake with 2, and the text must say
    // what was wrong.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string output;
        EXPECT_EQ(RunSim(row.arguments, output), row.status);
        EXPECT_NE(output.find(row.shows), std::string::npos) << output;
    }
}

TEST(SimProgram, ServesUntilTerminated) {
    int fromChild[2];
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child puts its standard output on the pipe and becomes the simulator. If that fails,
    // _exit ends it without running the exit handlers copied from the test process.
    if (child == 0) {
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::close(fromChild[0]);
        const std::string program = SimProgram();
        ::execl(program.c_str(), program.c_str(), "serve", "--listen", "127.0.0.1:0", "--people",
                "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fromChild[1]);
    // The parent has closed its own write end, so if the child dies without printing, the read
    // returns 0 instead of waiting for ever.
    std::string line;
    char c;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fromChild[0]);
    // A match at position 0 means that the line starts with this text. The port was given as 0, so
    // the line is how the test learns the real one.
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    Tof tof;
    tof.info.address = line.substr(std::string("listening on ").size());
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.Run(1), 0);
    EXPECT_TRUE(WaitFor([&] { return Status(tof) > 0; }));
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An unhandled SIGTERM would make WIFEXITED false, so this shows that the program catches the
    // signal and exits by itself with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With the server gone, the client must report the lost connection.
    EXPECT_TRUE(WaitFor([&] { return Status(tof) == -1; }));
}

TEST(SimProgram, ServesTwoCamerasOfOneRoom) {
    int fromChild[2];
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::close(fromChild[0]);
        const std::string program = SimProgram();
        ::execl(program.c_str(), program.c_str(), "serve", "--listen", "127.0.0.1:0", "--listen",
                "127.0.0.1:0", "--camera", "0,7900,2500,60,0,0,180", "--people", "2",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fromChild[1]);
    // One line is expected per --listen, in any case before a client can connect, as both ports
    // are chosen by the system.
    std::vector<std::string> lines(2);
    for (std::string& line : lines) {
        char c;
        // Reading byte by byte stops right at the newline and leaves the second line in the pipe
        // for the next turn.
        while (::read(fromChild[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
    }
    ::close(fromChild[0]);
    Tof cameras[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lines[i].rfind("listening on 127.0.0.1:", 0), 0u) << lines[i];
        cameras[i].info.address = lines[i].substr(std::string("listening on ").size());
    }
    // Two servers in one process must have been given different ports.
    EXPECT_NE(cameras[0].info.address, cameras[1].info.address);
    // Both cameras are started before either is waited for, so they have to stream at the same
    // time.
    for (Tof& tof : cameras) {
        ASSERT_EQ(tof.Open(tof.info), 0);
        ASSERT_EQ(tof.Run(1), 0);
    }
    for (Tof& tof : cameras) {
        EXPECT_TRUE(WaitFor([&] { return Status(tof) > 0; }));
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // One signal must end both servers and still give a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
