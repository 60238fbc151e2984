/*
 * Holds the two depth filters to independent yardsticks. Hand-made tables fix the results for
 * small inputs, for the spatial filter at the vector widths the processor can run and for a
 * separate reference as well; that reference then judges random frames. The median networks are
 * proved on their own with inputs of zeros and ones. The temporal filter keeps state in the sensor
 * between calls, so its tests feed frames in order to one sensor and compare with tables or with a
 * plain model of the ring.
 */
#include "analysis/depth_filters.h"
#include "analysis/spatial_filter_reference.h"
#include "analysis/spatial_kernel.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

constexpr std::uint16_t X = NoMeasurement;

// Leaves out the levels this processor lacks, because running their instructions would stop the
// program. A processor at the AVX-512 level is tested with AVX2 too.
static std::vector<SimdLevel> LevelsToTest() {
    std::vector<SimdLevel> levels{SimdLevel::Scalar, SimdLevel::Sse2};
    if (BestSimdLevel() == SimdLevel::Avx2 || BestSimdLevel() == SimdLevel::Avx512) {
        levels.push_back(SimdLevel::Avx2);
    }
    if (BestSimdLevel() == SimdLevel::Avx512) {
        levels.push_back(SimdLevel::Avx512);
    }
    return levels;
}

static const char* LevelName(SimdLevel level) {
    switch (level) {
    case SimdLevel::Scalar:
        return "scalar";
    case SimdLevel::Sse2:
        return "SSE2";
    case SimdLevel::Avx2:
        return "AVX2";
    case SimdLevel::Avx512:
        return "AVX-512";
    }
    return "?";
}

// Fills the start of the frame's buffer, so values should hold width * height samples in reading
// order; samples past them keep what a new frame has.
static std::unique_ptr<FrameDepth> MakeFrame(int width, int height,
                                             const std::vector<std::uint16_t>& values) {
    auto frame = std::make_unique<FrameDepth>();
    frame->width = width;
    frame->height = height;
    std::copy(values.begin(), values.end(), frame->data.begin());
    return frame;
}

static std::vector<std::uint16_t> FrameValues(const FrameDepth& frame) {
    return {frame.data.begin(), frame.data.begin() + frame.width * frame.height};
}

// ---- spatial filter ----

TEST(FilterDepthSpatial, Examples) {
    struct Case {
        const char* name;
        int width, height, strength;
        std::vector<std::uint16_t> input, expected;
    };
    // Invalid samples count as larger than valid ones. In the first case, the block around row 1,
    // column 1 holds 1, 5, 6, 9, 30, 40, 50 and two X, whose 5th smallest is 30. The 50 beside it
    // becomes 8, the 5th of 2, 5, 6, 7, 8. Both come from the original frame, not from each
    // other's result.
    const Case cases[] = {
        {"speckles replaced by the 3 x 3 median, border kept",
         4,
         4,
         1,
         {X, 5, 6, 7,   //
          9, X, 50, 8,  //
          1, 40, 30, 2, //
          3, 4, X, X},
         {X, 5, 6, 7,   //
          9, 30, 8, 8,  //
          1, 30, 40, 2, //
          3, 4, X, X}},
        {"3 valid of 9 give the largest",
         3,
         3,
         1,
         {X, 10, X, //
          X, X, 30, //
          20, X, X},
         {X, 10, X,  //
          X, 30, 30, //
          20, X, X}},
        {"none valid gives no measurement", 3, 3, 1, std::vector<std::uint16_t>(9, X),
         std::vector<std::uint16_t>(9, X)},
        {"5 valid of 9: the 5th smallest, which is their largest",
         3,
         3,
         1,
         {7, X, 3, //
          X, 9, X, //
          1, X, 5},
         {7, X, 3, //
          X, 9, X, //
          1, X, 5}},
        {"6 valid of 9: the 5th smallest",
         3,
         3,
         1,
         {7, X, 3, //
          X, 9, 4, //
          1, X, 5},
         {7, X, 3, //
          X, 7, 4, //
          1, X, 5}},
        {"too small for a block", 2, 2, 1, {X, 1, 2, 3}, {X, 1, 2, 3}},
        {"zero is a valid depth",
         3,
         3,
         1,
         {0, 0, 0, 0, X, 0, 0, X, X},
         {0, 0, 0, 0, 0, 0, 0, X, X}},
    };
    for (const Case& c : cases) {
        for (SimdLevel level : LevelsToTest()) {
            SCOPED_TRACE(std::string(c.name) + ", " + LevelName(level));
            auto frame = MakeFrame(c.width, c.height, c.input);
            FilterDepthSpatial(*frame, c.strength, level);
            EXPECT_EQ(FrameValues(*frame), c.expected);
            auto reference = MakeFrame(c.width, c.height, c.input);
            // The reference is held to the same table, since later tests rely on it as the
            // measure.
            FilterDepthSpatialReference(*reference, c.strength);
            EXPECT_EQ(FrameValues(*reference), c.expected);
        }
    }
}

