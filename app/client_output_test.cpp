// Tests of the service's output of the frame pipeline: pictures reach the clients waiting on a
// real server over loopback, and nothing is served without a client table.
#include "app/client_output.h"
#include "tests/support/temp_dir.h"
#include "web/client_table.h"
#include "web/picture_feed.h"
#include "web/web_test_support.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A sensor with a 4 x 3 frame: intensity 1000, depth 1000, points 10 mm apart.
std::unique_ptr<Sensor> DrawnSensor() {
    constexpr int Width = 4, Height = 3;
    auto sensor = std::make_unique<Sensor>();
    sensor->IsEnabled = true;
    sensor->irFrame.width = sensor->depthFrame.width = Width;
    sensor->irFrame.height = sensor->depthFrame.height = Height;
    for (int i = 0; i < Width * Height; ++i) {
        sensor->irFrame.data[i] = 1000;
        sensor->depthFrame.data[i] = 1000;
        sensor->pointFrame.points[i] = Point3{float(i % Width) * 10, float(i / Width) * 10, 0};
    }
    return sensor;
}

// A 16 x 12 view and a 40 x 30 map, people detection off.
Application OutputApp() {
    Application app;
    View view;
    view.Width = 16;
    view.Height = 12;
    view.MapWidth = 40;
    view.MapHeight = 30;
    view.MapZoom = 0.001f;
    view.Contrast = 0;
    app.model.views = {view};
    app.settings.HumanDetect = false;
    return app;
}

bool SamePoint(const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

} // namespace

TEST(ClientOutput, NothingIsWrittenWithoutClients) {
    const fs::path previous = fs::current_path();
    const fs::path folder =
        fs::temp_directory_path() / ("dw_client_output_" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::current_path(folder);
    Application app = OutputApp();
    app.model.sensors.push_back(DrawnSensor());
    ASSERT_EQ(app.runtime.clients, nullptr);
    RunFramePipeline(app, ClientOutput());
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(app.runtime.cycleCount, 1);
    fs::current_path(previous);
    fs::remove_all(folder);
}

// A camera that has not delivered yet is drawn only for a client waiting on one of its pictures;
// the map is made either way. The client gets a JPEG picture through the real server.
TEST(ClientOutput, WaitingClientsGetTheirPictures) {
    struct Case {
        const char* name;
        const char* path;        // what the client asks for
        bool awaitingFirstFrame; // of the only sensor
        bool sensorDrawn;        // its points were worked out in this run
    };
    const Case cases[] = {
        {"a picture of the sensor", "/tof1_z.jpeg", true, true},
        {"its infrared picture", "/tof1_ir.jpeg", true, true},
        {"the map only", "/tof_map.jpeg", true, false},
        {"a sensor with frames", "/tof_map.jpeg", false, true},
    };
    TempDir root;
    TestServer server(root.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = OutputApp();
        app.model.sensors.push_back(DrawnSensor());
        app.model.sensors[0]->awaitingFirstFrame = c.awaitingFirstFrame;
        const Point3 before = app.model.sensors[0]->pointFrame.points[5];
        app.runtime.clients = server.table.get();
        const int client = ConnectClient(server.port);
        SendAll(client, std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(
            WaitFor([&] { return CountSlots(*server.table, c.path, SlotState::AwaitJpeg) == 1; }));
        RunFramePipeline(app, ClientOutput());
        const std::string reply = ReadUntilClosed(client);
        close(client);
        app.runtime.clients = nullptr;
        EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply.substr(0, 80);
        const std::size_t body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(reply.substr(body + 4, 3), "\xFF\xD8\xFF"); // a JPEG's start of image
        EXPECT_EQ(!SamePoint(app.model.sensors[0]->pointFrame.points[5], before), c.sensorDrawn);
    }
}

// One JPEG per picture and run, the same bytes for a single-picture request, a stream and a
// "/pictures" WebSocket; a subscription alone has a camera without frames drawn.
TEST(ClientOutput, OnePictureForEveryKindOfClient) {
    struct Case {
        const char* name;
        const char* picture;     // the name the WebSocket subscribes to
        const char* single;      // a single-picture request beside it, or null
        const char* stream;      // a stream beside it, or null
        bool awaitingFirstFrame; // of the only sensor
    };
    const Case cases[] = {
        {"the subscription alone", "tof1_z", nullptr, nullptr, true},
        {"infrared on every route", "tof1_ir", "/tof1_ir.jpeg", "/tof1_ir.mjpeg", false},
        {"the map on every route", "tof_map", "/tof_map.jpeg", "/tof_map.mjpeg", false},
        {"a projection and its stream", "tof1_x", nullptr, "/tof1_x.mjpeg", true},
    };
    TempDir root;
    TestServer server(root.path);
    PublishSensorCount(*server.table, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = OutputApp();
        app.model.sensors.push_back(DrawnSensor());
        app.model.sensors[0]->awaitingFirstFrame = c.awaitingFirstFrame;
        const Point3 before = app.model.sensors[0]->pointFrame.points[5];
        app.runtime.clients = server.table.get();
        const int feed = ConnectWebSocket(server.port, PictureFeedPath);
        ASSERT_GE(feed, 0);
        SendAll(feed, MaskedFrame(0x81, c.picture));
        const auto subscribed = ReadServerFrame(feed);
        ASSERT_TRUE(subscribed);
        EXPECT_EQ(subscribed->second, std::string("Subscribed: ") + c.picture);
        int single = -1;
        int stream = -1;
        if (c.single != nullptr) {
            single = ConnectClient(server.port);
            SendAll(single, std::string("GET ") + c.single + " HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(WaitFor(
                [&] { return CountSlots(*server.table, c.single, SlotState::AwaitJpeg) == 1; }));
        }
        if (c.stream != nullptr) {
            stream = ConnectClient(server.port);
            SendAll(stream, std::string("GET ") + c.stream + " HTTP/1.0\r\n\r\n");
            ASSERT_TRUE(WaitFor(
                [&] { return CountSlots(*server.table, c.stream, SlotState::MjpegStream) == 1; }));
        }
        RunFramePipeline(app, ClientOutput());
        const auto message = ReadServerFrame(feed);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->first, 0x82);
        const std::size_t nameLength = std::strlen(c.picture);
        ASSERT_GT(message->second.size(), 1 + nameLength);
        EXPECT_EQ(static_cast<std::size_t>(message->second[0]), nameLength);
        EXPECT_EQ(message->second.substr(1, nameLength), c.picture);
        const std::string jpeg = message->second.substr(1 + nameLength);
        EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
        if (single >= 0) {
            const std::string reply = ReadUntilClosed(single);
            EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), jpeg);
            close(single);
        }
        if (stream >= 0) {
            ReadUntil(stream, "--myboundary\r\n");
            const std::string head = ReadUntil(stream, "\r\n\r\n");
            EXPECT_NE(head.find("Content-Length: " + std::to_string(jpeg.size()) + "\r\n"),
                      std::string::npos)
                << head;
            EXPECT_EQ(ReadExactly(stream, jpeg.size()), jpeg);
            close(stream);
        }
        close(feed);
        app.runtime.clients = nullptr;
        EXPECT_FALSE(SamePoint(app.model.sensors[0]->pointFrame.points[5], before));
        // The pipeline ran once, so each picture it served was encoded in that run.
        for (const EncodedPicture& encoded : app.runtime.encodedPictures.pictures) {
            EXPECT_EQ(encoded.cycle, app.runtime.cycleCount) << encoded.name;
        }
        ASSERT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; }));
    }
}
