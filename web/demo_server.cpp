// Test-only server: the real web server with a loop that plays the main thread's part,
// streaming generated JPEG pictures and echoing every parked request and WebSocket message.
#include "web/client_table.h"
#include "web/deferred_replies.h"
#include "web/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <turbojpeg.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// Filled from name and value pairs by ParseOptions. The frame rate and both picture sides must be
// above zero, since the rate is divided by and the sides size the pixel buffer.
struct DemoOptions {
    // The port in use is the one main prints once the server thread reports it.
    int port = 0;
    std::string webRoot = ".";
    std::string workFolder = ".";
    double framesPerSecond = 20;
    int streams = 4; // picture paths "/tof%d_ir.mjpeg" and "/tof%d_ir.jpeg", 1 to streams
    int width = 320;
    int height = 240;
    int workPictures = 0; // pictures encoded every cycle whether or not anybody waits
    double seconds = 0;   // 0: until SIGTERM or SIGINT
    int stallTimeoutMs = DefaultStallTimeoutMs;
    bool viaFiles = false; // hand pictures over through "tmp.jpg", as the frame pipeline does
};

// What the loop below answers: its pictures and streams, and the echoed text paths.
static RouteTable DemoRoutes() {
    RouteTable routes;
    routes.rules = {
        {PathMatch::Prefix, PublicPrefix, Route::PublicFile},
        {PathMatch::Suffix, ".jpeg", Route::Picture},
        {PathMatch::Suffix, ".mjpeg", Route::Stream},
        {PathMatch::Prefix, "/shutdown", Route::Shutdown},
        {PathMatch::Prefix, "/json", Route::Json},
        {PathMatch::Prefix, "/config", Route::Config},
    };
    // "/json/config" starts with "/json" and not with "/config", so it takes the Json route and
    // needs an entry of its own here. Plain "/json" stays open.
    routes.protectedPrefixes = {"/config", "/json/config", "/shutdown"};
    return routes;
}

static std::atomic<bool> stopRequested{false};

// A signal handler may do very little, so it only sets the atomic flag. The loops in main look at
// it once per pass and end in the normal way.
static void RequestStop(int) { stopRequested.store(true); }

// Reads arguments two at a time and refuses an unknown name. Options read before a refusal stay
// changed, so the caller must not use them after false.
static bool ParseOptions(int argc, char** argv, DemoOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") {
            options.port = std::atoi(value);
        } else if (name == "--root") {
            options.webRoot = value;
        } else if (name == "--work") {
            options.workFolder = value;
        } else if (name == "--fps") {
            options.framesPerSecond = std::atof(value);
        } else if (name == "--streams") {
            options.streams = std::atoi(value);
        } else if (name == "--size") {
            // "640x480" sets both sides, while "640" alone sets the width and keeps the default
            // height.
            std::sscanf(value, "%dx%d", &options.width, &options.height);
        } else if (name == "--work-pictures") {
            options.workPictures = std::atoi(value);
        } else if (name == "--seconds") {
            options.seconds = std::atof(value);
        } else if (name == "--stall-ms") {
            options.stallTimeoutMs = std::atoi(value);
        } else if (name == "--via-files") {
            options.viaFiles = std::atoi(value) != 0;
        } else {
            return false;
        }
    }
    // The program name plus whole pairs make an odd count. With "--port 80 --root" the count is 4:
    // the loop leaves the lone name unread, and this test refuses it. Text that is no number reads
    // as 0, so "--fps abc" fails here too.
    return argc % 2 == 1 && options.framesPerSecond > 0 && options.width > 0 && options.height > 0;
}

// A moving picture that differs per stream: a diagonal gradient, a bar at the frame count.
static std::string EncodePicture(tjhandle encoder, const DemoOptions& options, int stream,
                                 int frame) {
    const int width = options.width;
    const int height = options.height;
    // Three bytes per pixel, 230400 for 320x240. The cast comes first so that the product is
    // computed in size_t and not in int.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    // Moves 4 pixels per frame and wraps: at width 320, frame 80 starts at the left edge again.
    const int bar = (frame * 4) % width;
    for (int y = 0; y < height; ++y) {
        unsigned char* row = pixels.data() + static_cast<std::size_t>(y) * width * 3;
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const bool onBar = static_cast<int>(x) >= bar && static_cast<int>(x) < bar + 8;
            // The mask keeps the gradient within a byte: x 300 in frame 10 gives 310, which
            // becomes 54.
            row[x * 3] =
                onBar ? 255 : static_cast<unsigned char>((static_cast<int>(x) + frame) & 0xFF);
            row[x * 3 + 1] = onBar ? 255 : static_cast<unsigned char>((y * 2) & 0xFF);
            row[x * 3 + 2] = static_cast<unsigned char>((stream * 37) & 0xFF);
        }
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null pointer and size 0 the library allocates the output itself, so it has to be
    // released with tjFree. The row pitch of 0 means rows without padding.
    if (tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                    80, 0) != 0) {
        std::printf("ERROR: tjCompress2: %s\n", tjGetErrorStr2(encoder));
        return {};
    }
    std::string bytes(reinterpret_cast<char*>(jpeg), size);
    tjFree(jpeg);
    return bytes;
}