// 5 x 5 blocks on a 5 x 5 frame: only the centre changes.
TEST(FilterDepthSpatial, FiveByFiveBlocks) {
    std::vector<std::uint16_t> ramp(25);
    for (int i = 0; i < 25; ++i) {
        // 7 and 25 share no factor, so the 25 values are all different and 112 is the 13th
        // smallest, the median.
        ramp[i] = static_cast<std::uint16_t>((i * 7) % 25 + 100); // 100..124 shuffled
    }
    // Invalidates the largest values: with 12, those from 113 up go and 100..112 remain, so the
    // result is still 112; with 13, 100..111 remain and the largest is 111.
    auto withInvalid = [&](int invalid) {
        std::vector<std::uint16_t> values = ramp;
        for (int i = 0; i < 25 && invalid > 0; ++i) {
            if (values[i] >= 125 - invalid) {
                values[i] = X;
            }
        }
        return values;
    };
    struct Case {
        const char* name;
        int strength;
        std::vector<std::uint16_t> input;
        std::uint16_t centre;
    };
    const Case cases[] = {
        {"all valid: the 13th smallest", 2, ramp, 112},
        {"default strength 50 uses 5 x 5", 50, ramp, 112},
        {"12 invalid: 13 valid, the 13th is the largest", 2, withInvalid(12), 112},
        {"13 invalid: 12 valid, the largest", 2, withInvalid(13), 111},
        {"24 invalid: the only valid one", 2, withInvalid(24), 100},
        {"all invalid", 2, std::vector<std::uint16_t>(25, X), X},
        {"strength 1 on the same frame", 1, ramp, 0},
    };
    for (const Case& c : cases) {
        for (SimdLevel level : LevelsToTest()) {
            SCOPED_TRACE(std::string(c.name) + ", " + LevelName(level));
            auto frame = MakeFrame(5, 5, c.input);
            FilterDepthSpatial(*frame, c.strength, level);
            auto reference = MakeFrame(5, 5, c.input);
            FilterDepthSpatialReference(*reference, c.strength);
            EXPECT_EQ(FrameValues(*frame), FrameValues(*reference));
            // Strength 1 changes the nine inner pixels, so that case is compared with the
            // reference alone and its centre is unused. For 5 x 5 blocks index 12, row 2 and
            // column 2, is the one pixel that changes.
            if (c.strength >= 2) {
                std::vector<std::uint16_t> expected = c.input;
                expected[12] = c.centre;
                EXPECT_EQ(FrameValues(*frame), expected);
            }
        }
    }
}

