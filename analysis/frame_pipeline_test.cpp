#include "analysis/frame_pipeline.h"
#include "analysis/test_pictures.h"
#include "analysis/time_stamp.h"
#include "records/application.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// What the pipeline handed out, in order; "/json" marks the status answer.
struct Served {
    std::string path;
    std::string fileName;
    ReplyKind kind;
    RgbImage picture;
};
static std::vector<Served> served;

static void RecordPicture(Application&, const std::string& path, const RgbImage& picture,
                          const std::string& fileName, ReplyKind kind) {
    served.push_back({path, fileName, kind, picture});
}

static void RecordStatus(Application&) { served.push_back({"/json", "", ReplyKind::Single, {}}); }

constexpr PipelineOutput Recorder{RecordPicture, RecordStatus};

static std::vector<std::string> ServedPaths() {
    std::vector<std::string> paths;
    for (const Served& s : served) {
        paths.push_back(s.path);
    }
    return paths;
}

static const Served* Find(const std::string& path) {
    for (const Served& s : served) {
        if (s.path == path) {
            return &s;
        }
    }
    return nullptr;
}

// A sensor with a small frame: every intensity `ir`, depth 1000, and points spread over a
// metre around the sensor.
static std::unique_ptr<Sensor> DrawnSensor(int width, int height, std::uint16_t ir,
                                           float locationX = 0) {
    auto sensor = std::make_unique<Sensor>();
    sensor->IsEnabled = true;
    sensor->irFrame.width = sensor->depthFrame.width = width;
    sensor->irFrame.height = sensor->depthFrame.height = height;
    sensor->LocationX = locationX;
    for (int i = 0; i < width * height; ++i) {
        sensor->irFrame.data[i] = ir;
        sensor->depthFrame.data[i] = 1000;
        sensor->pointFrame.points[i] = Point3{float(i % width) * 10, float(i / width) * 10, 0};
    }
    sensor->depthFrame.timeStamp = TimeStamp{2019, 7, 3, 10, 8, 5, 3};
    return sensor;
}

// A 16 x 12 view, a 40 x 30 map at one pixel per metre centred on (5, 15), and a zone far
// from every point, so that points are painted in the sensor's colour.
static Application PipelineApp() {
    Application app;
    View view;
    view.Width = 16;
    view.Height = 12;
    view.MapWidth = 40;
    view.MapHeight = 30;
    view.MapZoom = 0.001f;
    view.MapShiftX = 5;
    view.MapShiftY = 15;
    view.Contrast = 0;
    app.model.views = {view};
    Zone zone;
    zone.Enabled = true;
    zone.X1 = zone.Y1 = zone.Z1 = 1e8f;
    zone.X2 = zone.Y2 = zone.Z2 = 2e8f;
    app.model.zones = {zone};
    app.settings.HumanDetect = false;
    return app;
}

class FramePipeline : public testing::Test {
  protected:
    void SetUp() override { served.clear(); }
};

