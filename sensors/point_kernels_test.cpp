// Tests of the point loops: every vector width against the plain loop, bit for bit.
#include "sensors/camera_model.h"
#include "sensors/point_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Equal bit for bit, or both NaN (the sign of a NaN follows operand order, and nothing reads
// it).
bool SameFloat(float a, float b) {
    // NaNs are settled before the byte comparison, which would tell two NaNs of different sign
    // apart. A NaN against a number is a mismatch.
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    // Comparing bytes also tells 0 from -0, which == would call equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

::testing::AssertionResult SamePoints(const std::vector<Point3>& a, const std::vector<Point3>& b) {
    // Checked first because the loop indexes b by the size of a.
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameFloat(a[i].x, b[i].x) || !SameFloat(a[i].y, b[i].y) ||
            !SameFloat(a[i].z, b[i].z)) {
            return ::testing::AssertionFailure()
                   << "point " << i << ": (" << a[i].x << ", " << a[i].y << ", " << a[i].z
                   << ") against (" << b[i].x << ", " << b[i].y << ", " << b[i].z << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A level with the name that SCOPED_TRACE prints when a comparison fails.
struct Level {
    const char* name;
    PointKernelLevel level;
};

// The vector levels this processor runs.
std::vector<Level> VectorLevels() {
    std::vector<Level> levels = {{"SSE2", PointKernelLevel::Sse2}};
    // The AVX2 loops would run instructions that a lesser processor lacks, so there the tests
    // cover SSE2 alone.
    if (BestPointKernelLevel() == PointKernelLevel::Avx2) {
        levels.push_back({"AVX2", PointKernelLevel::Avx2});
    }
    return levels;
}

// Random samples with the ones that matter often: no measurement, 0, the largest and 1.
std::vector<std::uint16_t> Samples(std::mt19937& random, int count) {
    const std::uint16_t specials[] = {NoMeasurement, 0, 65534, 1};
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(count));
    for (auto& s : samples) {
        // Picks 0 to 3 take a special value, so about half the samples are special and even a
        // short row is likely to hold one. The rest are drawn from 0 to 65534.
        const unsigned pick = random() % 8;
        s = pick < 4 ? specials[pick] : static_cast<std::uint16_t>(random() % 65535);
    }
    return samples;
}

} // namespace

TEST(PointKernels, BestLevelIsAtLeastSse2) {
    EXPECT_NE(BestPointKernelLevel(), PointKernelLevel::Plain);
}

// Rows of every length around the vector widths, with column and row factors as the camera
// makes them and random ones.
TEST(PointKernels, ConvertEqualsThePlainLoop) {
    // The fixed seed repeats the same rows on each run, so a failing count can be reproduced. The
    // generator runs on from level to level, so each level gets its own rows and is compared with
    // the plain loop on those.
    std::mt19937 random(17);
    std::uniform_real_distribution<float> factor(-1.5f, 1.5f);
    const PointKernels plain = PointKernelsAt(PointKernelLevel::Plain);
    for (const Level& level : VectorLevels()) {
        SCOPED_TRACE(level.name);
        const PointKernels kernels = PointKernelsAt(level.level);
        // From no points to 41, which is five AVX2 vectors or ten SSE2 vectors and one point left
        // over; lengths below 4 use only the tail loop.
        for (int count = 0; count <= 41; ++count) {
            SCOPED_TRACE("count " + std::to_string(count));
            const std::vector<std::uint16_t> samples = Samples(random, count);
            std::vector<float> columnFactor(static_cast<std::size_t>(count));
            const Intrinsics k = IntrinsicsForSize(count, 7);
            for (int u = 0; u < count; ++u) {
                // Even counts use the camera's factors, odd counts random ones. Random factors
                // still reach the vector loops through rows such as 9, where one point is left
                // over.
                columnFactor[u] =
                    count % 2 == 0 ? (static_cast<float>(u) - k.cx) / k.fx : factor(random);
            }
            // A zero factor in a third of the rows makes y a zero for measured samples, while a
            // missing one must still give NaN, since 0 times NaN is NaN.
            const float rowFactor = count % 3 == 0 ? 0.0f : factor(random);
            // One point more than the row holds, set to 7 in both vectors: a kernel that writes
            // past count changes it and fails the comparison.
            std::vector<Point3> expected(static_cast<std::size_t>(count) + 1, Point3{7, 7, 7});
            std::vector<Point3> actual = expected;
            plain.convertRow(samples.data(), count, columnFactor.data(), rowFactor,
                             expected.data());
            kernels.convertRow(samples.data(), count, columnFactor.data(), rowFactor,
                               actual.data());
            EXPECT_TRUE(SamePoints(actual, expected)); // the point after the row untouched
        }
    }
}

