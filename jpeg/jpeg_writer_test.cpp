// Tests of the JPEG writer: golden header bytes, byte-exact agreement of every kernel with the
// scalar reference, decoding by libjpeg-turbo, quality rules, edge blocks and write errors.
#include "jpeg/jpeg_kernel.h"
#include "jpeg/jpeg_reference.h"
#include "jpeg/jpeg_test_images.h"
#include "jpeg/jpeg_writer.h"
#include "tests/support/temp_dir.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

using jpeg::JpegKernel;
using jpeg_test::MakePicture;
using jpeg_test::Picture;
using Bytes = std::vector<std::uint8_t>;

constexpr int kHeaderBytes = 607;
constexpr JpegKernel kAllKernels[] = {JpegKernel::Sse2, JpegKernel::Avx2, JpegKernel::Avx512};
constexpr Picture kAllPictures[] = {Picture::Noise,    Picture::Infrared, Picture::Map,
                                    Picture::Gradient, Picture::Checker,  Picture::Grey128};
constexpr int kAllQualities[] = {0, 1, 49, 50, 60, 100, -5, 150};

const char* KernelName(JpegKernel kernel) {
    switch (kernel) {
    case JpegKernel::Sse2:
        return "sse2";
    case JpegKernel::Avx2:
        return "avx2";
    case JpegKernel::Avx512:
        return "avx512";
    }
    return "?";
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Encode(const Bytes& pixels, int width, int height, int quality) {
    Bytes out;
    EXPECT_TRUE(EncodeJpeg(pixels, width, height, quality, out));
    return out;
}

// Bytes of the entropy-coded segment: after the 607 header bytes, before FF D9.
Bytes ScanBytes(const Bytes& jpeg) {
    if (jpeg.size() < kHeaderBytes + 2) {
        return {};
    }
    return Bytes(jpeg.begin() + kHeaderBytes, jpeg.end() - 2);
}

// Every FF in the scan is followed by 00, and the file ends with EOI.
void ExpectWellFormedScan(const Bytes& jpeg) {
    ASSERT_GE(jpeg.size(), static_cast<std::size_t>(kHeaderBytes + 2));
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const Bytes scan = ScanBytes(jpeg);
    for (std::size_t i = 0; i < scan.size(); ++i) {
        if (scan[i] == 0xFF) {
            ASSERT_LT(i + 1, scan.size()) << "unstuffed FF at the end of the scan";
            ASSERT_EQ(scan[i + 1], 0x00) << "unstuffed FF at scan byte " << i;
            ++i;
        }
    }
}

struct Decoded {
    int width = 0;
    int height = 0;
    Bytes pixels;
};

Decoded DecodeWithTurboJpeg(const Bytes& jpeg) {
    Decoded decoded;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &decoded.width, &decoded.height,
                            &subsampling, &colourspace) == 0) {
        decoded.pixels.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), decoded.pixels.data(), decoded.width, 0,
                          decoded.height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0) {
            ADD_FAILURE() << "tjDecompress2: " << tjGetErrorStr2(handle);
            decoded.pixels.clear();
        }
    } else {
        ADD_FAILURE() << "tjDecompressHeader3: " << tjGetErrorStr2(handle);
    }
    tjDestroy(handle);
    return decoded;
}

double Psnr(const Bytes& a, const Bytes& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        squares += d * d;
    }
    if (squares == 0) {
        return 99.0;
    }
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// The lowest PSNR accepted per picture and quality, about 1.5 dB under what was measured over
// all test sizes: lower qualities lose more, and noise, checkers and the map's sharp colour edges
// lose most of what a block transform throws away.
double MinimumPsnr(Picture picture, int quality) {
    const struct {
        Picture picture;
        double atQuality1;  // 1..48
        double atQuality50; // 49..89
        double atQuality90; // 90..99
        double atQuality100;
    } bounds[] = {
        {Picture::Noise, 9.0, 12.5, 25.5, 48.0},   {Picture::Infrared, 11.5, 26.5, 34.5, 55.0},
        {Picture::Map, 5.0, 18.0, 28.5, 50.0},     {Picture::Gradient, 9.5, 28.5, 37.0, 50.5},
        {Picture::Checker, 6.0, 19.5, 39.0, 54.0}, {Picture::Grey128, 60.0, 60.0, 60.0, 60.0},
    };
    const int q = quality == 0 ? 90 : std::clamp(quality, 1, 100);
    for (const auto& b : bounds) {
        if (b.picture == picture) {
            return q < 49 ? b.atQuality1
                          : (q < 90 ? b.atQuality50 : (q < 100 ? b.atQuality90 : b.atQuality100));
        }
    }
    return 99.0;
}

