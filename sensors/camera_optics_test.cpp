// Tests of each camera's own optics: the conversion to points with them, their place in capture
// files (version 2 beside version 1) and in the camera protocol, and the simulator serving and
// recording optics other than the default.
#include "camera/tof.h"
#include "sensors/camera_model.h"
#include "sensors/camera_protocol.h"
#include "sensors/capture_file.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_server.h"
#include "sensors/test_support.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>

namespace {

constexpr double Degrees = std::numbers::pi / 180.0;

// A frame of one depth everywhere: a wall square to the optical axis.
FrameDepth PlaneFrame(int width, int height, std::uint16_t depth, const Intrinsics& optics) {
    FrameDepth frame;
    frame.width = width;
    frame.height = height;
    frame.sampleCount = width * height;
    std::fill_n(frame.data.begin(), frame.sampleCount, depth);
    frame.intrinsics = optics;
    return frame;
}

std::uint32_t U32At(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Room points of a frame as the pipeline makes them: converted, turned by the pose, moved to the
// lens's place.
Point3 RoomPoint(const Frame3d& points, const SimPose& pose, std::size_t index) {
    const Point3& p = points.points[index];
    return {p.x + pose.LocationX, p.y + pose.LocationY, p.z + pose.LocationZ};
}

// How many valid points of a simulated room frame lie more than tolerance outside the room's
// walls, floor and ceiling (everything the simulator draws is inside them), and how many are
// valid at all.
struct RoomFit {
    int valid = 0;
    int outside = 0;
};

RoomFit FitRoom(const FrameDepth& depth, const SimPose& pose, float tolerance) {
    Frame3d points;
    EXPECT_EQ(points.ConvertRotated(depth, pose.AngleX, pose.AngleY, pose.AngleZ, pose.AngleD), 0);
    RoomFit fit;
    for (std::size_t i = 0; i < static_cast<std::size_t>(depth.sampleCount); ++i) {
        if (depth.data[i] == NoMeasurement) {
            continue;
        }
        const Point3 p = RoomPoint(points, pose, i);
        ++fit.valid;
        const bool inside = p.x >= -3000 - tolerance && p.x <= 3000 + tolerance &&
                            p.y >= -tolerance && p.y <= 8000 + tolerance && p.z >= -tolerance &&
                            p.z <= 3000 + tolerance;
        fit.outside += inside ? 0 : 1;
    }
    return fit;
}

} // namespace

TEST(CameraOptics, IntrinsicsFromFieldsOfView) {
    struct Row {
        const char* name;
        int width, height;
        double horizontal, vertical;
        float fx, fy, cx, cy;
    };
    const Row rows[] = {
        {"90 wide, square pixels, is the default", 320, 240, 90, 0, 160, 160, 159.5f, 119.5f},
        {"90 x 73.74 at VGA", 640, 480, 90, 2 * std::atan(0.75) / Degrees, 320, 320, 319.5f,
         239.5f},
        {"70 x 55 at QVGA", 320, 240, 70, 55, static_cast<float>(160 / std::tan(35 * Degrees)),
         static_cast<float>(120 / std::tan(27.5 * Degrees)), 159.5f, 119.5f},
        {"70 x 55 at VGA", 640, 480, 70, 55, static_cast<float>(320 / std::tan(35 * Degrees)),
         static_cast<float>(240 / std::tan(27.5 * Degrees)), 319.5f, 239.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Intrinsics k =
            IntrinsicsForFieldOfView(row.width, row.height, row.horizontal, row.vertical);
        EXPECT_NEAR(k.fx, row.fx, 1e-3);
        EXPECT_NEAR(k.fy, row.fy, 1e-3);
        EXPECT_EQ(k.cx, row.cx);
        EXPECT_EQ(k.cy, row.cy);
    }
}

TEST(CameraOptics, ResolvingAndRecognisingTheDefault) {
    const Intrinsics vgaDefault = IntrinsicsForSize(640, 480);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        Intrinsics optics;
        bool usable, isDefault;
    };
    const Row rows[] = {
        {"zero stands for the default", {}, false, true},
        {"the default's own values", vgaDefault, true, true},
        {"70 x 55", IntrinsicsForFieldOfView(640, 480, 70, 55), true, false},
        {"off-centre", {320, 320, 300, 250}, true, false},
        {"negative focal length", {-320, 320, 319.5f, 239.5f}, false, false},
        {"zero fy", {320, 0, 319.5f, 239.5f}, false, false},
        {"not a number", {nan, 320, 319.5f, 239.5f}, false, false},
        {"infinite centre", {320, 320, inf, 239.5f}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IntrinsicsUsable(row.optics), row.usable);
        EXPECT_EQ(IsDefaultIntrinsics(row.optics, 640, 480), row.isDefault);
        const Intrinsics resolved = ResolveIntrinsics(row.optics, 640, 480);
        const Intrinsics expected = row.usable ? row.optics : vgaDefault;
        EXPECT_EQ(resolved.fx, expected.fx);
        EXPECT_EQ(resolved.fy, expected.fy);
        EXPECT_EQ(resolved.cx, expected.cx);
        EXPECT_EQ(resolved.cy, expected.cy);
    }
}

// A wall 2 m in front of the lens, square to the optical axis, fills the frame: its outermost
// pixel centres lie half a pixel inside the fields of view, and the points follow the frame's
// own optics.
TEST(CameraOptics, PlaneAtKnownDistanceThroughEachOptics) {
    struct Row {
        const char* name;
        int width, height;
        Intrinsics optics;
        double horizontal, vertical; // the fields of view the optics mean, degrees
    };
    const double defaultVertical = 2 * std::atan(0.75) / Degrees;
    const Row rows[] = {
        {"default (zero) at QVGA", 320, 240, {}, 90, defaultVertical},
        {"default (zero) at VGA", 640, 480, {}, 90, defaultVertical},
        {"90 degrees given", 320, 240, IntrinsicsForFieldOfView(320, 240, 90, 0), 90,
         defaultVertical},
        {"70 x 55 at QVGA", 320, 240, IntrinsicsForFieldOfView(320, 240, 70, 55), 70, 55},
        {"70 x 55 at VGA", 640, 480, IntrinsicsForFieldOfView(640, 480, 70, 55), 70, 55},
    };
    constexpr float Distance = 2000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FrameDepth depth = PlaneFrame(row.width, row.height, 2000, row.optics);
        Frame3d points;
        ASSERT_EQ(points.Convert(depth), 0);
        const double halfWidth = Distance * std::tan(row.horizontal / 2 * Degrees);
        const double halfHeight = Distance * std::tan(row.vertical / 2 * Degrees);
        const double inset = (row.width - 1.0) / row.width; // pixel centres, not edges
        const double insetV = (row.height - 1.0) / row.height;
        const Point3& topLeft = points.points[0];
        const Point3& bottomRight =
            points.points[static_cast<std::size_t>(row.width * row.height - 1)];
        EXPECT_NEAR(topLeft.x, -halfWidth * inset, 0.05);
        EXPECT_NEAR(topLeft.y, halfHeight * insetV, 0.05);
        EXPECT_EQ(topLeft.z, -Distance);
        EXPECT_NEAR(bottomRight.x, halfWidth * inset, 0.05);
        EXPECT_NEAR(bottomRight.y, -halfHeight * insetV, 0.05);
        // Rotated in one pass: the same points after a quarter turn about x (looking along +y).
        Frame3d rotated;
        ASSERT_EQ(rotated.ConvertRotated(depth, 90, 0, 0, 0), 0);
        EXPECT_NEAR(rotated.points[0].x, topLeft.x, 1e-3);
        EXPECT_NEAR(rotated.points[0].y, Distance, 1e-3);
        EXPECT_NEAR(rotated.points[0].z, topLeft.y, 1e-3);
    }
    // An off-centre principal point moves the zero column.
    const Intrinsics offCentre{200, 200, 100, 60};
    const FrameDepth depth = PlaneFrame(320, 240, 2000, offCentre);
    Frame3d points;
    ASSERT_EQ(points.Convert(depth), 0);
    EXPECT_EQ(points.points[60 * 320 + 100].x, 0);
    EXPECT_EQ(points.points[60 * 320 + 100].y, 0);
    EXPECT_EQ(points.points[60 * 320 + 300].x, 2000);
}

