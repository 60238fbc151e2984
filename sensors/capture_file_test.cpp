// Tests of the capture file format: header, frame records, truncation and damage.
#include "sensors/capture_file.h"
#include "sensors/test_support.h"
#include "tests/support/file_size_limit.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the capture format by writing generated frames and reading them back, and by altering the
// raw bytes to see how much the reader still accepts. MakeFrame derives the contents from a frame
// number, WriteFrames puts a list of such frames into one file, and ExpectFrame compares a stored
// frame with its source. The tests that touch the disk work in a temporary folder of their own.
// The remaining cases cover the writer: wrong sizes, existing files and writes that fail at a size
// limit.
struct TestFrame {
    // Sizes and humanCount here must match the vectors below, since the writer takes its lengths
    // from the header alone.
    FrameHeader header;
    std::vector<std::uint16_t> depth;
    std::vector<std::uint16_t> ir;
    std::vector<HumanRecord> humans;
};

// A small frame whose samples and people depend on its number.
TestFrame MakeFrame(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                    std::uint32_t people) {
    TestFrame frame;
    frame.header.number = number;
    frame.header.width = width;
    frame.header.height = height;
    frame.header.humanCount = people;
    // Frames are 33,333 microseconds apart, about 30 per second. The ull suffix makes the product
    // 64 bits wide.
    frame.header.timeMicros = 1000000ull + number * 33333ull;
    // 29 February 2024, a Thursday, with weekday 4 between month and day. The values differ from
    // each other, so fields stored in the wrong order would not go unnoticed.
    frame.header.timeStamp = {2024, 2, 4, 29, 23, 59, static_cast<std::uint16_t>(number % 60)};
    frame.header.zMin = -2500.0f + static_cast<float>(number);
    frame.header.zMax = 150.5f;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        // Frame 2 starts with depth 2000, 2001 and infrared 14, 17, so a mix-up of frames or
        // planes shows in the first sample. The casts keep the low 16 bits.
        frame.depth.push_back(static_cast<std::uint16_t>(number * 1000 + i));
        frame.ir.push_back(static_cast<std::uint16_t>(number * 7 + i * 3));
    }
    for (std::uint32_t p = 0; p < people; ++p) {
        HumanRecord h;
        // Person 1 of frame 9 gets id 91, which tells both the frame and the place in its list.
        h.id = static_cast<std::int32_t>(number * 10 + p);
        h.x = static_cast<float>(p) * 100.25f;
        h.y = -static_cast<float>(number);
        h.direction = 359.5f;
        h.headHeight = -700;
        h.handHeight = -1600;
        // ExpectFrame compares whole records byte by byte, so this field needs a known value too.
        h.reserved = 0;
        frame.humans.push_back(h);
    }
    return frame;
}

// Replaces an existing file, so a test can write the same path again and again. When a frame is
// refused, the writer's destructor closes the file. An empty list returns true but leaves no file,
// because closing removes one without frames.
bool WriteFrames(const std::string& path, std::uint32_t width, std::uint32_t height,
                 const std::vector<TestFrame>& frames) {
    CaptureWriter writer;
    if (!OpenCaptureWriter(writer, path, width, height, true)) {
        return false;
    }
    for (const TestFrame& f : frames) {
        if (!WriteCaptureFrame(writer, f.header, f.depth.data(), f.ir.data(), f.humans.data())) {
            return false;
        }
    }
    return CloseCaptureWriter(writer);
}