void ExpectDecodesClose(const Bytes& jpeg, const Bytes& pixels, int width, int height,
                        Picture picture, int quality) {
    const Decoded decoded = DecodeWithTurboJpeg(jpeg);
    ASSERT_EQ(decoded.width, width);
    ASSERT_EQ(decoded.height, height);
    ASSERT_EQ(decoded.pixels.size(), pixels.size());
    EXPECT_GE(Psnr(decoded.pixels, pixels), MinimumPsnr(picture, quality));
}

struct Size {
    int width;
    int height;
};

// Every supported kernel gives the reference's bytes; the result decodes close to the input.
void CheckAgainstReference(const std::vector<Size>& sizes, const std::vector<Picture>& pictures) {
    for (const Size size : sizes) {
        for (const Picture picture : pictures) {
            const Bytes pixels =
                MakePicture(picture, size.width, size.height,
                            static_cast<std::uint32_t>(size.width * 7 + size.height));
            for (const int quality : kAllQualities) {
                const std::string name =
                    std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                    std::string(jpeg_test::PictureName(picture)) + " q" + std::to_string(quality);
                SCOPED_TRACE(name);
                const Bytes expected =
                    jpeg_reference::Encode(pixels.data(), size.width, size.height, quality);
                ExpectWellFormedScan(expected);
                ExpectDecodesClose(expected, pixels, size.width, size.height, picture, quality);
                for (const JpegKernel kernel : kAllKernels) {
                    SCOPED_TRACE(KernelName(kernel));
                    if (!jpeg::IsJpegKernelSupported(kernel)) {
                        continue;
                    }
                    Bytes actual;
                    ASSERT_TRUE(jpeg::EncodeJpegWithKernel(kernel, pixels, size.width, size.height,
                                                           quality, actual));
                    ASSERT_EQ(actual, expected);
                }
                Bytes selected;
                ASSERT_TRUE(EncodeJpeg(pixels, size.width, size.height, quality, selected));
                ASSERT_EQ(selected, expected);
            }
        }
    }
}

const std::vector<Picture> kPictures(std::begin(kAllPictures), std::end(kAllPictures));

TEST(JpegWriter, SmallSizesMatchReference) {
    CheckAgainstReference({{1, 1},
                           {8, 8},
                           {10, 10},
                           {2, 3},
                           {7, 9},
                           {9, 7},
                           {16, 16},
                           {17, 1},
                           {1, 17},
                           {63, 65},
                           {65, 63}},
                          kPictures);
}

TEST(JpegWriter, WideOddSizesMatchReference) {
    // Widths around the 8 and 16 block groups of the vector kernels.
    CheckAgainstReference(
        {{57, 11}, {64, 8}, {71, 9}, {127, 5}, {128, 8}, {129, 13}, {191, 3}, {200, 17}, {257, 2}},
        kPictures);
}

TEST(JpegWriter, Size320x240MatchesReference) { CheckAgainstReference({{320, 240}}, kPictures); }

TEST(JpegWriter, Size640x480MatchesReference) {
    CheckAgainstReference({{640, 480}},
                          {Picture::Noise, Picture::Infrared, Picture::Map, Picture::Checker});
}

TEST(JpegWriter, Size333x217MatchesReference) {
    CheckAgainstReference({{333, 217}}, {Picture::Noise, Picture::Infrared, Picture::Map});
}

TEST(JpegWriter, HeaderIsGoldenAtQuality50) {
    const struct {
        const char* name;
        Size size;
    } cases[] = {
        {"1x1", {1, 1}},         {"10x10", {10, 10}},     {"320x240", {320, 240}},
        {"65535x1", {65535, 1}}, {"1x65535", {1, 65535}}, {"300x258", {300, 258}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pixels = MakePicture(Picture::Gradient, c.size.width, c.size.height, 1);
        const Bytes jpeg = Encode(pixels, c.size.width, c.size.height, 50);
        const Bytes golden = jpeg_reference::GoldenHeader(c.size.width, c.size.height);
        ASSERT_EQ(golden.size(), static_cast<std::size_t>(kHeaderBytes));
        ASSERT_GE(jpeg.size(), golden.size());
        EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + kHeaderBytes), golden);
    }
}