TEST(PointKernels, RotateEqualsThePlainLoop) {
    struct Row {
        const char* name;
        float angleX, angleY, angleZ;
    };
    const Row rows[] = {
        {"no rotation", 0, 0, 0},       {"default pose", 90, 0, 0},
        {"about z only", 0, 0, 37.5f},  {"all three", 72.5f, -12, 200},
        {"half turns", 180, -180, 180}, {"odd angles", 1e-3f, 359.9f, -725},
    };
    std::mt19937 random(23);
    std::uniform_real_distribution<float> coordinate(-70000, 70000);
    const PointKernels plain = PointKernelsAt(PointKernelLevel::Plain);
    for (const Level& level : VectorLevels()) {
        SCOPED_TRACE(level.name);
        const PointKernels kernels = PointKernelsAt(level.level);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Rotation r = RotationZYX(row.angleX, row.angleY, row.angleZ);
            float m[9];
            for (int i = 0; i < 9; ++i) {
                // Flattens the matrix by rows, as the kernels read it: i = 5 is row 1, column 2.
                // Narrowing to float happens once, so both kernels get the same nine values.
                m[i] = static_cast<float>(r.m[i / 3][i % 3]);
            }
            // Lengths just below, at and above multiples of 4 and 8; 1001 leaves one point over
            // for either width after a long run of full vectors.
            for (int count : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 40, 1001}) {
                SCOPED_TRACE("count " + std::to_string(count));
                std::vector<Point3> expected(static_cast<std::size_t>(count) + 1);
                const float nan = std::nanf("");
                for (auto& p : expected) {
                    const unsigned pick = random() % 10;
                    // About a tenth of the points are NaN and a tenth are zeros of mixed sign,
                    // where a changed order of operations could show in the sign of the result.
                    // The other points get three random coordinates.
                    p = pick == 0 ? Point3{nan, nan, -nan}
                        : pick == 1
                            ? Point3{0.0f, -0.0f, 0.0f}
                            : Point3{coordinate(random), coordinate(random), coordinate(random)};
                }
                // Copied before either call, because rotate overwrites its input; both kernels
                // must start from the same points.
                std::vector<Point3> actual = expected;
                plain.rotate(expected.data(), count, m);
                kernels.rotate(actual.data(), count, m);
                EXPECT_TRUE(SamePoints(actual, expected));
            }
        }
    }
}

// Conversion and two rotations in one pass equal the three plain loops one after the other.
TEST(PointKernels, ConvertRotateEqualsThePlainLoops) {
    std::mt19937 random(31);
    const PointKernels plain = PointKernelsAt(PointKernelLevel::Plain);
    std::vector<Level> levels = VectorLevels();
    // The plain level is tested too, since its convertRotateRow is a function of its own that has
    // to agree with the three separate calls.
    levels.insert(levels.begin(), {"plain", PointKernelLevel::Plain});
    for (const Level& level : levels) {
        SCOPED_TRACE(level.name);
        const PointKernels kernels = PointKernelsAt(level.level);
        for (int count = 0; count <= 41; ++count) {
            SCOPED_TRACE("count " + std::to_string(count));
            const std::vector<std::uint16_t> samples = Samples(random, count);
            // A row of no points still asks for a width of 1, so the intrinsics are not computed
            // for an empty image.
            const Intrinsics k = IntrinsicsForSize(std::max(count, 1), 9);
            std::vector<float> columnFactor(static_cast<std::size_t>(count));
            for (int u = 0; u < count; ++u) {
                columnFactor[u] = (static_cast<float>(u) - k.cx) / k.fx;
            }
            // The row index count % 9 stays within the nine rows given to IntrinsicsForSize.
            const float rowFactor = -(static_cast<float>(count % 9) - k.cy) / k.fy;
            float first[9];
            float second[9];
            const Rotation r1 = RotationZYX(90 + count, -7.5, 3 * count);
            // Even counts turn by zero the second time, odd ones by a changing angle: count 5
            // gives (95, -7.5, 15) and then (0, 0, 38).
            const Rotation r2 = RotationZYX(0, 0, count % 2 == 0 ? 0.0 : 33.0 + count);
            for (int i = 0; i < 9; ++i) {
                first[i] = static_cast<float>(r1.m[i / 3][i % 3]);
                second[i] = static_cast<float>(r2.m[i / 3][i % 3]);
            }
            std::vector<Point3> expected(static_cast<std::size_t>(count) + 1, Point3{7, 7, 7});
            std::vector<Point3> actual = expected;
            plain.convertRow(samples.data(), count, columnFactor.data(), rowFactor,
                             expected.data());
            // First must come before second, as matrix products depend on order. Multiplying the
            // two matrices beforehand would round differently and lose bit equality.
            plain.rotate(expected.data(), count, first);
            plain.rotate(expected.data(), count, second);
            kernels.convertRotateRow(samples.data(), count, columnFactor.data(), rowFactor, first,
                                     second, actual.data());
            EXPECT_TRUE(SamePoints(actual, expected)); // the point after the row untouched
        }
    }
}