TEST_F(FramePipeline, PathsInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, bool>> sensors; // enabled, visible
        std::vector<std::string> paths;
    };
    const std::vector<std::string> first = {"/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/tof1_x.mjpeg",
                                            "/tof1_y.mjpeg", "/tof1_z.mjpeg",  "/tof1_z.jpeg"};
    const std::vector<std::string> third = {"/tof3_ir.jpeg", "/tof3_ir.mjpeg", "/tof3_x.mjpeg",
                                            "/tof3_y.mjpeg", "/tof3_z.mjpeg",  "/tof3_z.jpeg"};
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const std::vector<std::string> map = {"/tof_map.mjpeg", "/tof_map.jpeg"};
    const Case cases[] = {
        {"one sensor", {{true, true}}, join({first, {"/json"}, map})},
        {"numbers follow the table",
         {{true, true}, {false, true}, {true, true}},
         join({first, third, {"/json"}, map})},
        {"an invisible sensor is skipped",
         {{true, false}, {false, false}, {true, true}},
         join({third, {"/json"}, map})},
        {"no sensor drawn: only the status", {{false, true}, {true, false}}, {"/json"}},
        {"no sensors at all", {}, {"/json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        Application app = PipelineApp();
        for (const auto& [enabled, visible] : c.sensors) {
            app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
            app.model.sensors.back()->IsEnabled = enabled;
            app.model.sensors.back()->IsVisible = visible;
        }
        RunFramePipeline(app, Recorder);
        EXPECT_EQ(ServedPaths(), c.paths);
        EXPECT_EQ(app.runtime.cycleCount, 1);
    }
}

// The paths a client waits on, for the output's pictureWanted.
static std::vector<std::string> wanted;

static bool Wanted(const Application&, std::string_view path) {
    return std::find(wanted.begin(), wanted.end(), path) != wanted.end();
}

// The run's crossings as one entry, "events", in the order of the outputs.
static void RecordEvents(Application&, const std::vector<ZoneCrossing>& crossings,
                         std::int64_t utcMillis) {
    EXPECT_GT(utcMillis, 0);
    served.push_back({"events " + std::to_string(crossings.size()), "", ReplyKind::Single, {}});
}

// A camera without frames is drawn only when the output says a client waits on one of its
// pictures, and the map only when one waits for the map.
TEST_F(FramePipeline, TheOutputSaysWhichPicturesAreWanted) {
    struct Case {
        const char* name;
        std::vector<std::string> wanted;
        bool drawn; // the first sensor, awaiting its first frame
        bool map;   // drawn only for a client waiting for it
    };
    const Case cases[] = {
        {"nobody waits", {}, false, false},
        {"its infrared stream", {"/tof1_ir.mjpeg"}, true, false},
        {"its z picture", {"/tof1_z.jpeg"}, true, false},
        {"another sensor's picture", {"/tof2_z.jpeg"}, false, false},
        {"the map stream", {"/tof_map.mjpeg"}, false, true},
        {"the map picture", {"/tof_map.jpeg"}, false, true},
    };
    const std::vector<std::string> first = {"/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/tof1_x.mjpeg",
                                            "/tof1_y.mjpeg", "/tof1_z.mjpeg",  "/tof1_z.jpeg"};
    const PipelineOutput output{RecordPicture, RecordStatus, Wanted, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        wanted = c.wanted;
        Application app = PipelineApp();
        app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
        app.model.sensors[0]->awaitingFirstFrame = true;
        RunFramePipeline(app, output);
        std::vector<std::string> paths = c.drawn ? first : std::vector<std::string>{};
        paths.emplace_back("/json");
        if (c.map) {
            paths.insert(paths.end(), {"/tof_map.mjpeg", "/tof_map.jpeg"});
        }
        EXPECT_EQ(ServedPaths(), paths);
    }
    wanted.clear();
}

// A camera that has not delivered a frame yet costs nothing per run while nobody waits for its
// pictures: no filter, no points, no picture; the map is still made when it is the only one.
TEST_F(FramePipeline, SensorsAwaitingTheirFirstFrameAreSkipped) {
    struct Case {
        const char* name;
        std::vector<bool> awaiting; // per sensor, all enabled and visible
        std::vector<std::string> paths;
    };
    const std::vector<std::string> second = {"/tof2_ir.jpeg", "/tof2_ir.mjpeg", "/tof2_x.mjpeg",
                                             "/tof2_y.mjpeg", "/tof2_z.mjpeg",  "/tof2_z.jpeg"};
    const Case cases[] = {
        {"the first awaits, the second is drawn", {true, false}, second},
        {"both await: the map alone", {true, true}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        Application app = PipelineApp();
        app.model.views[0].Contrast = 50; // the spatial filter would change the frame
        for (const bool awaiting : c.awaiting) {
            app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
            app.model.sensors.back()->awaitingFirstFrame = awaiting;
        }
        const std::vector<std::uint16_t> depthBefore = app.model.sensors[0]->depthFrame.data;
        const Point3 pointBefore = app.model.sensors[0]->pointFrame.points[5];
        // Clients wait for the pictures drawn and for the map.
        wanted = c.paths;
        wanted.insert(wanted.end(), {"/tof_map.mjpeg", "/tof_map.jpeg"});
        RunFramePipeline(app, PipelineOutput{RecordPicture, RecordStatus, Wanted, nullptr});
        std::vector<std::string> paths = c.paths;
        paths.insert(paths.end(), {"/json", "/tof_map.mjpeg", "/tof_map.jpeg"});
        EXPECT_EQ(ServedPaths(), paths);
        EXPECT_EQ(app.model.sensors[0]->depthFrame.data, depthBefore);
        EXPECT_EQ(app.model.sensors[0]->pointFrame.points[5].x, pointBefore.x);
        EXPECT_EQ(app.model.sensors[0]->pointFrame.points[5].y, pointBefore.y);
    }
    wanted.clear();
}

// Each frame is worked once, by the first run after it was read. A camera without a new frame
// keeps its filtered depth and its points (still on the map), and its pictures are not drawn
// again, except for a single picture asked for and while replays are paused, when settings
// changes must show: then its points are made again from the frame kept, never filtered twice.
TEST_F(FramePipeline, AFrameIsWorkedOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> wanted; // besides the first sensor's stream and the map
        bool paused;
        bool secondDrawn;     // the pictures of the sensor without a new frame
        bool pointsMadeAgain; // from its frame kept
    };
    const Case cases[] = {
        {"its stream waits", {"/tof2_ir.mjpeg", "/tof2_z.mjpeg"}, false, false, false},
        {"nobody waits for it", {}, false, false, false},
        {"a single picture of it", {"/tof2_ir.jpeg"}, false, true, false},
        {"paused", {"/tof2_ir.mjpeg"}, true, true, true},
    };
    const std::vector<std::string> first = {"/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/tof1_x.mjpeg",
                                            "/tof1_y.mjpeg", "/tof1_z.mjpeg",  "/tof1_z.jpeg"};
    const std::vector<std::string> second = {"/tof2_ir.jpeg", "/tof2_ir.mjpeg", "/tof2_x.mjpeg",
                                             "/tof2_y.mjpeg", "/tof2_z.mjpeg",  "/tof2_z.jpeg"};
    const PipelineOutput output{RecordPicture, RecordStatus, Wanted, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = PipelineApp();
        app.model.views[0].Contrast = 50;
        app.settings.PauseEmulation = c.paused;
        app.model.sensors.push_back(DrawnSensor(30, 12, 1000));
        app.model.sensors.push_back(DrawnSensor(30, 12, 500, 20000.0f));
        wanted = c.wanted;
        wanted.insert(wanted.end(), {"/tof1_ir.mjpeg", "/tof_map.jpeg"});
        RunFramePipeline(app, output);
        // Marks left in the second sensor's worked frame: a hole the spatial filter would fill,
        // a point no transform makes.
        Sensor& kept = *app.model.sensors[1];
        kept.depthFrame.data[40] = NoMeasurement;
        kept.pointFrame.points[41] = Point3{-7, -7, -7};
        app.model.sensors[0]->frameNew = true;
        served.clear();
        RunFramePipeline(app, output);

        std::vector<std::string> paths = first;
        if (c.secondDrawn) {
            paths.insert(paths.end(), second.begin(), second.end());
        }
        paths.insert(paths.end(), {"/json", "/tof_map.mjpeg", "/tof_map.jpeg"});
        EXPECT_EQ(ServedPaths(), paths);
        EXPECT_EQ(kept.depthFrame.data[40], NoMeasurement);
        EXPECT_EQ(kept.pointFrame.points[41].x == -7, !c.pointsMadeAgain);
        // The sensor without a new frame still shows on the map, right of the first.
        const Served* map = Find("/tof_map.jpeg");
        ASSERT_NE(map, nullptr);
        int cyan = 0;
        for (int y = 0; y < 30; ++y) {
            for (int x = 20; x < 40; ++x) {
                cyan += PixelAt(map->picture, x, y) == Rgb{0, 97, 97};
            }
        }
        EXPECT_GT(cyan, 0);
    }
    wanted.clear();
}

// The events leave through the output once per run, after the sensors' pictures and before the
// status answers; without people detection there is no crossing.
TEST_F(FramePipeline, EventsLeaveThroughTheOutputOncePerRun) {
    const PipelineOutput output{RecordPicture, RecordStatus, nullptr, RecordEvents};
    Application app = PipelineApp();
    app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        served.clear();
        RunFramePipeline(app, output);
        const std::vector<std::string> paths = {
            "/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/tof1_x.mjpeg", "/tof1_y.mjpeg",  "/tof1_z.mjpeg",
            "/tof1_z.jpeg",  "events 0",       "/json",         "/tof_map.mjpeg", "/tof_map.jpeg"};
        EXPECT_EQ(ServedPaths(), paths);
    }
}