TEST(CameraOptics, ProtocolMessageRoundTripAndRefusals) {
    OpticsMessage optics;
    optics.width = 640;
    optics.height = 480;
    optics.intrinsics = IntrinsicsForFieldOfView(640, 480, 70, 55);
    const std::string bytes = EncodeOptics(optics);
    ASSERT_EQ(bytes.size(), OpticsSize);
    const auto span = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    const std::optional<OpticsMessage> decoded = DecodeOptics(span(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 640u);
    EXPECT_EQ(decoded->height, 480u);
    EXPECT_EQ(std::memcmp(&decoded->intrinsics, &optics.intrinsics, sizeof(Intrinsics)), 0);
    struct Row {
        const char* name;
        std::string payload;
    };
    std::string zeroFocal = bytes;
    std::memset(zeroFocal.data() + 8, 0, 4);
    std::string nanCentre = bytes;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(nanCentre.data() + 16, &nan, 4);
    const Row rows[] = {{"short", bytes.substr(0, 20)},
                        {"long", bytes + "x"},
                        {"zero focal length", zeroFocal},
                        {"centre not a number", nanCentre}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(DecodeOptics(span(row.payload)).has_value());
    }
}

TEST(CameraOptics, CaptureFilesCarryOpticsInVersionTwo) {
    TempDir folder;
    struct Row {
        const char* name;
        Intrinsics optics;
        std::uint32_t version;
        std::size_t headerSize;
    };
    const Row rows[] = {
        {"no optics given: version 1", {}, 1, 32},
        {"the default's values: version 1", IntrinsicsForSize(4, 2), 1, 32},
        {"own optics: version 2", {3.5f, 3.25f, 1.25f, 0.75f}, 2, 48},
    };
    const std::uint16_t depth[8] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007};
    const std::uint16_t ir[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder / "optics.bin";
        CaptureWriter writer;
        ASSERT_TRUE(OpenCaptureWriter(writer, path, 4, 2, true, row.optics));
        FrameHeader header;
        header.number = 1;
        header.width = 4;
        header.height = 2;
        header.timeMicros = 5;
        ASSERT_TRUE(WriteCaptureFrame(writer, header, depth, ir, nullptr));
        ASSERT_TRUE(CloseCaptureWriter(writer));
        const std::string bytes = ReadWholeFile(path);
        EXPECT_EQ(U32At(bytes, 8), row.version);
        EXPECT_EQ(U32At(bytes, 12), row.headerSize);
        EXPECT_EQ(bytes.size(), row.headerSize + FrameHeaderSize + 8 * 4);
        // What the camera boundary hands out when the file is replayed.
        Tof tof;
        ASSERT_EQ(tof.Open(CaptureInfo{folder / "", "optics.bin"}), 0);
        ASSERT_EQ(tof.Run(0), 0);
        FrameDepth frame;
        FrameIr frameIr;
        long number = 0;
        TimeStamp stamp;
        ASSERT_TRUE(WaitFor([&] { return tof.GetFrameStatus(number, stamp) == 0 && number > 0; }));
        ASSERT_EQ(tof.ReadFrame(frame, frameIr), 0);
        EXPECT_EQ(frame.data[7], 1007);
        EXPECT_EQ(frameIr.data[7], 8);
        const Intrinsics expected = row.version == 2 ? row.optics : Intrinsics{};
        EXPECT_EQ(std::memcmp(&frame.intrinsics, &expected, sizeof(Intrinsics)), 0);
    }
    // Unusable optics make no file.
    CaptureWriter writer;
    EXPECT_FALSE(OpenCaptureWriter(writer, folder / "bad.bin", 4, 2, true, {-1, 1, 1, 1}));
}