// Splits a JPEG into its DQT tables (by id) and DHT tables (by class and id).
struct Tables {
    std::map<int, Bytes> quantisers;
    std::map<int, Bytes> huffman;
};

Tables ParseTables(const Bytes& jpeg) {
    Tables tables;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        const int marker = jpeg[i + 1];
        const std::size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        std::size_t p = i + 4;
        const std::size_t end = i + 2 + length;
        while (marker == 0xDB && p + 65 <= end) {
            tables.quantisers[jpeg[p]] = Bytes(jpeg.begin() + p + 1, jpeg.begin() + p + 65);
            p += 65;
        }
        while (marker == 0xC4 && p + 17 <= end) {
            std::size_t count = 0;
            for (int k = 0; k < 16; ++k) {
                count += jpeg[p + 1 + k];
            }
            tables.huffman[jpeg[p]] = Bytes(jpeg.begin() + p + 1, jpeg.begin() + p + 17 + count);
            p += 17 + count;
        }
        i = end;
    }
    return tables;
}

TEST(JpegWriter, TablesAgreeWithLibjpegTurbo) {
    // libjpeg-turbo at quality 50 writes the Annex K tables unscaled and its default Huffman
    // tables are those of Annex K too.
    const int width = 16;
    const int height = 16;
    const Bytes pixels = MakePicture(Picture::Gradient, width, height, 3);
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &buffer, &size,
                          TJSAMP_444, 50, 0),
              0);
    const Tables theirs = ParseTables(Bytes(buffer, buffer + size));
    tjFree(buffer);
    tjDestroy(handle);
    const Tables ours = ParseTables(Encode(pixels, width, height, 50));
    const Tables golden = ParseTables(jpeg_reference::GoldenHeader(width, height));
    ASSERT_EQ(theirs.quantisers.size(), 2u);
    ASSERT_EQ(theirs.huffman.size(), 4u);
    EXPECT_EQ(ours.quantisers, theirs.quantisers);
    EXPECT_EQ(ours.huffman, theirs.huffman);
    EXPECT_EQ(golden.quantisers, theirs.quantisers);
    EXPECT_EQ(golden.huffman, theirs.huffman);
}

TEST(JpegWriter, QualityRules) {
    const int width = 40;
    const int height = 24;
    const Bytes pixels = MakePicture(Picture::Infrared, width, height, 5);
    const struct {
        const char* name;
        int quality;
        int sameAs;
    } cases[] = {
        {"0 is 90", 0, 90},
        {"150 is 100", 150, 100},
        {"101 is 100", 101, 100},
        {"-5 is 1", -5, 1},
        {"-2147483648 is 1", INT32_MIN, 1},
        {"2147483647 is 100", INT32_MAX, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(pixels, width, height, c.quality),
                  Encode(pixels, width, height, c.sameAs));
    }
    // Quality 100 and above: every quantiser is 1. Quality 1: S = 5000, clamped to 255.
    const Bytes best = Encode(pixels, width, height, 100);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(best[25 + i], 1);
        EXPECT_EQ(best[90 + i], 1);
    }
    const Bytes worst = Encode(pixels, width, height, 1);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(worst[25 + i], 255);
        EXPECT_EQ(worst[90 + i], 255);
    }
    // Quality 60: S = 80, so K.1's first entry 16 becomes (16 * 80 + 50) / 100 = 13.
    EXPECT_EQ(Encode(pixels, width, height, 60)[25], 13);
    EXPECT_NE(Encode(pixels, width, height, 49), Encode(pixels, width, height, 50));
}

// Packs a bit string ("0010...") as the scan's bit writer does, with one-bit fill.
Bytes PackBits(const std::string& bits) {
    Bytes out;
    std::string padded = bits;
    while (padded.size() % 8 != 0) {
        padded += '1';
    }
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(padded.substr(i, 8), nullptr, 2)));
        if (out.back() == 0xFF) {
            out.push_back(0x00);
        }
    }
    return out;
}

