// WebSocket connections over loopback: frames split and merged, fragments, ping, close, the
// message queue and the busy-flag hand-over to the main thread.
#include "web/deferred_replies.h"
#include "web/http_server.h"
#include "web/web_test_support.h"
#include "web/websocket.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Talks to a running server as a WebSocket client, while the test thread plays the main thread.
// The server thread puts messages into the queue of the connection's slot, and DeliverReplies,
// called from the test, hands them to a handler that records them in this list. The list is
// cleared in SetUp and before each row that compares it. Since the server works at its own pace,
// tests poll with WaitFor until the table shows the expected state.
static std::vector<std::string> received;

static std::optional<WebReply> RecordHandler(const WebRequest& request) {
    // Stores a copy of the text, so it can be compared after the request is gone. Returning
    // nullopt sends no reply.
    received.emplace_back(request.text);
    return std::nullopt;
}

static std::optional<WebReply> EchoHandler(const WebRequest& request) {
    received.emplace_back(request.text);
    return TextReply("echo:" + std::string(request.text));
}

static std::optional<WebReply> EchoToAllHandler(const WebRequest& request) {
    std::optional<WebReply> reply = EchoHandler(request);
    // EchoHandler returns a reply for every request, so it can be dereferenced without a check.
    reply->toListeners = true;
    return reply;
}

static std::size_t QueuedMessages(ClientTable& table) {
    std::size_t count = 0;
    for (ClientSlot& slot : table.slots) {
        // The server thread stores messages in the same queue, so the busy flag is held while the
        // size is read and given back before the next slot.
        TakeBusy(slot, "");
        count += slot.messages.size();
        ReleaseBusy(slot);
    }
    return count;
}

// Delivers until count messages arrived or the time is up.
static bool DeliverUntil(ClientTable& table, std::size_t count) {
    // Each poll delivers again, because messages may arrive over several rounds. Extra messages
    // also end the wait; the comparison in the test then shows them.
    return WaitFor([&] {
        DeliverReplies(table, "/json", RecordHandler);
        return received.size() >= count;
    });
}

// Gives each test its own server and one upgraded connection on "/json". The folder is declared
// before the server and so outlives it. SetUp returns only when the table shows the WebSocket,
// because tests count slots from there on.
struct WebSocketFixture : ::testing::Test {
    TempDir root;
    TestServer server{root.path};
    int client = -1;
    void SetUp() override {
        received.clear();
        client = ConnectWebSocket(server.port, "/json");
        ASSERT_GE(client, 0);
        ASSERT_TRUE(
            WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::WebSocket) == 1; }));
    }
    void TearDown() override { close(client); }
};