// A version 1 file as every earlier writer made it keeps opening with the default optics, and a
// damaged version 2 header is refused, as is any version this reader does not know.
TEST(CameraOptics, ReadersTellTheVersionsApart) {
    TempDir folder;
    const std::string v2 = folder / "v2.bin";
    {
        CaptureWriter writer;
        ASSERT_TRUE(OpenCaptureWriter(writer, v2, 3, 2, true, {2.5f, 2.5f, 1, 0.5f}));
        FrameHeader header;
        header.number = 1;
        header.width = 3;
        header.height = 2;
        const std::uint16_t samples[6] = {};
        ASSERT_TRUE(WriteCaptureFrame(writer, header, samples, samples, nullptr));
        ASSERT_TRUE(CloseCaptureWriter(writer));
    }
    const std::string good = ReadWholeFile(v2);
    // The same frame behind the 32-byte header of version 1.
    std::uint8_t oldHeader[CaptureHeaderSize];
    EncodeCaptureHeader(3, 2, oldHeader);
    const std::string v1 = std::string(reinterpret_cast<const char*>(oldHeader), sizeof oldHeader) +
                           good.substr(CaptureOpticsHeaderSize);
    const auto patched = [&](std::size_t offset, float value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    };
    const auto patchedU32 = [&](std::size_t offset, std::uint32_t value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    };
    struct Row {
        const char* name;
        std::string bytes;
        bool opens;
        std::uint32_t version;
        float fx;
    };
    const Row rows[] = {
        {"version 1", v1, true, 1, 0},
        {"version 2", good, true, 2, 2.5f},
        {"version 2 with a 32-byte header size", patchedU32(12, 32), false, 0, 0},
        {"version 1 with a 48-byte header size", patchedU32(8, 1), false, 0, 0},
        {"version 3", patchedU32(8, 3), false, 0, 0},
        {"zero focal length", patched(32, 0), false, 0, 0},
        {"negative fy", patched(36, -2), false, 0, 0},
        {"header cut inside the optics", good.substr(0, 40), false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder / "case.bin";
        WriteWholeFile(path, row.bytes);
        CaptureReader reader;
        std::string error;
        ASSERT_EQ(OpenCaptureReader(reader, path, &error), row.opens) << error;
        if (row.opens) {
            EXPECT_EQ(reader.version, row.version);
            EXPECT_EQ(reader.optics.fx, row.fx);
            ASSERT_EQ(reader.frames.size(), 1u);
            EXPECT_EQ(reader.frames[0].offset, row.version == 2 ? 48u : 32u);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The simulator with a 70 x 55 degree camera: its frames come with those optics, live and
// recorded, and only with them do the points land on the room's surfaces.
TEST(CameraOptics, SimulatorServesAndRecordsItsOwnOptics) {
    SceneOptions scene = QuietScene(0, 0);
    scene.fieldOfViewX = 70;
    scene.fieldOfViewY = 55;
    const Intrinsics expected = IntrinsicsForFieldOfView(320, 240, 70, 55);

    SimServer server;
    SimServerOptions options;
    options.port = 0;
    options.manualFrames = true;
    ASSERT_TRUE(StartSimServer(server, scene, options, nullptr));
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(server.port);
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.Run(0), 0);
    // Recorded from the live camera, started before its first frame: a version 2 file with the
    // optics that frame brought.
    TempDir folder;
    ASSERT_EQ(tof.CreateCaptureFile(CaptureInfo{folder / "", "live.bin"}), 0);
    ASSERT_EQ(tof.Capture(true), 0);
    EmitSimFrame(server, 3);
    long number = 0;
    TimeStamp stamp;
    ASSERT_TRUE(WaitFor([&] { return tof.GetFrameStatus(number, stamp) == 0 && number == 3; }));
    FrameDepth live;
    FrameIr ir;
    ASSERT_EQ(tof.ReadFrame(live, ir), 0);
    EXPECT_EQ(std::memcmp(&live.intrinsics, &expected, sizeof(Intrinsics)), 0);
    EmitSimFrame(server, 4);
    ASSERT_TRUE(WaitFor([&] { return tof.GetFrameStatus(number, stamp) == 0 && number == 4; }));
    ASSERT_EQ(tof.Capture(false), 0);
    tof.Close();
    StopSimServer(server);
    CaptureReader recorded;
    ASSERT_TRUE(OpenCaptureReader(recorded, folder / "live.bin", nullptr));
    EXPECT_EQ(recorded.version, CaptureOpticsVersion);
    EXPECT_EQ(std::memcmp(&recorded.optics, &expected, sizeof(Intrinsics)), 0);
    EXPECT_EQ(recorded.frames.size(), 2u);

    // Written directly, as `depthwatch-sim record` does.
    ASSERT_TRUE(WriteSimCapture(folder / "sim.bin", 1, scene));
    CaptureReader direct;
    ASSERT_TRUE(OpenCaptureReader(direct, folder / "sim.bin", nullptr));
    EXPECT_EQ(direct.version, CaptureOpticsVersion);
    EXPECT_EQ(std::memcmp(&direct.optics, &expected, sizeof(Intrinsics)), 0);

    // Every point of the room seen through the camera's own optics lies within a few millimetres
    // of its walls, floor and ceiling; through the default optics most of it would not.
    const RoomFit own = FitRoom(live, scene.pose, 5);
    EXPECT_GT(own.valid, 320 * 240 / 2);
    EXPECT_EQ(own.outside, 0);
    FrameDepth assumed = live;
    assumed.intrinsics = {};
    const RoomFit wrong = FitRoom(assumed, scene.pose, 5);
    EXPECT_GT(wrong.outside, wrong.valid / 10);
}

// A simulator with the default optics announces them too; the frames convert exactly as before.
TEST(CameraOptics, DefaultSimulatorKeepsTheDefaultOptics) {
    SimServer server;
    SimServerOptions options;
    options.port = 0;
    options.manualFrames = true;
    ASSERT_TRUE(StartSimServer(server, QuietScene(0, 0), options, nullptr));
    Tof tof;
    tof.info.address = "127.0.0.1:" + std::to_string(server.port);
    ASSERT_EQ(tof.Open(tof.info), 0);
    ASSERT_EQ(tof.SetCameraPixel(0), 0);
    ASSERT_EQ(tof.Run(0), 0);
    EmitSimFrame(server, 1);
    long number = 0;
    TimeStamp stamp;
    ASSERT_TRUE(WaitFor([&] { return tof.GetFrameStatus(number, stamp) == 0 && number == 1; }));
    FrameDepth live;
    FrameIr ir;
    ASSERT_EQ(tof.ReadFrame(live, ir), 0);
    EXPECT_TRUE(IsDefaultIntrinsics(live.intrinsics, 640, 480));
    Frame3d announced;
    ASSERT_EQ(announced.Convert(live), 0);
    live.intrinsics = {};
    Frame3d assumed;
    ASSERT_EQ(assumed.Convert(live), 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(live.sampleCount); i += 997) {
        EXPECT_EQ(std::memcmp(&announced.points[i], &assumed.points[i], sizeof(Point3)), 0);
    }
    EXPECT_EQ(FitRoom(live, SceneOptions{}.pose, 5).outside, 0);
    tof.Close();
    StopSimServer(server);
}

// A recording started before the camera's first frame takes the optics that frame brings.
TEST(CameraOptics, RecordingLearnsTheOpticsWithTheFirstFrame) {
    TempDir folder;
    struct Row {
        const char* name;
        Intrinsics opened, first;
        std::uint32_t version;
    };
    const Intrinsics own{3.5f, 3.25f, 1.25f, 0.75f};
    const Row rows[] = {
        {"default, then own optics", {}, own, 2},
        {"own optics, then the default", own, {}, 1},
        {"default twice", {}, {}, 1},
        {"own optics twice", own, own, 2},
    };
    const std::uint16_t samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder / "late.bin";
        CaptureWriter writer;
        ASSERT_TRUE(OpenCaptureWriter(writer, path, 4, 2, true, row.opened));
        ASSERT_TRUE(SetCaptureWriterOptics(writer, row.first));
        FrameHeader header;
        header.number = 1;
        header.width = 4;
        header.height = 2;
        ASSERT_TRUE(WriteCaptureFrame(writer, header, samples, samples, nullptr));
        // Once a frame is written the optics stay.
        EXPECT_FALSE(SetCaptureWriterOptics(writer, {9, 9, 1, 1}));
        ASSERT_TRUE(CloseCaptureWriter(writer));
        CaptureReader reader;
        std::string error;
        ASSERT_TRUE(OpenCaptureReader(reader, path, &error)) << error;
        EXPECT_EQ(reader.version, row.version);
        const Intrinsics expected = row.version == 2 ? own : Intrinsics{};
        EXPECT_EQ(std::memcmp(&reader.optics, &expected, sizeof(Intrinsics)), 0);
        ASSERT_EQ(reader.frames.size(), 1u);
        EXPECT_EQ(ReadWholeFile(path).size(), (row.version == 2 ? 48u : 32u) + 48 + 32);
    }
}