// Random frames of many shapes, with ties and invalid samples: every vector width gives the
// reference's result pixel for pixel.
TEST(FilterDepthSpatial, EveryWidthEqualsReference) {
    struct Case {
        const char* name;
        int width, height;
        double invalidShare;
        int valueRange;
    };
    // The widths aim at the choice of kernel: 9 leaves 7 inner pixels for 3 x 3 blocks and 5 for 5
    // x 5, below the 8 lanes of SSE2, while 21 leaves 19 and 17, which 8 does not divide. The
    // small value ranges make ties frequent.
    const Case cases[] = {
        {"smallest 5 x 5", 5, 5, 0.3, 50},   {"narrower than 8 lanes", 9, 9, 0.3, 50},
        {"odd shape", 37, 6, 0.5, 20},       {"one vector and a bit", 21, 11, 0.2, 1000},
        {"no invalid", 64, 40, 0.0, 65535},  {"mostly invalid", 70, 33, 0.8, 65535},
        {"all invalid", 40, 7, 1.0, 10},     {"many ties", 100, 50, 0.4, 3},
        {"320 x 240", 320, 240, 0.25, 4000}, {"640 x 480", 640, 480, 0.25, 4000},
        {"tall and thin", 6, 300, 0.3, 100},
    };
    std::mt19937 random(12345);
    for (const Case& c : cases) {
        std::bernoulli_distribution invalid(c.invalidShare);
        std::uniform_int_distribution<int> value(0, c.valueRange - 1);
        std::vector<std::uint16_t> input(c.width * c.height);
        for (auto& v : input) {
            v = invalid(random) ? X : static_cast<std::uint16_t>(std::min(value(random), 65534));
        }
        for (int strength : {1, 2}) {
            auto reference = MakeFrame(c.width, c.height, input);
            FilterDepthSpatialReference(*reference, strength);
            for (SimdLevel level : LevelsToTest()) {
                SCOPED_TRACE(std::string(c.name) + ", strength " + std::to_string(strength) + ", " +
                             LevelName(level));
                auto frame = MakeFrame(c.width, c.height, input);
                FilterDepthSpatial(*frame, strength, level);
                EXPECT_EQ(FrameValues(*frame), FrameValues(*reference));
            }
        }
    }
}