TEST_F(WebSocketFixture, FramesWholeSplitAndMerged) {
    struct Row {
        const char* name;
        std::string bytes;
        std::size_t pieceSize; // 0: all at once
        std::vector<std::string> messages;
    };
    // First bytes in this table: 0x81 is a whole text, 0x01, 0x00 and 0x80 are the first, middle
    // and last fragment, 0x82 is binary, 0x89 a ping and 0x8A a pong.
    const std::string hello = MaskedFrame(0x81, "Hello");
    // 65000 characters still fit the 16-bit length form. With 8 bytes of header and key they go
    // out in 16 pieces of at most 4096.
    const std::string big = MaskedFrame(0x81, std::string(70000 - 5000, 'b'));
    // Pieces of 7 cut the 20 bytes of "Hello" and "two" after byte 7, inside the first payload,
    // and after byte 14, inside the second masking key. Ignored frames come before a text in their
    // row, so once that text has arrived they have been handled too.
    const Row rows[] = {
        {"rfc example",
         std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11),
         0,
         {"Hello"}},
        {"one byte at a time", hello, 1, {"Hello"}},
        {"three frames in one send",
         hello + MaskedFrame(0x81, "two") + MaskedFrame(0x81, ""),
         0,
         {"Hello", "two", ""}},
        {"frames split across sends", hello + MaskedFrame(0x81, "two"), 7, {"Hello", "two"}},
        {"16-bit length", MaskedFrame(0x81, std::string(300, 's')), 0, {std::string(300, 's')}},
        {"64-bit length in pieces", big, 4096, {std::string(70000 - 5000, 'b')}},
        {"fragments",
         MaskedFrame(0x01, "Hel") + MaskedFrame(0x00, "l") + MaskedFrame(0x80, "o"),
         3,
         {"Hello"}},
        {"ping between fragments",
         MaskedFrame(0x01, "a") + MaskedFrame(0x89, "p") + MaskedFrame(0x80, "b"),
         0,
         {"ab"}},
        {"binary ignored", MaskedFrame(0x82, "bin") + MaskedFrame(0x81, "text"), 0, {"text"}},
        {"fragmented binary ignored",
         MaskedFrame(0x02, "b") + MaskedFrame(0x80, "in") + MaskedFrame(0x81, "t"),
         0,
         {"t"}},
        {"pong ignored", MaskedFrame(0x8A, "") + MaskedFrame(0x81, "x"), 0, {"x"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        received.clear();
        if (row.pieceSize == 0) {
            SendAll(client, row.bytes);
        } else {
            for (std::size_t at = 0; at < row.bytes.size(); at += row.pieceSize) {
                SendAll(client, std::string_view(row.bytes).substr(at, row.pieceSize));
            }
        }
        EXPECT_TRUE(DeliverUntil(*server.table, row.messages.size()));
        EXPECT_EQ(received, row.messages);
    }
    // Pings between the rows were answered with pongs carrying their payload.
    SendAll(client, MaskedFrame(0x89, "are you there"));
    std::optional<std::pair<std::uint8_t, std::string>> frame;
    // The pong for the ping between the fragments is still unread and comes first, so frames are
    // skipped until this payload appears. A time-out gives no frame and ends the loop.
    do {
        frame = ReadServerFrame(client);
    } while (frame && frame->second != "are you there");
    ASSERT_TRUE(frame.has_value());
    // The final bit 0x80 with the Pong opcode 0xA.
    EXPECT_EQ(frame->first, 0x8A);
}

TEST_F(WebSocketFixture, MessagesQueueInOrderUntilTaken) {
    // More messages than the queue holds: reading pauses, and nothing is lost.
    const std::size_t count = 3 * MaxQueuedMessages + 5;
    std::string bytes;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
        // Numbered texts make a lost, repeated or swapped message visible in the comparison.
        expected.push_back("command " + std::to_string(i));
        bytes += MaskedFrame(0x81, expected.back());
    }
    SendAll(client, bytes);
    // Nothing is delivered yet, so the queue fills to its bound and the rest has to wait. The
    // deliveries that follow make room for it.
    EXPECT_TRUE(WaitFor([&] { return QueuedMessages(*server.table) == MaxQueuedMessages; }));
    EXPECT_TRUE(DeliverUntil(*server.table, count));
    EXPECT_EQ(received, expected);
}

// A reply goes to the WebSocket that sent the message; a shared one also to the listeners of
// the path (WebSockets that never sent anything), never to one that asked something itself.
TEST_F(WebSocketFixture, RepliesReachTheSenderAndSharedOnesTheListeners) {
    struct Row {
        const char* name;
        std::optional<WebReply> (*handler)(const WebRequest&);
        bool listenerGetsIt;
    };
    const Row rows[] = {
        {"private reply", EchoHandler, false},
        {"shared reply", EchoToAllHandler, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        received.clear();
        // The listener never sends, the asker does, and the third socket is on another path. The
        // fixture's client is the second sender, so three WebSockets are counted on "/json".
        const int listener = ConnectWebSocket(server.port, "/json");
        const int asker = ConnectWebSocket(server.port, "/json");
        const int elsewhere = ConnectWebSocket(server.port, "/config");
        ASSERT_TRUE(
            WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::WebSocket) == 3; }));
        // Both questions wait for the same delivery: neither asker sees the other's reply.
        SendAll(asker, MaskedFrame(0x81, "mine"));
        SendAll(client, MaskedFrame(0x81, "status"));
        // Waits for both messages, so that the single delivery call handles them together.
        ASSERT_TRUE(WaitFor([&] { return QueuedMessages(*server.table) == 2; }));
        DeliverReplies(*server.table, "/json", row.handler);
        ASSERT_EQ(received.size(), 2u);
        const auto own = ReadServerFrame(asker);
        ASSERT_TRUE(own.has_value());
        EXPECT_EQ(own->second, "echo:mine");
        // Its own reply has been read already, so another frame here would be the reply to the
        // other sender.
        EXPECT_TRUE(ReceivesNothingFor(asker, 50));
        const auto reply = ReadServerFrame(client);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->first, 0x81);
        EXPECT_EQ(reply->second, "echo:status");
        if (row.listenerGetsIt) {
            // The listener saw both replies, in table order.
            std::vector<std::string> pushed;
            for (int i = 0; i < 2; ++i) {
                const auto frame = ReadServerFrame(listener);
                ASSERT_TRUE(frame.has_value());
                pushed.push_back(frame->second);
            }
            // The test does not know which slot each sender was given, so the order of the two
            // replies is left open.
            std::sort(pushed.begin(), pushed.end());
            EXPECT_EQ(pushed, (std::vector<std::string>{"echo:mine", "echo:status"}));
        } else {
            EXPECT_TRUE(ReceivesNothingFor(listener, 50));
        }
        EXPECT_TRUE(ReceivesNothingFor(elsewhere, 50));
        for (const int socket : {listener, asker, elsewhere}) {
            close(socket);
        }
        // The server notices closed sockets a little later. Without this wait the next row could
        // count slots of this one.
        ASSERT_TRUE(
            WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::WebSocket) == 1; }));
    }
}

