// ffmpeg reads pictures from an MJPEG stream of the server, as a video client would.
#include "web/deferred_replies.h"
#include "web/http_server.h"
#include "web/web_test_support.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <vector>

// Sends one flat-coloured picture over and over as an MJPEG stream while an external ffmpeg
// process reads it, then checks the size and colour of the three pictures ffmpeg wrote. turbojpeg
// makes the source picture and decodes the results. Sending runs on its own thread because the
// test thread is busy waiting for ffmpeg. The program must be on the PATH, otherwise RunProgram
// gives -1 and the test fails.
extern char** environ;

static constexpr int Width = 160;
static constexpr int Height = 120;

static std::string EncodeFlatPicture(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    // Three bytes for each pixel without row padding: 160 * 120 * 3 = 57600.
    std::vector<unsigned char> pixels(Width * Height * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = red;
        pixels[i + 1] = green;
        pixels[i + 2] = blue;
    }
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null buffer turbojpeg allocates the output itself, so it must be released with
    // tjFree, after the bytes are copied. A pitch of 0 means tightly packed rows, and 4:4:4 keeps
    // the colour at full resolution.
    tjCompress2(encoder, pixels.data(), Width, 0, Height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90,
                0);
    std::string bytes(reinterpret_cast<char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return bytes;
}

// Decodes a JPEG file; empty when it is not one.
static std::vector<unsigned char> DecodePicture(const std::string& bytes, int& width, int& height) {
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    std::vector<unsigned char> pixels;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The header comes first because its width and height give the size of the pixel buffer. If it
    // cannot be read, the buffer stays empty.
    if (tjDecompressHeader3(decoder, data, bytes.size(), &width, &height, &subsampling,
                            &colourspace) == 0) {
        pixels.resize(static_cast<std::size_t>(width) * height * 3);
        if (tjDecompress2(decoder, data, bytes.size(), pixels.data(), width, 0, height, TJPF_RGB,
                          0) != 0) {
            pixels.clear();
        }
    }
    tjDestroy(decoder);
    return pixels;
}

// Runs a program and waits for it; -1 when it could not start or had to be stopped.
static int RunProgram(std::vector<std::string> arguments, int limitSeconds) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        // The pointers lead into the function's own copy of the arguments, which must stay
        // unchanged until the program has started.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // Searches the PATH and passes on this process's environment. The result is an error number,
    // not -1.
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // Ten polls a second: a limit of 60 gives 600 rounds of 100 ms. WNOHANG returns 0 while the
    // child still runs.
    for (int waited = 0; waited < limitSeconds * 10; ++waited) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(child, SIGKILL);
    // The killed child must still be waited for, or it would remain as a zombie.
    waitpid(child, &status, 0);
    return -1;
}

TEST(MjpegStream, FfmpegReadsPictures) {
    TempDir folder;
    TestServer server(folder.path);
    const std::string file = folder / "tmp.jpg";
    WriteFile(file, EncodeFlatPicture(200, 40, 90));
    std::atomic<bool> done{false};
    std::thread pictures([&] {
        // Nothing tells this thread when ffmpeg has connected, so it keeps sending, at most about
        // 25 pictures a second, until the program has ended.
        while (!done.load()) {
            SendMjpegFrame(*server.table, "/tof1_ir.mjpeg", file);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/tof1_ir.mjpeg";
    // ffmpeg stops by itself after three pictures and numbers them from 1, which gives out1.jpg to
    // out3.jpg.
    const int status = RunProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                   "-i", url, "-frames:v", "3", folder / "out%d.jpg"},
                                  60);
    // The thread is joined before the first ASSERT can leave the test, since destroying a thread
    // that is still joinable ends the process.
    done.store(true);
    pictures.join();
    EXPECT_EQ(status, 0);

    struct Row {
        const char* name;
        const char* file;
    };
    const Row rows[] = {{"first", "out1.jpg"}, {"second", "out2.jpg"}, {"third", "out3.jpg"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::string> bytes = ReadFile(folder / row.file);
        ASSERT_TRUE(bytes.has_value());
        int width = 0;
        int height = 0;
        const std::vector<unsigned char> pixels = DecodePicture(*bytes, width, height);
        ASSERT_FALSE(pixels.empty());
        EXPECT_EQ(width, Width);
        EXPECT_EQ(height, Height);
        // ffmpeg encodes the pictures again: the colour comes back within a few steps.
        const std::size_t centre = (static_cast<std::size_t>(Height / 2) * Width + Width / 2) * 3;
        // The centre pixel starts at (60 * 160 + 80) * 3 = 29040, with red first, then green and
        // blue.
        EXPECT_NEAR(pixels[centre], 200, 8);
        EXPECT_NEAR(pixels[centre + 1], 40, 8);
        EXPECT_NEAR(pixels[centre + 2], 90, 8);
    }
}