TEST_F(FramePipeline, FilesAndReplies) {
    struct Case {
        const char* path;
        const char* fileName;
        ReplyKind kind;
        int width, height; // of the picture
    };
    const Case cases[] = {
        {"/tof1_ir.jpeg", "tmp.jpg", ReplyKind::Single, 4, 3},
        {"/tof1_ir.mjpeg", "tmp.jpg", ReplyKind::Stream, 4, 3},
        {"/tof1_x.mjpeg", "tmpx.jpg", ReplyKind::Stream, 16, 12},
        {"/tof1_y.mjpeg", "tmpz.jpg", ReplyKind::Stream, 16, 12},
        {"/tof1_z.mjpeg", "tmp.jpg", ReplyKind::Stream, 16, 12},
        {"/tof1_z.jpeg", "tmpz.jpg", ReplyKind::Single, 16, 12},
        {"/tof_map.mjpeg", "tmp_mapm.jpg", ReplyKind::Stream, 40, 30},
        {"/tof_map.jpeg", "tmp_map.jpg", ReplyKind::Single, 40, 30},
    };
    Application app = PipelineApp();
    app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
    // Views beyond the first change nothing.
    View other;
    other.Width = 99;
    other.MapWidth = 77;
    app.model.views.push_back(other);
    RunFramePipeline(app, Recorder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Served* s = Find(c.path);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->fileName, c.fileName);
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->picture.width, c.width);
        EXPECT_EQ(s->picture.height, c.height);
        EXPECT_EQ(s->picture.pixels.size(), size_t(c.width) * c.height * 3);
    }
}