TEST_F(WebSocketFixture, CloseFrameIsAnsweredAndEndsTheConnection) {
    // The close payload is status 1000: 0x03 * 256 + 0xE8. The text before it is never delivered,
    // so it is still waiting when the close arrives.
    SendAll(client, MaskedFrame(0x81, "dropped") + MaskedFrame(0x88, std::string("\x03\xE8", 2)));
    const auto frame = ReadServerFrame(client);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, 0x88);
    // The answer carries the client's own status back.
    EXPECT_EQ(frame->second, std::string("\x03\xE8", 2));
    EXPECT_TRUE(IsClosedByServer(client));
    // A close clears what was waiting.
    EXPECT_EQ(QueuedMessages(*server.table), 0u);
}

TEST_F(WebSocketFixture, BrokenFramingClosesWithAStatus) {
    struct Row {
        const char* name;
        std::string bytes;
        std::uint16_t status;
    };
    // In the unmasked row the length byte is 0x02, without the mask bit. The last two rows reach
    // the size limit in different ways: one frame is a byte too long, and two fragments add up to
    // 80000 bytes.
    const Row rows[] = {
        {"unmasked", std::string("\x81\x02hi", 4), CloseProtocolError},
        {"continuation without start", MaskedFrame(0x80, "x"), CloseProtocolError},
        {"new message inside fragments", MaskedFrame(0x01, "a") + MaskedFrame(0x81, "b"),
         CloseProtocolError},
        {"frame too big", MaskedFrame(0x81, std::string(MaxWebSocketMessageBytes + 1, 'x')),
         CloseMessageTooBig},
        {"fragments too big",
         MaskedFrame(0x01, std::string(40000, 'x')) + MaskedFrame(0x80, std::string(40000, 'y')),
         CloseMessageTooBig},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row ends its connection, so each opens a new one. The path "/config" keeps them
        // apart from the fixture's client.
        const int socket = ConnectWebSocket(server.port, "/config");
        SendAll(socket, row.bytes);
        const auto frame = ReadServerFrame(socket);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->first, 0x88);
        // The status is sent with its high byte first: 1002 is 0x03 0xEA and 1009 is 0x03 0xF1.
        EXPECT_EQ(frame->second, std::string({static_cast<char>(row.status >> 8),
                                              static_cast<char>(row.status & 0xFF)}));
        EXPECT_TRUE(IsClosedByServer(socket));
        close(socket);
    }
}

TEST_F(WebSocketFixture, BusyFlagHandsMessagesOver) {
    ClientSlot* slot = nullptr;
    for (ClientSlot& candidate : server.table->slots) {
        // The fixture's client is the only connection on this path, so one slot matches.
        if (SlotHasPath(candidate, "/json")) {
            slot = &candidate;
        }
    }
    ASSERT_NE(slot, nullptr);
    // While the main thread holds the flag the server thread waits to store the message.
    TakeBusy(*slot, "");
    SendAll(client, MaskedFrame(0x81, "held"));
    // Gives the server thread time to receive the frame and reach the flag. The queue can be read
    // directly afterwards because this thread still holds the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(slot->messages.empty());
    ReleaseBusy(*slot);
    // The flag must be released first, as QueuedMessages takes it itself on each poll.
    EXPECT_TRUE(WaitFor([&] { return QueuedMessages(*server.table) == 1; }));

    // And the main thread waits for a holder to let go before taking it.
    TakeBusy(*slot, "");
    // Another thread gives the flag back, which a mutex would not allow. The delivery starts while
    // the flag is still held and can take the message only after the release.
    std::thread holder([slot] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ReleaseBusy(*slot);
    });
    DeliverReplies(*server.table, "/json", RecordHandler);
    holder.join();
    EXPECT_EQ(received, std::vector<std::string>{"held"});
}

TEST_F(WebSocketFixture, ShutdownRequestEndsWebSockets) {
    const int requester = ConnectClient(server.port);
    // The path matches the "/shutdown" prefix rule of TestRoutes.
    SendAll(requester, "GET /shutdown/json HTTP/1.0\r\n\r\n");
    // Waits in recv for the end, up to the client's receive time-out. It passes only when the
    // connection ends without a frame being sent first.
    EXPECT_TRUE(IsClosedByServer(client));
    close(requester);
}