// Through the camera's calls: a frame converted and rotated twice at the widest level equals
// the plain loops, for frame sizes whose rows are no multiple of the vector width too, and so
// does the one call that does all three.
TEST(PointKernels, FrameCallsEqualThePlainLoops) {
    struct Row {
        const char* name;
        int width, height;
    };
    // A width of 13 leaves five points over with eight lanes and one with four; a width of 1 never
    // fills a vector.
    const Row rows[] = {{"QVGA", 320, 240}, {"VGA", 640, 480}, {"odd", 13, 5}, {"one", 1, 1}};
    std::mt19937 random(29);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameDepth depth;
        depth.width = row.width;
        depth.height = row.height;
        const std::vector<std::uint16_t> samples = Samples(random, row.width * row.height);
        std::copy(samples.begin(), samples.end(), depth.data.begin());
        Frame3d frame;
        // These are assertions and not expectations because the comparison below means nothing if
        // a step failed. Each rotation works on the points that the call before it left.
        ASSERT_EQ(frame.Convert(depth), 0);
        ASSERT_EQ(frame.RotateZYX(90, 10, -30), 0);
        ASSERT_EQ(frame.RotateZYX(0, 0, 45), 0);

        const Intrinsics k = IntrinsicsForSize(row.width, row.height);
        std::vector<float> columnFactor(static_cast<std::size_t>(row.width));
        for (int u = 0; u < row.width; ++u) {
            columnFactor[u] = (static_cast<float>(u) - k.cx) / k.fx;
        }
        std::vector<Point3> expected(static_cast<std::size_t>(row.width) * row.height);
        const PointKernels plain = PointKernelsAt(PointKernelLevel::Plain);
        for (int v = 0; v < row.height; ++v) {
            const std::size_t first = static_cast<std::size_t>(v) * row.width;
            // Column factors are shared by the whole frame, while the row factor changes with v.
            // Rows lie end to end: at width 13, row 2 starts at point 26.
            plain.convertRow(samples.data() + first, row.width, columnFactor.data(),
                             -(static_cast<float>(v) - k.cy) / k.fy, expected.data() + first);
        }
        // The same angles in the same order as the two RotateZYX calls above.
        for (const auto& angles : {std::array<float, 3>{90, 10, -30}, {0, 0, 45}}) {
            const Rotation r = RotationZYX(angles[0], angles[1], angles[2]);
            float m[9];
            for (int i = 0; i < 9; ++i) {
                m[i] = static_cast<float>(r.m[i / 3][i % 3]);
            }
            plain.rotate(expected.data(), static_cast<int>(expected.size()), m);
        }
        const auto end = static_cast<std::ptrdiff_t>(expected.size());
        // Only the first width * height points belong to this frame, so nothing beyond them is
        // compared.
        const std::vector<Point3> actual(frame.points.begin(), frame.points.begin() + end);
        EXPECT_TRUE(SamePoints(actual, expected));

        Frame3d fused;
        // The first three angles are those of the first rotation and 45 is the z angle of the
        // second. A new Frame3d is used so that the size and points checked below can come only
        // from this call.
        ASSERT_EQ(fused.ConvertRotated(depth, 90, 10, -30, 45), 0);
        EXPECT_EQ(fused.width, row.width);
        EXPECT_EQ(fused.height, row.height);
        EXPECT_EQ(fused.sampleCount, row.width * row.height);
        const std::vector<Point3> once(fused.points.begin(), fused.points.begin() + end);
        EXPECT_TRUE(SamePoints(once, expected));
    }
}