// Each sensor's pictures show that sensor only; the map shows them all.
TEST_F(FramePipeline, TwoSensors) {
    Application app = PipelineApp();
    app.model.sensors.push_back(DrawnSensor(30, 12, 1000)); // grey 195, green on the map
    app.model.sensors.push_back(
        DrawnSensor(30, 12, 500, 20000.0f)); // grey 97, cyan, 20 pixels right
    RunFramePipeline(app, Recorder);
    struct Case {
        const char* path;
        std::uint8_t grey;
    };
    const Case cases[] = {{"/tof1_ir.jpeg", 195}, {"/tof2_ir.jpeg", 97}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Served* s = Find(c.path);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(PixelAt(s->picture, 0, 0) == (Rgb{c.grey, c.grey, c.grey}));
        // The time stamp fills the bottom eight rows, and nothing above them.
        EXPECT_TRUE(PixelAt(s->picture, 29, 3) == (Rgb{c.grey, c.grey, c.grey}));
        RgbImage stamp = s->picture;
        DrawTimeStamp(TimeStamp{2019, 7, 3, 10, 8, 5, 3}, stamp);
        EXPECT_EQ(stamp.pixels, s->picture.pixels);
    }
    const Served* map = Find("/tof_map.jpeg");
    ASSERT_NE(map, nullptr);
    int green = 0, cyan = 0;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            const Rgb p = PixelAt(map->picture, x, y);
            green += p == Rgb{0, 195, 0} && x < 20;
            cyan += p == Rgb{0, 97, 97} && x >= 20;
        }
    }
    EXPECT_GT(green, 0);
    EXPECT_GT(cyan, 0);
}