TEST(FilterDepthSpatial, FrameSizesOutsideTheBuffersAreLeftAlone) {
    struct Case {
        const char* name;
        int width, height;
    };
    // 1000 x 1000 fails the comparison with the buffer's size; -5 and 0 fail the earlier test for
    // a whole block.
    const Case cases[] = {
        {"larger than the buffer", 1000, 1000},
        {"negative width", -5, 10},
        {"zero height", 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = std::make_unique<FrameDepth>();
        frame->width = c.width;
        frame->height = c.height;
        frame->data[MaxFrameWidth + 1] = 7;
        // The buffer is compared whole, because FrameValues cannot be used with sizes that do not
        // describe a range inside it.
        const std::vector<std::uint16_t> before = frame->data;
        FilterDepthSpatial(*frame, 2);
        EXPECT_EQ(frame->data, before);
    }
}

// 0-1 principle: a comparator network picks the k-th smallest of any input exactly when it
// does so for every input of zeros and ones. All 2^n such inputs are run through the two
// stages (each column sorted, then the block network), 64 at a time, with AND as the minimum
// and OR as the maximum.
struct BitOps {
    using V = std::uint64_t;
    static V Min(V a, V b) { return a & b; }
    static V Max(V a, V b) { return a | b; }
};

// Side 3 runs 2^9 = 512 inputs in 8 words, side 5 runs 2^25 = 33,554,432 in 524,288 words. A lane
// is one bit position across the lines v, and holds one complete input.
template <int Side> static void CheckMedianOnAllBinaryInputs() {
    constexpr int Inputs = Side * Side;
    constexpr const auto& sort = ColumnSortNetworkOf<Side>;
    constexpr const auto& median = BlockMedianNetworkOf<Side>;
    constexpr int k = Inputs / 2 + 1; // the median is 1 when at most k - 1 inputs are 0
    // The first six inputs take their values from the lane number, which gives the 64 lanes their
    // 64 different patterns. Lane 5 is binary 101, so inputs 0 and 2 are one and laneOnes[5] is 2.
    std::uint64_t laneLines[6] = {};
    int laneOnes[64] = {};
    for (int lane = 0; lane < 64; ++lane) {
        laneOnes[lane] = std::popcount(unsigned(lane));
        for (int bit = 0; bit < 6; ++bit) {
            if (lane >> bit & 1) {
                laneLines[bit] |= std::uint64_t{1} << lane;
            }
        }
    }
    int failures = 0;
    for (std::uint32_t word = 0; word < (1u << (Inputs - 6)); ++word) {
        std::uint64_t v[Inputs];
        for (int i = 0; i < Inputs; ++i) {
            // The remaining inputs are the bits of word, the same in all 64 lanes, hence lines of
            // only ones or only zeros.
            v[i] = i < 6 ? laneLines[i] : ((word >> (i - 6)) & 1 ? ~std::uint64_t{0} : 0);
        }
        for (int column = 0; column < Side; ++column) {
            ApplyNetwork<BitOps, sort>(v + Side * column, std::make_index_sequence<sort.count>());
        }
        ApplyNetwork<BitOps, median>(v, std::make_index_sequence<median.count>());
        std::uint64_t expected = 0;
        for (int lane = 0; lane < 64; ++lane) {
            // The k-th smallest is one when at least Inputs - k + 1 values are one: 5 of 9, or 13
            // of 25. The ones are those of the lane number plus those of word.
            if (laneOnes[lane] + std::popcount(word) >= Inputs - k + 1) {
                expected |= std::uint64_t{1} << lane;
            }
        }
        // The result is on the middle line, 4 or 12. Failures are all counted, but only the first
        // four are printed, so a broken network does not flood the log.
        if (v[(Inputs - 1) / 2] != expected && ++failures < 5) {
            ADD_FAILURE() << "inputs " << word << " * 64";
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(MedianNetwork, ColumnSortsSortEveryBinaryInput) {
    struct Case {
        const char* name;
        int side, count;
    };
    // The counts pin the networks' lengths, so a comparator added or lost shows even if the result
    // is still sorted.
    const Case cases[] = {{"3", 3, 3}, {"5", 5, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Comparator* steps =
            c.side == 3 ? ColumnSortNetworkOf<3>.steps : ColumnSortNetworkOf<5>.steps;
        const int count = c.side == 3 ? ColumnSortNetworkOf<3>.count : ColumnSortNetworkOf<5>.count;
        EXPECT_EQ(count, c.count);
        for (int input = 0; input < (1 << c.side); ++input) {
            int lines[5];
            for (int i = 0; i < c.side; ++i) {
                lines[i] = input >> i & 1;
            }
            for (int n = 0; n < count; ++n) {
                // Both results are taken before either line is written, as the first write would
                // destroy an operand of the second.
                const int low = std::min(lines[steps[n].low], lines[steps[n].high]);
                const int high = std::max(lines[steps[n].low], lines[steps[n].high]);
                lines[steps[n].low] = low;
                lines[steps[n].high] = high;
            }
            EXPECT_TRUE(std::is_sorted(lines, lines + c.side)) << input;
        }
    }
}

TEST(MedianNetwork, Median3x3OnAllBinaryInputs) {
    EXPECT_EQ(BlockMedianNetworkOf<3>.count, 17);
    CheckMedianOnAllBinaryInputs<3>();
}

TEST(MedianNetwork, Median5x5OnAllBinaryInputs) {
    EXPECT_EQ(BlockMedianNetworkOf<5>.count, 85);
    CheckMedianOnAllBinaryInputs<5>();
}

// ---- temporal filter ----

static std::unique_ptr<Sensor> MakeSensor(std::int32_t temporalFilter) {
    auto sensor = std::make_unique<Sensor>();
    sensor->TemporalFilter = temporalFilter;
    // 320 * 240 = 76,800 samples, as many as the history covers, so the filter reaches the whole
    // frame.
    sensor->depthFrame.width = 320;
    sensor->depthFrame.height = 240;
    return sensor;
}

// Feeds one frame in which pixel p holds the sample plus a small per-pixel offset (so that
// pixels differ), filters it and returns pixel 0's result; checks that every other pixel
// came out with the same offset.
static std::uint16_t FeedSample(Sensor& sensor, std::uint16_t sample, int sensorIndex = 0) {
    for (int p = 0; p < HistoryPixels; ++p) {
        // Offsets 0 to 4 leave the order of a pixel's samples unchanged and shift median and
        // truncated mean by the same whole number, so pixel 0's result predicts the others. A
        // pixel mixed up with its neighbour would break the pattern.
        sensor.depthFrame.data[p] = sample == X ? X : static_cast<std::uint16_t>(sample + p % 5);
    }
    FilterDepthTemporal(sensor, sensorIndex);
    const std::uint16_t result = sensor.depthFrame.data[0];
    for (int p = 1; p < HistoryPixels; ++p) {
        const std::uint16_t expected = result == X ? X : static_cast<std::uint16_t>(result + p % 5);
        if (sensor.depthFrame.data[p] != expected) {
            ADD_FAILURE() << "pixel " << p << " is " << sensor.depthFrame.data[p];
            break;
        }
    }
    return result;
}

TEST(FilterDepthTemporal, Examples) {
    struct Case {
        const char* name;
        std::int32_t temporalFilter;
        std::vector<std::uint16_t> samples;
        std::uint16_t expected; // after the last sample
    };
    // With a window of 3, the fourth sample of 30, 10, 20, 90 overwrites 30, and 90, 10, 20 have
    // the median 20. Slots not yet written hold X and do not count: 50, 10 in a window of 5 give
    // place (2 - 1) / 2 = 0 of the sorted pair, 10, and the mean 30. 1, 2, 3, 4 give place 1, the
    // lower middle value 2.
    const Case cases[] = {
        {"median of 4", 4, {10, 20, 30, 40}, 20},
        {"median of 4 in another order", 4, {40, 10, 30, 20}, 20},
        {"mean of 4", -4, {10, 20, 30, 40}, 25},
        {"median of 5 with two invalid", 5, {100, X, 300, X, 200}, 200},
        {"mean of 5 with two invalid", -5, {100, X, 300, X, 200}, 200},
        {"mean truncates", -3, {10, 10, 11}, 10},
        {"median of only invalid", 3, {X, X, X}, X},
        {"mean of only invalid", -3, {X, X, X}, X},
        {"window of 1 keeps the value", 1, {5, 70, 33}, 33},
        {"window of -1 keeps the value", -1, {5, 70, 33}, 33},
        {"one valid sample", 4, {X, X, 17, X}, 17},
        {"before the window is full", 5, {50, 10}, 10},
        {"mean before the window is full", -5, {50, 10}, 30},
        {"the oldest sample leaves first", 3, {30, 10, 20, 90}, 20},
        {"follows a changed scene", 3, {10, 10, 10, 500, 500}, 500},
        {"mean follows a changed scene", -2, {10, 10, 10, 500, 500}, 500},
        {"lower of the two middle ones", 6, {1, 2, 3, 4, X, X}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = MakeSensor(c.temporalFilter);
        std::uint16_t result = 0;
        for (std::uint16_t sample : c.samples) {
            result = FeedSample(*sensor, sample);
        }
        EXPECT_EQ(result, c.expected);
    }
}

// A model of the history as a plain ring of slots: record at historyIndex, advance and wrap,
// then take the statistic of slots 0..N-1 from a sorted copy, leaving the ring untouched.
struct RingModel {
    std::vector<std::uint16_t> slots;
    int index = 0;

    // Sorts afresh for each sample, unlike the filter, which updates its statistics step by step;
    // an error that builds up over many frames therefore shows as a difference.
    std::uint16_t Feed(std::uint16_t sample, std::int32_t temporalFilter) {
        const int window = TemporalWindow(temporalFilter);
        // Grows but does not shrink, as the filter's history does, so index stays inside slots
        // after the window gets smaller.
        if (int(slots.size()) < window) {
            slots.resize(window, X);
        }
        // index may lie at or beyond a window that has just shrunk; the sample is then kept but
        // left out of the statistic below.
        slots[index] = sample;
        index += 1;
        if (index >= window) {
            index = 0;
        }
        std::vector<std::uint16_t> valid;
        for (int s = 0; s < window; ++s) {
            if (slots[s] != X) {
                valid.push_back(slots[s]);
            }
        }
        if (valid.empty()) {
            return X;
        }
        std::sort(valid.begin(), valid.end());
        if (temporalFilter > 0) {
            return valid[(valid.size() - 1) / 2];
        }
        std::uint64_t sum = 0;
        for (std::uint16_t v : valid) {
            sum += v;
        }
        return static_cast<std::uint16_t>(sum / valid.size());
    }
};

// Long random runs through changes of the window and the mode (growing, shrinking below the
// slot written next, switching between median and mean): the filter equals the model on every
// frame and every pixel.
TEST(FilterDepthTemporal, EqualsAPlainRing) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, int>> phases; // setting, frames
        int valueRange;
    };
    // In "shrink below the next slot", 8 frames bring the index to 8. The first sample under
    // window 3 lands in slot 8, outside the window, and the index returns to 0; the later window
    // of 10 brings that sample back into play.
    const Case cases[] = {
        {"median 7", {{7, 40}}, 20},
        {"mean 6", {{-6, 40}}, 1000},
        {"grow and shrink", {{3, 7}, {9, 13}, {4, 6}, {12, 20}, {2, 9}}, 30},
        {"switch modes", {{5, 11}, {-5, 9}, {8, 10}, {-3, 12}, {6, 8}}, 50},
        {"shrink below the next slot", {{10, 8}, {3, 5}, {10, 12}}, 100},
        {"long window", {{100, 110}}, 3000},
        {"long window, values over every bin", {{70, 80}}, 65000},
        {"from sorted to counted and back", {{60, 70}, {65, 70}, {-65, 10}, {64, 10}}, 2000},
    };
    // 31 different histories are run side by side, as one call filters 76,800 pixels anyway. Being
    // odd, 31 puts a stream at changing positions within blocks of 8, 16 or 32 pixels.
    constexpr int Streams = 31;
    std::mt19937 random(99);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = MakeSensor(0);
        std::vector<RingModel> models(Streams);
        // Streams differ in spread: the full range, a 16th, a 256th and a 4096th of it.
        std::vector<std::uniform_int_distribution<int>> values;
        for (int s = 0; s < Streams; ++s) {
            // The shifts are 0, 4, 8 and 12 bits. max keeps two values in play where the shift
            // leaves nothing: 1000 >> 12 is 0, so that stream draws 0 or 1.
            values.emplace_back(0, std::max(c.valueRange >> (s % 4 * 4), 1));
        }
        std::bernoulli_distribution invalid(0.2);
        int frame = 0;
        for (const auto& [setting, frames] : c.phases) {
            // Sensor and models live on through the phases, so a change of setting meets a filled
            // history.
            sensor->TemporalFilter = setting;
            for (int f = 0; f < frames; ++f, ++frame) {
                std::uint16_t samples[Streams];
                std::uint16_t expected[Streams];
                for (int s = 0; s < Streams; ++s) {
                    samples[s] =
                        invalid(random) ? X : static_cast<std::uint16_t>(values[s](random));
                    expected[s] = models[s].Feed(samples[s], setting);
                }
                for (int p = 0; p < HistoryPixels; ++p) {
                    sensor->depthFrame.data[p] = samples[p % Streams];
                }
                FilterDepthTemporal(*sensor, 1);
                for (int p = 0; p < HistoryPixels; ++p) {
                    if (sensor->depthFrame.data[p] != expected[p % Streams]) {
                        FAIL() << "frame " << frame << ", pixel " << p << ": "
                               << sensor->depthFrame.data[p] << " instead of "
                               << expected[p % Streams];
                    }
                }
            }
        }
    }
}

TEST(FilterDepthTemporal, PrintsTOnEachWrapOfTheFirstSensor) {
    struct Case {
        const char* name;
        std::int32_t temporalFilter;
        int sensorIndex;
        int runs;
        std::string expected;
    };
    // A window of 3 wraps after runs 3 and 6, so 7 runs print two letters and 9 print three.
    const Case cases[] = {
        {"every third run", 3, 0, 7, "tt"},
        {"mean counts the same", -3, 0, 9, "ttt"},
        {"every run with a window of 1", 1, 0, 4, "tttt"},
        {"other sensors stay quiet", 3, 1, 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = MakeSensor(c.temporalFilter);
        testing::internal::CaptureStdout();
        for (int run = 0; run < c.runs; ++run) {
            FilterDepthTemporal(*sensor, c.sensorIndex);
        }
        // The letters come without a newline and may still sit in the buffer; flushing brings them
        // into the captured text.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    }
}

TEST(FilterDepthTemporal, HistoryIsMadeAndGrownOnDemand) {
    auto sensor = MakeSensor(0);
    EXPECT_TRUE(sensor->depthHistory.empty());
    EXPECT_EQ(sensor->historySlots, 0);

    struct Step {
        const char* name;
        std::int32_t temporalFilter;
        std::uint16_t sample;
        int slots;                            // afterwards
        std::vector<std::uint16_t> pixelZero; // slots of pixel 0 afterwards
    };
    // The third sample goes to slot 2, although the window is now 2, and the index wraps to 0. So
    // 14 replaces 11 after growing to 5 slots, and 15 goes to slot 1 after growing to 1000.
    const Step steps[] = {
        {"first use", 3, 11, 3, {11, X, X}},
        {"second sample", 3, 12, 3, {11, 12, X}},
        {"smaller window keeps the size", -2, 13, 3, {11, 12, 13}},
        {"larger window grows, keeping samples", 5, 14, 5, {14, 12, 13, X, X}},
        {"below -1000 acts as -1000", -5000, 15, 1000, {14, 15, 13, X, X}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        sensor->TemporalFilter = step.temporalFilter;
        FeedSample(*sensor, step.sample);
        ASSERT_EQ(sensor->historySlots, step.slots);
        ASSERT_EQ(sensor->depthHistory.size(), size_t(HistoryPixels) * step.slots);
        for (int s = 0; s < int(step.pixelZero.size()); ++s) {
            EXPECT_EQ(DepthHistorySample(*sensor, 0, s), step.pixelZero[s]) << "slot " << s;
        }
        // Pixels 7 and 76,799 (offsets 2 and 4) were grown the same way.
        for (int s = 0; s < int(step.pixelZero.size()); ++s) {
            EXPECT_EQ(DepthHistorySample(*sensor, 7, s),
                      step.pixelZero[s] == X ? X : step.pixelZero[s] + 2);
            EXPECT_EQ(DepthHistorySample(*sensor, HistoryPixels - 1, s),
                      step.pixelZero[s] == X ? X : step.pixelZero[s] + 4);
        }
    }
    EXPECT_NE(sensor->temporalState, nullptr);
    ReleaseDepthHistory(*sensor);
    // Zero capacity shows that the memory was freed, not just emptied.
    EXPECT_EQ(sensor->depthHistory.capacity(), 0u);
    EXPECT_EQ(sensor->temporalState, nullptr);
    EXPECT_EQ(sensor->historySlots, 0);
    EXPECT_EQ(sensor->historyIndex, 0);
}

TEST(FilterDepthTemporal, WindowBounds) {
    struct Case {
        std::int32_t setting;
        int window;
    };
    // INT_MIN is the case to watch: its magnitude, 2,147,483,648, does not fit in an int.
    const Case cases[] = {{1, 1},        {-1, 1},         {999, 999},
                          {1000, 1000},  {1001, 1000},    {-1000, 1000},
                          {-1001, 1000}, {INT_MIN, 1000}, {INT_MAX, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(TemporalWindow(c.setting), c.window);
    }
}

// Only the first 76,800 values are filtered, whatever the frame's size.
TEST(FilterDepthTemporal, LargeFramesFilterTheFirst76800Values) {
    auto sensor = MakeSensor(-2);
    sensor->depthFrame.width = 640;
    sensor->depthFrame.height = 480;
    for (int run = 0; run < 2; ++run) {
        // Filled anew for each run, since the first 76,800 values were replaced by the filter's
        // results. The second run averages 100 and 200 to 150.
        std::fill(sensor->depthFrame.data.begin(), sensor->depthFrame.data.end(),
                  run == 0 ? 100 : 200);
        FilterDepthTemporal(*sensor, 0);
    }
    EXPECT_EQ(sensor->depthFrame.data[0], 150);
    // Checked on both sides of the limit: index 76,799 is averaged, index 76,800 keeps the raw
    // 200.
    EXPECT_EQ(sensor->depthFrame.data[HistoryPixels - 1], 150);
    EXPECT_EQ(sensor->depthFrame.data[HistoryPixels], 200);
    EXPECT_EQ(sensor->depthFrame.data[MaxFrameSamples - 1], 200);
}