void ExpectFrame(const CaptureReader& reader, std::size_t index, const TestFrame& expected) {
    FrameHeader header;
    // Sized for the largest frame, because ReadCaptureFrame fills as many samples as the file's
    // header says and is not told the length of the buffers.
    std::vector<std::uint16_t> depth(MaxFrameSamples), ir(MaxFrameSamples);
    std::vector<HumanRecord> humans(MaxHumans);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(ReadCaptureFrame(reader, index, header, depth.data(), ir.data(), humans.data()));
    EXPECT_EQ(header.number, expected.header.number);
    EXPECT_EQ(header.timeMicros, expected.header.timeMicros);
    EXPECT_EQ(header.timeStamp.second, expected.header.timeStamp.second);
    EXPECT_EQ(header.timeStamp.dayOfWeek, expected.header.timeStamp.dayOfWeek);
    EXPECT_EQ(header.zMin, expected.header.zMin);
    EXPECT_EQ(header.zMax, expected.header.zMax);
    ASSERT_EQ(header.humanCount, expected.header.humanCount);
    const std::size_t samples = expected.depth.size();
    // The range is that of the expected frame, as the buffer is longer and its tail holds zeros.
    EXPECT_TRUE(std::equal(expected.depth.begin(), expected.depth.end(), depth.begin()));
    EXPECT_TRUE(std::equal(expected.ir.begin(), expected.ir.end(), ir.begin()));
    EXPECT_EQ(depth[samples - 1], expected.depth.back());
    for (std::size_t p = 0; p < expected.humans.size(); ++p) {
        EXPECT_EQ(std::memcmp(&humans[p], &expected.humans[p], sizeof(HumanRecord)), 0);
    }
}

} // namespace

TEST(CaptureFile, FramesComeBackAsWritten) {
    TempDir folder;
    const std::string path = folder / "three.bin";
    // Two people, none and the maximum make three records of different lengths, so the later
    // frames are found only if each person count is added to the offset.
    const std::vector<TestFrame> frames = {MakeFrame(7, 5, 3, 2), MakeFrame(8, 5, 3, 0),
                                           MakeFrame(9, 5, 3, MaxHumans)};
    ASSERT_TRUE(WriteFrames(path, 5, 3, frames));
    CaptureReader reader;
    std::string error;
    ASSERT_TRUE(OpenCaptureReader(reader, path, &error)) << error;
    EXPECT_EQ(reader.width, 5u);
    EXPECT_EQ(reader.height, 3u);
    ASSERT_EQ(reader.frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reader.frames[i].timeMicros, frames[i].header.timeMicros);
        ExpectFrame(reader, i, frames[i]);
    }
    FrameHeader header;
    std::vector<std::uint16_t> buffer(MaxFrameSamples);
    std::vector<HumanRecord> humans(MaxHumans);
    // Index 3 is one past the last frame and is refused before a buffer is touched, which is why
    // one buffer can serve for both planes.
    EXPECT_FALSE(ReadCaptureFrame(reader, 3, header, buffer.data(), buffer.data(), humans.data()));
}

TEST(CaptureFile, LayoutIsTheDocumentedOne) {
    TempDir folder;
    const std::string path = folder / "layout.bin";
    ASSERT_TRUE(WriteFrames(path, 2, 1, {MakeFrame(3, 2, 1, 1)}));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    // File header, fixed frame part, two samples of two bytes in each of two planes, and one
    // person: 116 bytes.
    ASSERT_EQ(bytes.size(), 32u + 48u + 2 * 2 * 2 + 28u);
    // Little-endian words after the magic: version 1 at byte 8, header size 32 at 12, width 2 at
    // 16, height 1 at 20 and frame header size 48 at 24.
    const std::uint8_t header[32] = {'D', 'W', 'T', 'O', 'F', 'C', 'A', 'P', 1, 0, 0,
                                     0,   32,  0,   0,   0,   2,   0,   0,   0, 1, 0,
                                     0,   0,   48,  0,   0,   0,   0,   0,   0, 0};
    EXPECT_EQ(std::memcmp(bytes.data(), header, sizeof header), 0);
    const std::uint8_t* frame = bytes.data() + 32;
    // Covers the first 28 of the 48 bytes: number 3, width 2, height 1, one person, the time, the
    // year 2024 as 0xE8 0x07 and the month.
    const std::uint8_t fixed[28] = {3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                    // 1,000,000 + 3 x 33,333 = 1,099,999 microseconds
                                    0xDF, 0xC8, 0x10, 0, 0, 0, 0, 0, 0xE8, 0x07, 2, 0};
    EXPECT_EQ(std::memcmp(frame, fixed, sizeof fixed), 0);
    // Depth 3000, 3001 then infrared 21, 24, then the person with id 30.
    const std::uint8_t samples[8] = {0xB8, 0x0B, 0xB9, 0x0B, 21, 0, 24, 0};
    EXPECT_EQ(std::memcmp(frame + 48, samples, sizeof samples), 0);
    // The person starts after 48 fixed bytes and 8 bytes of samples, with the low byte of the id
    // first.
    EXPECT_EQ(frame[56], 30);
}

