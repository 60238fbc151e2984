/*
 * Checks both ways of painting the background with small pictures written to a temporary folder.
 * Pixel colours follow from the pixel's index, so a shifted, wrapped or channel-swapped copy shows
 * up as a wrong colour. The uncached loader is tested first against that formula and with
 * unreadable files; the cached painter is then compared with the uncached one, while the cache's
 * decode count tells whether the file was really read again.
 */
#include "analysis/background_image.h"
#include "analysis/test_pictures.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class BackgroundImage : public testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep runs that overlap in time out of each other's folders.
        folder = fs::temp_directory_path() /
                 ("dw_background_" + std::to_string(getpid()) + "_" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // A binary PPM whose pixel i has the colour (i, 2 * i, 3 * i) modulo 256.
    std::string WritePicture(const std::string& name, int width, int height) {
        const fs::path path = folder / name;
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (int i = 0; i < width * height; ++i) {
            // The cast keeps the low eight bits: pixel 100 gets 100, 200 and 300 - 256 = 44.
            out.put(static_cast<char>(i))
                .put(static_cast<char>(2 * i))
                .put(static_cast<char>(3 * i));
        }
        return path.string();
    }

    fs::path folder;
};

static Rgb Expected(int i) {
    return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
            static_cast<std::uint8_t>(3 * i)};
}

TEST_F(BackgroundImage, FillsTheMapInReadingOrder) {
    struct Case {
        const char* name;
        int width, height;
        int filled; // map pixels taken from the picture, from the start
    };
    // filled is the picture's pixel count, capped at the map's 8 * 5 = 40: 3 * 4 gives 12, while
    // 12 * 9 = 108 is cut to 40.
    const Case cases[] = {
        {"same size", 8, 5, 40},
        {"smaller: rows wrap at the map's width", 3, 4, 12},
        {"wider: rows wrap the other way", 10, 2, 20},
        {"larger: cut at the map's size", 12, 9, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = WritePicture("map.ppm", c.width, c.height);
        RgbImage map = FilledPicture(8, 5);
        LoadBackgroundImage(file, map);
        for (int i = 0; i < 40; ++i) {
            // Pixels past the picture must still have the colour FilledPicture gave them, which is
            // Rgb{} here.
            const Rgb expected = i < c.filled ? Expected(i) : Rgb{};
            EXPECT_TRUE(PixelAt(map, i % 8, i / 8) == expected) << "pixel " << i;
        }
    }
}

TEST_F(BackgroundImage, UnreadableFilesLeaveTheMapAlone) {
    const fs::path garbage = folder / "garbage.png";
    std::ofstream(garbage) << "not a picture";
    struct Case {
        const char* name;
        std::string file;
    };
    // The empty name is refused before opening; the other three reach the decoder and give no
    // picture.
    const Case cases[] = {
        {"no name", ""},
        {"missing", (folder / "missing.png").string()},
        {"not a picture", garbage.string()},
        {"a folder", folder.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbImage map = FilledPicture(4, 3, Rgb{1, 2, 3});
        const std::vector<std::uint8_t> before = map.pixels;
        LoadBackgroundImage(c.file, map);
        EXPECT_EQ(map.pixels, before);
    }
}

// The cached painting gives what a fresh read gives, and decodes only when the name, the file
// or the map's size changed. Steps run in order on one cache.
TEST_F(BackgroundImage, DecodedAgainOnlyWhenNameFileOrSizeChange) {
    const std::string first = WritePicture("first.ppm", 8, 5);
    const std::string second = WritePicture("second.ppm", 3, 2);
    const std::string later = (folder / "later.ppm").string();
    // Moves the time stamp away from the moment of writing without touching size or content, so
    // the time alone must cause the new decode.
    const auto touch = [](const std::string& path, int seconds) {
        fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
    };
    struct Step {
        const char* name;
        std::function<void()> change; // done before the painting
        std::string file;
        int width, height;
        std::uint64_t decodes; // the cache's count afterwards
    };
    // The counts add up over the steps. The rewrite from 8 x 5 to 4 x 4 shrinks the file from 131
    // to 59 bytes (an 11-byte header and 3 bytes a pixel), so it is noticed even if the clock has
    // not moved. The rename takes second.ppm away, so later steps cannot use that name.
    const Step steps[] = {
        {"first painting decodes", [] {}, first, 8, 5, 1},
        {"same file again", [] {}, first, 8, 5, 1},
        {"and again", [] {}, first, 8, 5, 1},
        {"another name", [] {}, second, 8, 5, 2},
        {"back to the first", [] {}, first, 8, 5, 3},
        {"rewritten with another size", [&] { WritePicture("first.ppm", 4, 4); }, first, 8, 5, 4},
        {"only its time changed", [&] { touch(first, 5); }, first, 8, 5, 5},
        {"unchanged after that", [] {}, first, 8, 5, 5},
        {"replaced by another file", [&] { fs::rename(second, first); }, first, 8, 5, 6},
        {"a larger map", [] {}, first, 10, 6, 7},
        {"missing: tried once", [] {}, later, 10, 6, 8},
        {"still missing: not tried again", [] {}, later, 10, 6, 8},
        {"it appears", [&] { WritePicture("later.ppm", 2, 2); }, later, 10, 6, 9},
        {"no name: nothing", [] {}, "", 10, 6, 9},
    };
    BackgroundCache cache;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        RgbImage cached = FilledPicture(step.width, step.height, Rgb{1, 2, 3});
        // Both maps start from the same colour, so pixels the picture leaves alone also compare
        // equal.
        RgbImage fresh = cached;
        PaintBackgroundImage(step.file, cache, cached);
        LoadBackgroundImage(step.file, fresh);
        EXPECT_EQ(cached.pixels, fresh.pixels);
        EXPECT_EQ(cache.decodeCount, step.decodes);
    }
}