// Runs of one application reuse the memory of their pictures while the sizes stay, and hand out
// the same pictures as the first run of a fresh application would.
TEST_F(FramePipeline, PicturesKeepTheirMemoryBetweenRuns) {
    struct Step {
        const char* name;
        int viewWidth, mapWidth;
        bool sameMemory; // the pictures' and staged words' memory of the run before is reused
    };
    const Step steps[] = {
        {"first run", 16, 40, false},    {"same sizes", 16, 40, true},
        {"and again", 16, 40, true},     {"a wider view", 24, 40, false},
        {"a smaller map", 24, 20, true}, // shrinking keeps the memory
        {"same again", 24, 20, true},
    };
    const auto twoSensors = [](Application& app) {
        app.model.sensors.push_back(DrawnSensor(30, 12, 1000));
        app.model.sensors.push_back(DrawnSensor(30, 12, 500, 20000.0f));
    };
    Application app = PipelineApp();
    twoSensors(app);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        app.model.views[0].Width = step.viewWidth;
        app.model.views[0].MapWidth = step.mapWidth;
        const PipelineMemory& memory = app.runtime.pipelineMemory;
        const std::uint8_t* before[] = {memory.pictures.ir.pixels.data(),
                                        memory.pictures.x.pixels.data(),
                                        memory.pictures.z.pixels.data(), memory.map.pixels.data()};
        const std::uint32_t* stagedBefore[] = {memory.stagedX.data(), memory.stagedMap.data()};
        served.clear();
        RunFramePipeline(app, Recorder);
        const std::vector<Served> kept = served;

        Application fresh = PipelineApp();
        fresh.model.views[0].Width = step.viewWidth;
        fresh.model.views[0].MapWidth = step.mapWidth;
        twoSensors(fresh);
        served.clear();
        RunFramePipeline(fresh, Recorder);
        ASSERT_EQ(kept.size(), served.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            SCOPED_TRACE(kept[i].path);
            EXPECT_EQ(kept[i].path, served[i].path);
            EXPECT_EQ(kept[i].picture.width, served[i].picture.width);
            EXPECT_EQ(kept[i].picture.height, served[i].picture.height);
            EXPECT_EQ(kept[i].picture.pixels, served[i].picture.pixels);
        }
        if (step.sameMemory) {
            EXPECT_EQ(memory.pictures.ir.pixels.data(), before[0]);
            EXPECT_EQ(memory.pictures.x.pixels.data(), before[1]);
            EXPECT_EQ(memory.pictures.z.pixels.data(), before[2]);
            EXPECT_EQ(memory.map.pixels.data(), before[3]);
            EXPECT_EQ(memory.stagedX.data(), stagedBefore[0]);
            EXPECT_EQ(memory.stagedMap.data(), stagedBefore[1]);
        }
    }
}

TEST_F(FramePipeline, TriggersAndStatusWithoutSensors) {
    Application app = PipelineApp();
    app.model.zones[0].LevelHigh = -1; // on with no points at all
    for (int run = 1; run <= 3; ++run) {
        RunFramePipeline(app, Recorder);
    }
    EXPECT_EQ(app.runtime.cycleCount, 3);
    EXPECT_EQ(app.model.zones[0].triggered, 1);
    EXPECT_EQ(app.model.zones[0].triggerCycle, 1);
    EXPECT_EQ(ServedPaths(), (std::vector<std::string>{"/json", "/json", "/json"}));
}

