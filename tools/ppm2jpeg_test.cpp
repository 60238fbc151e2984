// Tests of the ppm2jpeg tool, run as a program on real files.
#include "jpeg/jpeg_writer.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// exitCode stays -1 when the pipe cannot be opened or the tool does not exit normally, so it can
// never equal an expected status.
struct Result {
    int exitCode = -1;
    std::string output; // standard output and error together
};

// Runs ppm2jpeg, which is built beside this test, with the given arguments (no spaces or
// quotes in them).
Result RunTool(const std::string& arguments) {
    // The link resolves to the running test binary, so the tool is found whatever the working
    // directory is.
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // popen captures standard output alone; the redirection adds the error lines that the tests
    // look for. A shell splits the command at spaces, so an empty last argument simply vanishes.
    const std::string command = (folder / "ppm2jpeg").string() + " " + arguments + " 2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[256];
    // A line longer than 255 characters arrives in pieces, which appending joins again. Reading to
    // the end before pclose also keeps the tool from writing into a closed pipe.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        result.output += buffer;
    }
    // pclose waits for the child and returns a wait status, not the exit code itself, hence the
    // macros on the next line.
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A file that cannot be opened gives an empty result, not an error.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The header is written as given and never checked against pixels, which lets a test promise more
// samples than it supplies.
void WriteFile(const std::string& path, const std::string& header, const Bytes& pixels) {
    std::ofstream out(path, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
}

// Since 7 and 251 share no factor, the byte pattern repeats only after 251 bytes: index 35 gives
// 245, index 36 gives 252 % 251 = 1. Misplaced rows or channels therefore change the picture.
Bytes Gradient(int width, int height) {
    Bytes pixels(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i * 7) % 251);
    }
    return pixels;
}

TEST(Ppm2Jpeg, WritesThePictureAtTheGivenQuality) {
    TempDir folder;
    // Neither 37 nor 21 is a multiple of 8, so the picture ends in partial JPEG blocks. The header
    // text written below repeats both numbers and must change with them.
    const int width = 37;
    const int height = 21;
    const Bytes pixels = Gradient(width, height);
    const std::string input = folder / "in.ppm";
    WriteFile(input, "P6\n# test\n37 21\n255\n", pixels);
    const struct {
        const char* name;
        std::string quality; // argument, empty for the default
        int expectedQuality;
    } cases[] = {{"default", "", 60},
                 {"quality 90", "90", 90},
                 {"quality 1", "1", 1},
                 {"quality 0 means 90", "0", 90},
                 {"above 100", "250", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = folder / "out.jpg";
        // With an empty quality the command ends in a space and the tool sees two arguments, which
        // exercises its default.
        const Result result = RunTool(input + " " + output + " " + c.quality);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        Bytes expected;
        ASSERT_TRUE(EncodeJpeg(pixels, width, height, c.expectedQuality, expected));
        const Bytes written = ReadFile(output);
        // Compares whole files with what the encoder gives for expectedQuality, so "0" must
        // produce the same bytes as 90, and "250" the same as 100.
        EXPECT_EQ(written, expected);
        tjhandle handle = tjInitDecompress();
        int decodedWidth = 0, decodedHeight = 0, subsampling = 0, colourspace = 0;
        // The expected bytes come from the project's own encoder, so a separate decoder confirms
        // that the header is readable and that width and height are not swapped.
        EXPECT_EQ(tjDecompressHeader3(handle, written.data(), written.size(), &decodedWidth,
                                      &decodedHeight, &subsampling, &colourspace),
                  0);
        tjDestroy(handle);
        EXPECT_EQ(decodedWidth, width);
        EXPECT_EQ(decodedHeight, height);
    }
}

TEST(Ppm2Jpeg, ExplainsBadInput) {
    TempDir folder;
    const std::string good = folder / "good.ppm";
    WriteFile(good, "P6 2 2 255\n", Gradient(2, 2));
    const std::string ascii = folder / "ascii.ppm";
    WriteFile(ascii, "P3 1 1 255\n1 2 3\n", {});
    const std::string deep = folder / "deep.ppm";
    // Six bytes are one full pixel of two-byte samples, so maxval is the only thing wrong with
    // this file.
    WriteFile(deep, "P6 1 1 65535\n", Bytes(6, 1));
    const std::string truncated = folder / "truncated.ppm";
    // The header asks for 4 * 4 * 3 = 48 bytes and 10 follow; both numbers appear in the expected
    // message.
    WriteFile(truncated, "P6 4 4 255\n", Bytes(10, 1));
    const std::string out = folder / "out.jpg";
    // message is a fragment to be found anywhere in the output. In the last row the folder
    // "missing" does not exist, so the input parses and only the write fails.
    const struct {
        const char* name;
        std::string arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {"no arguments", "", 2, "usage: ppm2jpeg IN.ppm OUT.jpg [QUALITY]"},
        {"too many arguments", good + " " + out + " 60 extra", 2, "usage:"},
        {"missing input", folder / "missing.ppm" + " " + out, 1, "ERROR: cannot read"},
        {"ascii PPM", ascii + " " + out, 1, "must start with P6"},
        {"16-bit PPM", deep + " " + out, 1, "maxval 65535"},
        {"truncated PPM", truncated + " " + out, 1, "48 bytes needed, 10 found"},
        {"quality not a number", good + " " + out + " high", 2, "ERROR: quality"},
        {"quality with junk", good + " " + out + " 60x", 2, "ERROR: quality"},
        {"unwritable output", good + " " + folder / "missing/out.jpg", 1, "ERROR: cannot write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = RunTool(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    // Checked after the loop, so it covers every row that names this path: none of those failures
    // may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