TEST(CaptureFile, HeaderChecks) {
    struct Row {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        bool valid;
    };
    // Each row overwrites one 32-bit word of a good 320 x 240 header. Version 2 is a known
    // version, but it fails here because the header size still says 32.
    const Row rows[] = {
        {"as written", 8, 1, true},
        {"foreign magic", 0, 0x58574457, false},
        {"later version", 8, 2, false},
        {"other header size", 12, 40, false},
        {"zero width", 16, 0, false},
        {"zero height", 20, 0, false},
        {"other frame header size", 24, 44, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint8_t bytes[CaptureHeaderSize];
        EncodeCaptureHeader(320, 240, bytes);
        std::memcpy(bytes + row.offset, &row.value, sizeof row.value);
        CaptureHeader header;
        EXPECT_EQ(DecodeCaptureHeader(bytes, header), row.valid);
        if (row.valid) {
            EXPECT_EQ(header.width, 320u);
            EXPECT_EQ(header.height, 240u);
        }
    }
    struct SizeRow {
        const char* name;
        std::uint32_t width, height;
        bool valid;
    };
    // The encoder does not check sizes, so unusable ones can be written and the decoder has to
    // catch them. The last two rows are one past the limit in one direction each.
    const SizeRow sizes[] = {{"VGA", 640, 480, true},
                             {"QVGA", 320, 240, true},
                             {"one pixel", 1, 1, true},
                             {"too wide", 641, 480, false},
                             {"too high", 640, 481, false}};
    for (const SizeRow& row : sizes) {
        SCOPED_TRACE(row.name);
        std::uint8_t bytes[CaptureHeaderSize];
        EncodeCaptureHeader(row.width, row.height, bytes);
        CaptureHeader header;
        EXPECT_EQ(DecodeCaptureHeader(bytes, header), row.valid);
    }
}

TEST(CaptureFile, EveryTruncationKeepsTheCompleteFrames) {
    TempDir folder;
    const std::string full = folder / "full.bin";
    // The records take 100, 156 and 72 bytes, so with the 32-byte header the frames end at 132,
    // 288 and 360.
    const std::vector<TestFrame> frames = {MakeFrame(1, 3, 2, 1), MakeFrame(2, 3, 2, 3),
                                           MakeFrame(3, 3, 2, 0)};
    ASSERT_TRUE(WriteFrames(full, 3, 2, frames));
    std::ifstream in(full, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::size_t> ends;
    std::size_t end = CaptureHeaderSize;
    for (const TestFrame& f : frames) {
        end += FrameHeaderSize + FrameBodySize(f.header);
        ends.push_back(end);
    }
    ASSERT_EQ(ends.back(), bytes.size());
    const std::string cut = folder / "cut.bin";
    // Length 0 is the empty file and the last one is the whole file, so each possible cut is
    // tried, those inside a header included.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        SCOPED_TRACE(length);
        // The stream is a temporary that is destroyed at the end of the statement, so the bytes
        // are in the file before the reader opens it.
        std::ofstream(cut, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<long>(length));
        // A frame counts when its end lies within the cut: at 200 bytes only the first does, at
        // exactly 288 two do.
        const auto complete = static_cast<std::size_t>(
            std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= length; }));
        CaptureReader reader;
        std::string error;
        ASSERT_EQ(OpenCaptureReader(reader, cut, &error), complete > 0);
        if (complete > 0) {
            ASSERT_EQ(reader.frames.size(), complete);
            ExpectFrame(reader, complete - 1, frames[complete - 1]);
        } else {
            EXPECT_FALSE(error.empty());
            // A failed open must leave the reader closed, without a descriptor.
            EXPECT_EQ(reader.fd, -1);
        }
    }
}