TEST_F(FramePipeline, PictureSizesOutOfRange) {
    struct Case {
        const char* name;
        int viewWidth, mapHeight, irWidth;
        std::vector<std::string> paths;
        std::string console;
    };
    const std::vector<std::string> all = {"/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/tof1_x.mjpeg",
                                          "/tof1_y.mjpeg", "/tof1_z.mjpeg",  "/tof1_z.jpeg",
                                          "/json",         "/tof_map.mjpeg", "/tof_map.jpeg"};
    const Case cases[] = {
        {"all in range", 16, 30, 4, all, ""},
        {"view width 0",
         0,
         30,
         4,
         {"/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/json", "/tof_map.mjpeg", "/tof_map.jpeg"},
         "ERROR: x, y and z pictures of the view: 0 x 12 pixels, but each side must be 1 to "
         "65535\n"},
        {"map too tall",
         16,
         65536,
         4,
         {"/tof1_ir.jpeg", "/tof1_ir.mjpeg", "/tof1_x.mjpeg", "/tof1_y.mjpeg", "/tof1_z.mjpeg",
          "/tof1_z.jpeg", "/json"},
         "ERROR: map picture: 40 x 65536 pixels, but each side must be 1 to 65535\n"},
        {"infrared frame 0 wide",
         16,
         30,
         0,
         {"/tof1_x.mjpeg", "/tof1_y.mjpeg", "/tof1_z.mjpeg", "/tof1_z.jpeg", "/json",
          "/tof_map.mjpeg", "/tof_map.jpeg"},
         "ERROR: infrared picture of sensor 1: 0 x 3 pixels, but each side must be 1 to 65535\n"},
        {"infrared frame beyond its buffers",
         16,
         30,
         200000,
         {"/tof1_x.mjpeg", "/tof1_y.mjpeg", "/tof1_z.mjpeg", "/tof1_z.jpeg", "/json",
          "/tof_map.mjpeg", "/tof_map.jpeg"},
         "ERROR: infrared picture of sensor 1: 200000 x 3 pixels, but each side must be 1 to "
         "65535\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.clear();
        Application app = PipelineApp();
        app.model.views[0].Width = c.viewWidth;
        app.model.views[0].MapHeight = c.mapHeight;
        app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
        app.model.sensors[0]->irFrame.width = c.irWidth;
        testing::internal::CaptureStdout();
        RunFramePipeline(app, Recorder);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        EXPECT_EQ(ServedPaths(), c.paths);
    }
}

TEST_F(FramePipeline, InfraredFrameBeyondItsBuffers) {
    Application app = PipelineApp();
    app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
    app.model.sensors[0]->irFrame.width = 1000; // 1000 x 400 samples do not fit 640 x 480
    app.model.sensors[0]->irFrame.height = 400;
    testing::internal::CaptureStdout();
    RunFramePipeline(app, Recorder);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: infrared frame of sensor 1: 1000 x 400 pixels, more than its buffers hold\n");
    EXPECT_EQ(Find("/tof1_ir.jpeg"), nullptr);
    EXPECT_NE(Find("/tof1_x.mjpeg"), nullptr);
}

TEST_F(FramePipeline, DepthFilters) {
    struct Case {
        const char* name;
        int contrast;
        std::int32_t temporalFilter;
        std::uint16_t centre; // after one run, of a 5 x 5 frame of 1000 with a speckle
        int historySlots;
    };
    const Case cases[] = {
        {"no filter", 0, 0, NoMeasurement, 0},
        {"spatial", 1, 0, 1000, 0},
        {"spatial, default strength", 50, 0, 1000, 0},
        {"temporal", 0, 3, NoMeasurement, 3},
        {"both", 50, -4, 1000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = PipelineApp();
        app.model.views[0].Contrast = c.contrast;
        app.model.sensors.push_back(DrawnSensor(5, 5, 1000));
        Sensor& sensor = *app.model.sensors[0];
        sensor.TemporalFilter = c.temporalFilter;
        sensor.depthFrame.data[12] = NoMeasurement;
        RunFramePipeline(app, Recorder);
        EXPECT_EQ(sensor.depthFrame.data[12], c.centre);
        EXPECT_EQ(sensor.historySlots, c.historySlots);
    }
}

TEST_F(FramePipeline, HistoryIsReleasedWhenTheFilterIsTurnedOff) {
    Application app = PipelineApp();
    app.model.sensors.push_back(DrawnSensor(5, 5, 1000));
    app.model.sensors[0]->TemporalFilter = 5;
    RunFramePipeline(app, Recorder);
    EXPECT_EQ(app.model.sensors[0]->historySlots, 5);
    app.model.sensors[0]->TemporalFilter = 0;
    // The history goes with the next frame worked.
    RunFramePipeline(app, Recorder);
    EXPECT_EQ(app.model.sensors[0]->historySlots, 5);
    app.model.sensors[0]->frameNew = true;
    RunFramePipeline(app, Recorder);
    EXPECT_EQ(app.model.sensors[0]->historySlots, 0);
    EXPECT_EQ(app.model.sensors[0]->depthHistory.capacity(), 0u);
    EXPECT_EQ(app.model.sensors[0]->temporalState, nullptr);
}

TEST_F(FramePipeline, PeopleOnlyWithHumanDetect) {
    for (bool detect : {true, false}) {
        SCOPED_TRACE(detect ? "HumanDetect" : "without HumanDetect");
        served.clear();
        Application app = PipelineApp();
        app.settings.HumanDetect = detect;
        app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
        // A person at room (20000, 0): map pixel (25, 15).
        app.model.sensors[0]->humansFrame.count = 1;
        app.model.sensors[0]->humansFrame.humans = {HumanRecord{5, 20000, 0, 0, 1700, 1000, 0}};
        RunFramePipeline(app, Recorder);
        EXPECT_EQ(app.model.people.size(), detect ? 1u : 0u);
        const Served* map = Find("/tof_map.jpeg");
        ASSERT_NE(map, nullptr);
        // The marker's top-left corner: (25 - 15, 15 - 15).
        EXPECT_EQ(PixelAt(map->picture, 10, 0) == (Rgb{0, 0, 255}), detect);
    }
}

// Files are written relative to the working directory: a folder of its own for the test.
class FramePipelineFiles : public testing::Test {
  protected:
    void SetUp() override {
        previous = fs::current_path();
        folder = fs::temp_directory_path() / ("dw_pipeline_" + std::to_string(getpid()));
        fs::create_directories(folder);
        fs::current_path(folder);
        served.clear();
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(folder);
    }
    fs::path previous;
    fs::path folder;
};

TEST_F(FramePipelineFiles, BackgroundPicture) {
    {
        std::ofstream out("room.ppm", std::ios::binary);
        out << "P6\n40 30\n255\n";
        for (int i = 0; i < 40 * 30; ++i) {
            out.put(char(10)).put(char(20)).put(char(30));
        }
    }
    Application app = PipelineApp();
    app.model.views[0].Map = "room.ppm";
    app.model.sensors.push_back(DrawnSensor(4, 3, 1000));
    RunFramePipeline(app, Recorder);
    const Served* map = Find("/tof_map.jpeg");
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(PixelAt(map->picture, 39, 29) == (Rgb{10, 20, 30}));
    // The points over it, about a metre around the sensor: within a pixel or two of (5, 15).
    int points = 0;
    for (int y = 12; y <= 18; ++y) {
        for (int x = 2; x <= 8; ++x) {
            points += PixelAt(map->picture, x, y) == Rgb{0, 195, 0};
        }
    }
    EXPECT_GT(points, 0);
}