TEST(JpegWriter, UniformGreyCodesDcZeroAndEndOfBlock) {
    // Luminance DC 0 is "00", luminance EOB "1010", chrominance DC 0 and EOB both "00".
    const std::string mcu = "00"
                            "1010"
                            "00"
                            "00"
                            "00"
                            "00";
    const struct {
        const char* name;
        Size size;
        int mcus;
    } cases[] = {
        {"1x1: one MCU and two fill bits", {1, 1}, 1},
        {"8x8: one MCU", {8, 8}, 1},
        {"16x16: four MCUs end on a byte boundary, no fill", {16, 16}, 4},
        {"10x10: four MCUs", {10, 10}, 4},
        {"24x8: three MCUs", {24, 8}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pixels = MakePicture(Picture::Grey128, c.size.width, c.size.height, 0);
        std::string bits;
        for (int i = 0; i < c.mcus; ++i) {
            bits += mcu;
        }
        for (const int quality : kAllQualities) {
            SCOPED_TRACE(quality);
            EXPECT_EQ(ScanBytes(Encode(pixels, c.size.width, c.size.height, quality)),
                      PackBits(bits));
        }
    }
}

// Repeats the last column and row of a picture up to whole blocks.
Bytes PadToBlocks(const Bytes& pixels, int width, int height) {
    const int paddedWidth = (width + 7) / 8 * 8;
    const int paddedHeight = (height + 7) / 8 * 8;
    Bytes padded(static_cast<std::size_t>(paddedWidth) * paddedHeight * 3);
    for (int y = 0; y < paddedHeight; ++y) {
        for (int x = 0; x < paddedWidth; ++x) {
            const int sy = std::min(y, height - 1);
            const int sx = std::min(x, width - 1);
            for (int c = 0; c < 3; ++c) {
                padded[(static_cast<std::size_t>(y) * paddedWidth + x) * 3 + c] =
                    pixels[(static_cast<std::size_t>(sy) * width + sx) * 3 + c];
            }
        }
    }
    return padded;
}

TEST(JpegWriter, OverhangingBlocksRepeatTheLastRowAndColumn) {
    const struct {
        const char* name;
        Size size;
    } cases[] = {{"1x1", {1, 1}}, {"10x10", {10, 10}}, {"13x3", {13, 3}}, {"70x33", {70, 33}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pixels = MakePicture(Picture::Noise, c.size.width, c.size.height, 11);
        const int paddedWidth = (c.size.width + 7) / 8 * 8;
        const int paddedHeight = (c.size.height + 7) / 8 * 8;
        const Bytes padded = PadToBlocks(pixels, c.size.width, c.size.height);
        const Bytes small = Encode(pixels, c.size.width, c.size.height, 75);
        const Bytes large = Encode(padded, paddedWidth, paddedHeight, 75);
        EXPECT_EQ(ScanBytes(small), ScanBytes(large));
        // The frame header still gives the real size.
        EXPECT_EQ((small[159] << 8) | small[160], c.size.height);
        EXPECT_EQ((small[161] << 8) | small[162], c.size.width);
    }
}

TEST(JpegWriter, StuffsEveryFFInTheScan) {
    // Checkers at quality 100 give the largest coefficients, whose bits are mostly ones.
    const Bytes pixels = MakePicture(Picture::Checker, 64, 64, 0);
    const Bytes jpeg = Encode(pixels, 64, 64, 100);
    ExpectWellFormedScan(jpeg);
    const Bytes scan = ScanBytes(jpeg);
    EXPECT_GT(std::count(scan.begin(), scan.end(), 0xFF), 0);
}

TEST(JpegWriter, RejectsInvalidCalls) {
    TempDir folder;
    const Bytes pixels = MakePicture(Picture::Gradient, 8, 8, 0);
    const std::string name = folder / "out.jpg";
    const struct {
        const char* name;
        std::string fileName;
        const std::uint8_t* pixels;
        int width;
        int height;
    } cases[] = {
        {"null pixels", name, nullptr, 8, 8},
        {"empty file name", "", pixels.data(), 8, 8},
        {"zero width", name, pixels.data(), 0, 8},
        {"zero height", name, pixels.data(), 8, 0},
        {"negative width", name, pixels.data(), -8, 8},
        {"negative height", name, pixels.data(), 8, -8},
        {"width over 65535", name, pixels.data(), 65536, 1},
        {"height over 65535", name, pixels.data(), 1, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteJpegFile(c.fileName, c.pixels, c.width, c.height, 60));
        EXPECT_FALSE(std::filesystem::exists(name)) << "nothing may be opened";
    }
}

TEST(JpegWriter, EncodeJpegRejectsShortBuffersAndBadSizes) {
    const Bytes pixels = MakePicture(Picture::Gradient, 10, 10, 0);
    const struct {
        const char* name;
        std::size_t bytes;
        int width;
        int height;
        bool expected;
    } cases[] = {
        {"exact", 300, 10, 10, true},       {"one byte short", 299, 10, 10, false},
        {"empty", 0, 10, 10, false},        {"larger buffer", 300, 10, 9, true},
        {"zero width", 300, 0, 10, false},  {"negative height", 300, 10, -1, false},
        {"too wide", 300, 65536, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = {1, 2, 3};
        EXPECT_EQ(EncodeJpeg(std::span(pixels.data(), c.bytes), c.width, c.height, 60, out),
                  c.expected);
        EXPECT_EQ(out.empty(), !c.expected);
    }
}

TEST(JpegWriter, FileHoldsTheEncodedBytes) {
    TempDir folder;
    const struct {
        const char* name;
        Picture picture;
        Size size;
        int quality;
    } cases[] = {
        {"small", Picture::Map, {10, 10}, 60},
        {"larger than the file buffer", Picture::Noise, {640, 480}, 100},
        {"map 320x240", Picture::Map, {320, 240}, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pixels = MakePicture(c.picture, c.size.width, c.size.height, 2);
        const std::string name = folder / "picture.jpg";
        // An older, longer file of the same name is replaced.
        std::ofstream(name, std::ios::binary) << std::string(2'000'000, 'x');
        ASSERT_TRUE(WriteJpegFile(name, pixels.data(), c.size.width, c.size.height, c.quality));
        EXPECT_EQ(ReadFile(name), Encode(pixels, c.size.width, c.size.height, c.quality));
    }
}

TEST(JpegWriter, FileThatCannotBeCreatedReturnsFalse) {
    TempDir folder;
    const Bytes pixels = MakePicture(Picture::Gradient, 8, 8, 0);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing folder", folder / "missing/out.jpg"},
        {"a folder", folder.path.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteJpegFile(c.path, pixels.data(), 8, 8, 60));
    }
}

TEST(JpegWriter, WritesToDevices) {
    // A device has no length to cut after writing.
    const Bytes pixels = MakePicture(Picture::Map, 16, 16, 0);
    EXPECT_TRUE(WriteJpegFile("/dev/null", pixels.data(), 16, 16, 60));
}

TEST(JpegWriter, FullDeviceReturnsFalse) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const Bytes pixels = MakePicture(Picture::Noise, 64, 64, 0);
    EXPECT_FALSE(WriteJpegFile("/dev/full", pixels.data(), 64, 64, 60));
}

TEST(JpegWriter, ShortWriteReturnsFalse) {
    // A file size limit makes write(2) stop part way; the child reports the writer's result.
    TempDir folder;
    const std::string name = folder / "short.jpg";
    const Bytes pixels = MakePicture(Picture::Noise, 320, 240, 0);
    const struct {
        const char* name;
        rlim_t limit;
    } cases[] = {{"inside the header", 100},
                 {"inside the first write", 50'000},
                 {"inside the last write", 70'000}};
    const Bytes expected = Encode(pixels, 320, 240, 60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Older, longer content must not survive behind the part that was written.
        std::ofstream(name, std::ios::binary) << std::string(200'000, 'x');
        std::fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(WriteJpegFile(name, pixels.data(), 320, 240, 60) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a short write must return false";
        EXPECT_EQ(ReadFile(name), Bytes(expected.begin(), expected.begin() + c.limit));
    }
}

TEST(JpegWriter, KernelSelection) {
    EXPECT_TRUE(jpeg::IsJpegKernelSupported(JpegKernel::Sse2));
    EXPECT_TRUE(jpeg::IsJpegKernelSupported(jpeg::SelectedJpegKernel()));
    for (const JpegKernel kernel : kAllKernels) {
        SCOPED_TRACE(KernelName(kernel));
        const Bytes pixels = MakePicture(Picture::Map, 16, 16, 0);
        Bytes out;
        EXPECT_EQ(jpeg::EncodeJpegWithKernel(kernel, pixels, 16, 16, 60, out),
                  jpeg::IsJpegKernelSupported(kernel));
    }
}

} // namespace