TEST(CaptureFile, DamagedFrameEndsTheFile) {
    struct Row {
        const char* name;
        std::size_t offset; // within the second frame record
        std::uint32_t value;
    };
    // The offsets are those of width, height and person count in the fixed part of a frame record.
    const Row rows[] = {
        {"other width", 4, 4},
        {"other height", 8, 9},
        {"too many people", 12, MaxHumans + 1},
    };
    TempDir folder;
    const std::vector<TestFrame> frames = {MakeFrame(1, 3, 2, 1), MakeFrame(2, 3, 2, 0),
                                           MakeFrame(3, 3, 2, 0)};
    const std::string path = folder / "damaged.bin";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, so that the damage of the row before is gone.
        ASSERT_TRUE(WriteFrames(path, 3, 2, frames));
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        // Header, fixed part and a body of 24 + 28 bytes put the second record at 132.
        const std::size_t second =
            CaptureHeaderSize + FrameHeaderSize + FrameBodySize(frames[0].header);
        file.seekp(static_cast<long>(second + row.offset));
        file.write(reinterpret_cast<const char*>(&row.value), 4);
        // Closing flushes the patch; otherwise the reader could still see the old bytes.
        file.close();
        CaptureReader reader;
        ASSERT_TRUE(OpenCaptureReader(reader, path, nullptr));
        // The third frame is intact but is not found: the reader does not search for another
        // record behind a damaged one.
        EXPECT_EQ(reader.frames.size(), 1u);
    }
}

TEST(CaptureFile, UnreadableFilesFail) {
    TempDir folder;
    // Longer than the 32 bytes of a header, so it is the magic that fails and not the length.
    std::ofstream(folder / "text.bin") << "this is not a capture file at all, not even close";
    WriteWholeFile(folder / "empty.bin", "");
    std::filesystem::create_directory(folder / "folder.bin");
    ASSERT_TRUE(WriteFrames(folder / "header-only.bin", 320, 240, {}));
    struct Row {
        const char* name;
        std::string file;
    };
    ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
    const Row rows[] = {{"missing", folder / "missing.bin"},
                        {"foreign", folder / "text.bin"},
                        {"empty", folder / "empty.bin"},
                        {"a folder", folder / "folder.bin"},
                        {"no frame", folder / "header-only.bin"},
                        {"a FIFO without a writer", folder / "fifo.bin"},
                        {"a device", "/dev/null"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Opened on a thread of its own, so that an open that blocks fails the case instead of
        // hanging the suite: a writer opened afterwards releases it.
        auto opened = std::async(std::launch::async, [&] {
            // The reader lives and closes on this thread; only the result and the text go back.
            CaptureReader reader;
            std::string error;
            const bool ok = OpenCaptureReader(reader, row.file, &error);
            return std::make_pair(ok, error);
        });
        const bool returned = opened.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!returned) {
            // Non-blocking, so that this open cannot hang in turn if nobody is reading the FIFO.
            const int writer = ::open(row.file.c_str(), O_WRONLY | O_NONBLOCK);
            opened.wait();
            if (writer >= 0) {
                ::close(writer);
            }
        }
        EXPECT_TRUE(returned) << "open blocked";
        const auto [ok, error] = opened.get();
        EXPECT_FALSE(ok);
        EXPECT_FALSE(error.empty());
    }
}

