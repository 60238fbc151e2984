// The "/pictures" WebSocket: picture names, subscription messages and picture frames alone, then
// over loopback: subscribing, changing the subscription, a slow client that keeps only the
// newest picture of each name, and a client that takes nothing being dropped.
#include "web/access_token.h"
#include "web/client_table.h"
#include "web/http_server.h"
#include "web/picture_feed.h"
#include "web/web_test_support.h"
#include "web/websocket.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A picture message read back: its name and JPEG bytes.
struct Picture {
    std::string name;
    std::string jpeg;
};

// Splits a picture message's payload; none when it is not one.
std::optional<Picture> ReadPicturePayload(const std::string& payload) {
    if (payload.empty()) {
        return std::nullopt;
    }
    const std::size_t length = static_cast<std::uint8_t>(payload[0]);
    if (payload.size() < 1 + length) {
        return std::nullopt;
    }
    return Picture{payload.substr(1, length), payload.substr(1 + length)};
}

// Frames up to and including the next text frame: the pictures before it, and its text.
struct Reading {
    std::vector<Picture> pictures;
    std::string text;
    bool ok = false; // a text frame came, and every frame before it was a picture message
};

Reading ReadUntilText(int client) {
    Reading reading;
    for (;;) {
        const auto frame = ReadServerFrame(client);
        if (!frame) {
            return reading;
        }
        if (frame->first == 0x81) {
            reading.text = frame->second;
            reading.ok = true;
            return reading;
        }
        const std::optional<Picture> picture = ReadPicturePayload(frame->second);
        if (frame->first != 0x82 || !picture) {
            return reading;
        }
        reading.pictures.push_back(*picture);
    }
}

std::vector<std::string> NamesOf(const std::vector<Picture>& pictures) {
    std::vector<std::string> names;
    names.reserve(pictures.size());
    for (const Picture& picture : pictures) {
        names.push_back(picture.name);
    }
    return names;
}

// A server that serves two cameras, and one "/pictures" WebSocket on it.
struct PictureFeedFixture : ::testing::Test {
    TempDir root;
    std::unique_ptr<TestServer> server;
    int client = -1;
    void Start(int stallTimeoutMs = DefaultStallTimeoutMs) {
        server = std::make_unique<TestServer>(root.path, stallTimeoutMs);
        PublishSensorCount(*server->table, 2);
        client = ConnectWebSocket(server->port, PictureFeedPath);
        ASSERT_GE(client, 0);
    }
    // Sends a subscription message and reads up to its reply.
    Reading Subscribe(std::string_view text, int socket = -1) {
        const int to = socket < 0 ? client : socket;
        SendAll(to, MaskedFrame(0x81, text));
        return ReadUntilText(to);
    }
    void TearDown() override {
        if (client >= 0) {
            close(client);
        }
    }
};

} // namespace

TEST(PictureFeed, PictureNamesOfPaths) {
    struct Case {
        const char* path;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {"/tof1_ir.jpeg", "tof1_ir"},  {"/tof1_ir.mjpeg", "tof1_ir"},
        {"/tof_map.mjpeg", "tof_map"}, {"/tof12_z.jpeg", "tof12_z"},
        {"/json", std::nullopt},       {"tof1_ir.jpeg", std::nullopt},
        {"/.jpeg", std::nullopt},      {"/.mjpeg", std::nullopt},
        {"/pictures", std::nullopt},   {"/tof1_ir.jpg", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PictureNameOfPath(c.path), c.name);
    }
}