// The stream is flushed and closed on return, so a Send call that follows reads the complete file.
// An existing file is replaced.
static void WriteBytes(const std::string& fileName, const std::string& bytes) {
    std::ofstream file(fileName, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Answers every request, even one with an empty text, so nothing stays parked on the echoed paths.
static std::optional<WebReply> EchoHandler(const WebRequest& request) {
    return TextReply(std::string(request.text));
}

// One cycle of the main thread: pictures for every waiting path, then the parked requests.
static void RunCycle(ClientTable& table, tjhandle encoder, const DemoOptions& options, int frame) {
    // All streams overwrite this one file in turn, which works only because the Send calls have
    // read it by the time they return.
    const std::string file = options.workFolder + "/tmp.jpg";
    char path[64];
    for (int stream = 1; stream <= options.streams; ++stream) {
        std::snprintf(path, sizeof path, "/tof%d_ir.mjpeg", stream);
        // One buffer serves both paths, so this question is settled before the name is
        // overwritten.
        const bool streamWaits = HasWaitingClient(table, path);
        std::snprintf(path, sizeof path, "/tof%d_ir.jpeg", stream);
        const bool pictureWaits = HasWaitingClient(table, path);
        if (!streamWaits && !pictureWaits) {
            if (stream <= options.workPictures) {
                EncodePicture(encoder, options, stream, frame); // the pipeline paints it anyway
            }
            continue;
        }
        // Encoded once for both the stream and the single-picture requests. The span below points
        // into this string, which lives until the end of the pass.
        const std::string jpeg = EncodePicture(encoder, options, stream, frame);
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
        if (options.viaFiles) {
            WriteBytes(file, jpeg);
        }
        if (pictureWaits && options.viaFiles) {
            SendJpegReply(table, path, file);
        } else if (pictureWaits) {
            SendJpegBytes(table, path, bytes);
        }
        if (streamWaits) {
            // The buffer holds the ".jpeg" name at this point, so the stream's name has to be
            // built again.
            std::snprintf(path, sizeof path, "/tof%d_ir.mjpeg", stream);
            if (options.viaFiles) {
                SendMjpegFrame(table, path, file);
            } else {
                SendMjpegBytes(table, path, bytes);
            }
        }
    }
    DeliverReplies(table, "/json", EchoHandler);
    DeliverReplies(table, "/config", EchoHandler);
    // Paths are matched exactly, so the delivery on "/json" does not cover these requests.
    DeliverReplies(table, "/json/config", EchoHandler);
}

int main(int argc, char** argv) {
    DemoOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: %s [--port N] [--root DIR] [--work DIR] [--fps F] [--streams N] "
            "[--size WxH] [--work-pictures N] [--seconds S] [--stall-ms MS] [--via-files 0|1]\n",
            argv[0]);
        return 2;
    }
    // Installed before the server starts, so that an early signal also leads to an orderly stop.
    std::signal(SIGTERM, RequestStop);
    std::signal(SIGINT, RequestStop);
    auto table = std::make_unique<ClientTable>();
    // The routes and the time-out are set before the server thread exists, so it never sees a
    // half-filled table.
    table->routes = DemoRoutes();
    table->stallTimeoutMs = options.stallTimeoutMs;
    if (!StartServerThread(*table, options.port, options.webRoot)) {
        std::printf("ERROR: the server thread did not start\n");
        return 1;
    }
    // The port reads 0 until the server has one. The stop flag is checked as well, or a signal
    // could not end this wait.
    while (ServerPort(*table) == 0 && !stopRequested.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("PORT %d\n", ServerPort(*table));
    // Output to a pipe is buffered in blocks, so without the flush a script waiting for the port
    // would not see it.
    std::fflush(stdout);

    tjhandle encoder = tjInitCompress();
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.framesPerSecond));
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    int frame = 0;
    Clock::duration busy{};
    Clock::duration longest{};
    while (!stopRequested.load()) {
        const Clock::time_point cycleStart = Clock::now();
        RunCycle(*table, encoder, options, frame);
        const Clock::duration cycle = Clock::now() - cycleStart;
        busy += cycle;
        longest = std::max(longest, cycle);
        frame += 1;
        // The deadline advances by whole periods and not from the current time, so small delays do
        // not add up. At 20 frames per second, a cycle of 10 ms is followed by about 40 ms of
        // sleep.
        next += period;
        const Clock::time_point now = Clock::now();
        // Checked after the cycle, so even a very short time limit gets one cycle.
        if (options.seconds > 0 && now - start >= std::chrono::duration<double>(options.seconds)) {
            break;
        }
        if (next > now) {
            std::this_thread::sleep_until(next);
        } else {
            // With a 50 ms period and a first cycle of 120 ms, the deadline moves from 50 to 120,
            // and the following one is 170.
            next = now; // behind: run on at once rather than catching up in a burst
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\nCYCLES %d in %.2f s: %.2f per second (target %.2f)\n", frame, elapsed,
                frame / elapsed, options.framesPerSecond);
    using Milliseconds = std::chrono::duration<double, std::milli>;
    // Busy time covers RunCycle alone, without the sleeps. The divisor is at least 1 because a
    // signal before the first cycle leaves the frame count at 0.
    std::printf("BUSY %.2f ms per cycle on average, %.2f ms at most\n",
                Milliseconds(busy).count() / std::max(1, frame), Milliseconds(longest).count());
    tjDestroy(encoder);
    // The server thread works on the table, which is freed when main returns, so the thread has to
    // be stopped first.
    StopServerThread(*table);
    return 0;
}