TEST(CaptureFile, WriterRefusesFramesOfAnotherSize) {
    TempDir folder;
    CaptureWriter writer;
    ASSERT_TRUE(OpenCaptureWriter(writer, folder / "sized.bin", 4, 2));
    // 2 x 4 has as many samples as 4 x 2, so this is refused only because width and height are
    // compared separately.
    const TestFrame other = MakeFrame(1, 2, 4, 0);
    EXPECT_FALSE(WriteCaptureFrame(writer, other.header, other.depth.data(), other.ir.data(),
                                   other.humans.data()));
    const TestFrame right = MakeFrame(2, 4, 2, 0);
    // The refusal before must not have stopped the recording.
    EXPECT_TRUE(WriteCaptureFrame(writer, right.header, right.depth.data(), right.ir.data(),
                                  right.humans.data()));
    EXPECT_EQ(writer.framesWritten, 1u);
    EXPECT_TRUE(CloseCaptureWriter(writer));
    EXPECT_FALSE(OpenCaptureWriter(writer, folder / "no/such/folder.bin", 4, 2));
    // Above the largest frame size, so it fails before a file is created.
    EXPECT_FALSE(OpenCaptureWriter(writer, folder / "huge.bin", 1280, 960));
}

TEST(CaptureFile, ExistingFilesAreReplacedOnlyWhenAsked) {
    TempDir folder;
    const std::string path = folder / "kept.bin";
    ASSERT_TRUE(WriteFrames(path, 3, 2, {MakeFrame(1, 3, 2, 0), MakeFrame(2, 3, 2, 0)}));
    CaptureWriter writer;
    // The default is not to replace, and the failed attempt must leave both frames in place.
    EXPECT_FALSE(OpenCaptureWriter(writer, path, 3, 2));
    CaptureReader reader;
    ASSERT_TRUE(OpenCaptureReader(reader, path, nullptr));
    EXPECT_EQ(reader.frames.size(), 2u);
    CloseCaptureReader(reader);
    ASSERT_TRUE(OpenCaptureWriter(writer, path, 3, 2, true));
    // Opening emptied the old file, and closing without a frame removes it.
    EXPECT_TRUE(CloseCaptureWriter(writer));
    EXPECT_FALSE(OpenCaptureReader(reader, path, nullptr)); // a header and no frame
}

TEST(CaptureFile, WriterLeavesNoFileWithoutACompleteFrame) {
    // Each frame record of 64 x 48 samples is 48 + 64 * 48 * 4 = 12336 bytes.
    struct Row {
        const char* name;
        rlim_t sizeLimit; // every write past it fails as on a full disk; 0: none
        std::uint32_t frames;
        bool closedWell;
        std::size_t framesKept; // 0: the file is removed
    };
    // The first frame ends at 32 + 12336 = 12368 and the second at 24704. A limit of 4000
    // therefore cuts into the first, and 20000 falls between the two.
    const Row rows[] = {
        {"three frames", 0, 3, true, 3},
        {"no frame recorded", 0, 0, true, 0},
        {"the disk full before the first frame", 4000, 3, false, 0},
        {"the disk full after the first frame", 20000, 3, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        const std::string path = folder / "recording.bin";
        CaptureWriter writer;
        bool closed = false;
        {
            // Declared in a block of its own around the close as well, because buffered data may
            // meet the limit only when it is flushed there.
            std::optional<FileSizeLimit> limit;
            if (row.sizeLimit != 0) {
                limit.emplace(row.sizeLimit);
            }
            ASSERT_TRUE(OpenCaptureWriter(writer, path, 64, 48));
            for (std::uint32_t n = 1; n <= row.frames; ++n) {
                const TestFrame frame = MakeFrame(n, 64, 48, 0);
                // The result is not checked: with buffering, the frame at which a full disk shows
                // is not fixed, and only the close has the final word.
                WriteCaptureFrame(writer, frame.header, frame.depth.data(), frame.ir.data(),
                                  frame.humans.data());
            }
            closed = CloseCaptureWriter(writer);
        }
        EXPECT_EQ(closed, row.closedWell);
        EXPECT_EQ(std::filesystem::exists(path), row.framesKept > 0);
        if (row.framesKept > 0) {
            CaptureReader reader;
            ASSERT_TRUE(OpenCaptureReader(reader, path, nullptr));
            // What was written of the second frame may still be in the file; the reader leaves it
            // out.
            EXPECT_EQ(reader.frames.size(), row.framesKept);
        }
    }
}