TEST(PictureFeed, SubscriptionMessages) {
    struct Case {
        const char* name;
        std::string text;
        int sensorCount;
        std::vector<std::string> names;
        std::string error;
    };
    const Case cases[] = {
        {"one picture", "tof1_ir", 2, {"tof1_ir"}, ""},
        {"spaces", "tof_map tof2_x tof1_y", 2, {"tof_map", "tof2_x", "tof1_y"}, ""},
        {"commas and runs of both", ",tof1_z,, tof2_ir ,", 2, {"tof1_z", "tof2_ir"}, ""},
        {"duplicates once, first place kept",
         "tof1_x tof_map tof1_x",
         2,
         {"tof1_x", "tof_map"},
         ""},
        {"nothing", "", 2, {}, ""},
        {"only separators", " , ", 2, {}, ""},
        {"every picture of two cameras",
         "tof_map tof1_ir tof1_x tof1_y tof1_z tof2_ir tof2_x tof2_y tof2_z",
         2,
         {"tof_map", "tof1_ir", "tof1_x", "tof1_y", "tof1_z", "tof2_ir", "tof2_x", "tof2_y",
          "tof2_z"},
         ""},
        {"the map without cameras", "tof_map", 0, {"tof_map"}, ""},
        {"a camera beyond the count", "tof1_ir tof3_ir", 2, {}, "ERROR: Unknown picture: tof3_ir."},
        {"camera 0", "tof0_ir", 2, {}, "ERROR: Unknown picture: tof0_ir."},
        {"a leading zero", "tof01_ir", 2, {}, "ERROR: Unknown picture: tof01_ir."},
        {"an unknown kind", "tof1_q", 2, {}, "ERROR: Unknown picture: tof1_q."},
        {"a path", "/tof1_ir.mjpeg", 2, {}, "ERROR: Unknown picture: /tof1_ir.mjpeg."},
        {"a file name", "tof1_ir.mjpeg", 2, {}, "ERROR: Unknown picture: tof1_ir.mjpeg."},
        {"another route", "json", 2, {}, "ERROR: Unknown picture: json."},
        {"a long name, its start repeated",
         "tof1_ir" + std::string(100, 'x'),
         2,
         {},
         "ERROR: Unknown picture: tof1_ir" + std::string(57, 'x') + "."},
        {"any camera before the count is known", "tof9_y", -1, {"tof9_y"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Subscription subscription = ReadSubscription(TestRoutes(), c.text, c.sensorCount);
        EXPECT_EQ(subscription.names, c.names);
        EXPECT_EQ(subscription.error, c.error);
    }
    EXPECT_EQ(SubscribedReply({"tof_map", "tof1_ir"}), "Subscribed: tof_map tof1_ir");
    EXPECT_EQ(SubscribedReply({}), "Subscribed:");
}

// The frame's length header grows with the picture (RFC 6455 section 5.2): 7 bits, 16, 64.
TEST(PictureFeed, PictureMessageFrames) {
    struct Case {
        const char* name;
        std::size_t jpegSize;
        std::string header; // opcode byte and length bytes
    };
    const Case cases[] = {
        {"empty", 0, std::string("\x82\x08", 2)},
        {"125 bytes in all", 117, std::string("\x82\x7D", 2)},
        {"126 bytes in all", 118, std::string("\x82\x7E\x00\x7E", 4)},
        {"65535 bytes in all", 65527, std::string("\x82\x7E\xFF\xFF", 4)},
        {"65536 bytes in all", 65528, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> jpeg(c.jpegSize);
        for (std::size_t i = 0; i < jpeg.size(); ++i) {
            jpeg[i] = static_cast<std::uint8_t>(i * 7);
        }
        const std::string frame = EncodePictureMessage("tof1_ir", jpeg);
        ASSERT_EQ(frame.size(), c.header.size() + 8 + c.jpegSize);
        EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
        EXPECT_EQ(frame.substr(c.header.size(), 8), "\x07tof1_ir");
        EXPECT_EQ(frame.substr(c.header.size() + 8), std::string(jpeg.begin(), jpeg.end()));
    }
}

TEST_F(PictureFeedFixture, SubscribedPicturesArriveTaggedWithTheirNames) {
    Start();
    const Reading reply = Subscribe("tof1_ir tof_map");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "Subscribed: tof1_ir tof_map");
    EXPECT_TRUE(reply.pictures.empty());
    EXPECT_TRUE(HasPictureSubscriber(*server->table, "tof1_ir"));
    EXPECT_TRUE(HasPictureSubscriber(*server->table, "tof_map"));
    EXPECT_FALSE(HasPictureSubscriber(*server->table, "tof1_x"));
    const std::string big(70000, 'm'); // a picture with a 64-bit length header
    SendPictureMessages(*server->table, "tof1_x", Bytes("x picture"));
    SendPictureMessages(*server->table, "tof1_ir", Bytes("\xFF\xD8 ir picture"));
    SendPictureMessages(*server->table, "tof_map", Bytes(big));
    const Reading reading = Subscribe("tof1_ir tof_map");
    ASSERT_TRUE(reading.ok);
    ASSERT_EQ(NamesOf(reading.pictures), (std::vector<std::string>{"tof1_ir", "tof_map"}));
    EXPECT_EQ(reading.pictures[0].jpeg, "\xFF\xD8 ir picture");
    EXPECT_EQ(reading.pictures[1].jpeg, big);
}

TEST_F(PictureFeedFixture, SubscriptionChanges) {
    Start();
    struct Row {
        const char* message;
        const char* reply;
        std::vector<std::string> sent;     // pictures the main thread hands out afterwards
        std::vector<std::string> received; // what the client receives of them
    };
    const Row rows[] = {
        {"tof1_ir", "Subscribed: tof1_ir", {"tof1_ir", "tof1_x"}, {"tof1_ir"}},
        {"tof1_x,tof1_y",
         "Subscribed: tof1_x tof1_y",
         {"tof1_ir", "tof1_x", "tof1_y"},
         {"tof1_x", "tof1_y"}},
        {"", "Subscribed:", {"tof1_ir", "tof_map"}, {}},
        {"tof_map  tof_map", "Subscribed: tof_map", {"tof2_z", "tof_map"}, {"tof_map"}},
        // Refused subscriptions leave the one before in place.
        {"tof3_ir", "ERROR: Unknown picture: tof3_ir.", {"tof_map", "tof1_ir"}, {"tof_map"}},
        {"tof1_z bogus", "ERROR: Unknown picture: bogus.", {"tof1_z", "tof_map"}, {"tof_map"}},
        {"tof2_z tof1_z",
         "Subscribed: tof2_z tof1_z",
         {"tof1_z", "tof_map", "tof2_z"},
         {"tof1_z", "tof2_z"}},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.message);
        const Reading reply = Subscribe(row.message);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.text, row.reply);
        EXPECT_TRUE(reply.pictures.empty());
        for (const std::string& name : row.sent) {
            SendPictureMessages(*server->table, name, Bytes(name + " picture"));
        }
        // The reply to a message sent now comes after every picture queued before it.
        const Reading reading = Subscribe("bogus!");
        ASSERT_TRUE(reading.ok);
        EXPECT_EQ(NamesOf(reading.pictures), row.received);
        for (const Picture& picture : reading.pictures) {
            EXPECT_EQ(picture.jpeg, picture.name + " picture");
        }
    }
}

// Pictures need no access token, as on their HTTP routes.
TEST_F(PictureFeedFixture, NoAccessTokenNeeded) {
    Start();
    PublishAccessToken(*server->table, HashAccessTokenWithSalt("secret", "salt"));
    ASSERT_TRUE(AccessRequired(*server->table));
    const Reading reply = Subscribe("tof1_y");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, "Subscribed: tof1_y");
    SendPictureMessages(*server->table, "tof1_y", Bytes("y"));
    const Reading reading = Subscribe("tof1_y");
    ASSERT_TRUE(reading.ok);
    EXPECT_EQ(NamesOf(reading.pictures), std::vector<std::string>{"tof1_y"});
}

// Pictures that arrive while a client is still busy with an earlier one replace the unsent
// ones of their name, each where it waits: the client then gets only the newest of each.
TEST_F(PictureFeedFixture, SlowClientKeepsOnlyTheNewestOfEachName) {
    Start();
    ASSERT_TRUE(Subscribe("tof_map tof1_ir tof1_x").ok);
    ClientSlot* slot = nullptr;
    for (ClientSlot& candidate : server->table->slots) {
        std::lock_guard guard(candidate.lock);
        if (candidate.socket != NoSocket && candidate.path == PictureFeedPath) {
            slot = &candidate;
        }
    }
    ASSERT_NE(slot, nullptr);
    // More than the socket buffers of both ends hold, so the pictures after it wait in the slot.
    const std::string filler(std::size_t{16} * 1024 * 1024, 'f');
    SendPictureMessages(*server->table, "tof_map", Bytes(filler));
    // The server thread has begun sending it: the queue holds nothing more.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(slot->lock);
        return slot->outgoingBytes == 0;
    }));
    for (int round = 1; round <= 3; ++round) {
        SendPictureMessages(*server->table, "tof1_ir", Bytes("ir " + std::to_string(round)));
        SendPictureMessages(*server->table, "tof1_x", Bytes("x " + std::to_string(round)));
    }
    std::uint32_t skipped = 0;
    {
        std::lock_guard guard(slot->lock);
        skipped = slot->skippedPictures;
    }
    EXPECT_EQ(skipped, 4u);
    const Reading reading = Subscribe("tof_map");
    ASSERT_TRUE(reading.ok);
    ASSERT_EQ(NamesOf(reading.pictures),
              (std::vector<std::string>{"tof_map", "tof1_ir", "tof1_x"}));
    EXPECT_EQ(reading.pictures[0].jpeg.size(), filler.size());
    EXPECT_EQ(reading.pictures[1].jpeg, "ir 3");
    EXPECT_EQ(reading.pictures[2].jpeg, "x 3");
}

// A client that takes nothing is dropped after the stall time, as streams are; another one
// that reads goes on receiving.
TEST_F(PictureFeedFixture, ClientThatTakesNothingIsDropped) {
    Start(1000); // long enough for the reader to take 16 MB under a sanitizer
    const int reader = ConnectWebSocket(server->port, PictureFeedPath);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(Subscribe("tof_map").ok);
    ASSERT_TRUE(Subscribe("tof_map", reader).ok);
    const std::string filler(std::size_t{16} * 1024 * 1024, 'f');
    SendPictureMessages(*server->table, "tof_map", Bytes(filler));
    // The reader takes its copy; the other client reads nothing more.
    const auto frame = ReadServerFrame(reader);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->second.size(), 1 + 7 + filler.size());
    EXPECT_TRUE(WaitFor(
        [&] { return CountSlots(*server->table, PictureFeedPath, SlotState::WebSocket) == 1; }));
    SendPictureMessages(*server->table, "tof_map", Bytes("next"));
    const Reading reading = Subscribe("tof_map", reader);
    ASSERT_TRUE(reading.ok);
    ASSERT_EQ(NamesOf(reading.pictures), std::vector<std::string>{"tof_map"});
    EXPECT_EQ(reading.pictures[0].jpeg, "next");
    close(reader);
}
