// The server over real loopback sockets: routing, fixed texts, split and merged requests,
// "/store/", "/shutdown", the audience route, slots, port retry and vanished clients.
#include "web/deferred_replies.h"
#include "web/http_server.h"
#include "web/web_test_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives the server from outside: the tests start it on a temporary web root, send raw bytes over
// loopback sockets and compare what comes back byte for byte. What a client cannot see is checked
// in the shared ClientTable, by counting the slots with a given path and state. The server thread
// runs at its own pace, so a test polls with WaitFor until a slot has the expected state before it
// relies on it. No main loop runs here; where a parked request needs an answer, the test plays
// that part itself with SendReply or DeliverReplies.
static const std::string PictureHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "image/jpeg\r\n\r\n";
static const std::string StreamHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "multipart/x-mixed-replace; boundary=--myboundary\r\n\r\n";
static const std::string AudienceHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "application/json\r\n\r\n";
static const std::string StoreHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "text/plain\r\n\r\n";
// Carries no length, so the client knows the end of the body only by the close. Many tests send a
// request for an unknown path and expect this text as proof that the server still accepts and
// answers.
static const std::string Forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nForbidden Access\r\n";
// The accept value follows from the client's key by the WebSocket standard. It belongs to the key
// "dGhlIHNhbXBsZSBub25jZQ==", so a row that sends another key cannot expect this reply.
static const std::string HandshakeReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Sends one request and returns the client socket, or -1.
static int Request(int port, std::string_view request) {
    const int client = ConnectClient(port);
    if (client >= 0) {
        SendAll(client, request);
    }
    return client;
}

// Reading up to the close checks two things at once: the reply has no extra byte, and the server
// ends the connection by itself.
TEST(HttpServer, RoutesThatEndTheConnection) {
    struct Row {
        const char* name;
        std::string request;
        std::string reply;
    };
    // The head that is too long has 10 + 6000 = 6010 bytes and no blank line, yet it is refused
    // without waiting for the rest. Without an audience reader the reply is the header with an
    // empty body, not a refusal.
    const Row rows[] = {
        {"other path", "GET /index.html HTTP/1.0\r\n\r\n", Forbidden},
        {"single word", "GET\r\n\r\n", Forbidden},
        {"suffix alone", "GET .jpeg HTTP/1.0\r\n\r\n", Forbidden},
        {"websocket without key", "GET /json HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", Forbidden},
        {"websocket with short key",
         "GET /json HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n\r\n", Forbidden},
        {"websocket with key of 5000 characters",
         "GET /json HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " +
             std::string(5000 - 80, 'k') + "\r\n\r\n",
         Forbidden},
        {"head too long", "GET /json?" + std::string(6000, 'q'), Forbidden},
        {"audience without a reader", "GET /quividi.json HTTP/1.0\r\n\r\n", AudienceHeader},
    };
    TempDir root;
    TestServer server(root.path);
    ASSERT_NE(server.port, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = Request(server.port, row.request);
        ASSERT_GE(client, 0);
        EXPECT_EQ(ReadUntilClosed(client), row.reply);
        close(client);
    }
}

// Each row checks four effects of routing: the bytes sent at once, the slot's state, the path
// stored without its query, and the query stored without the question mark.
TEST(HttpServer, RoutesThatKeepTheConnection) {
    struct Row {
        const char* name;
        std::string request;
        std::string reply;
        std::string path;
        SlotState state;
        std::string query;
    };
    // No sensor count is published here, so prefixes are enough: "/jsonx" is parked like "/json",
    // and "/configuration" like "/config". "/json/config?get" waits as a JSON request because its
    // path starts with "/json". UnansweredRequestsAreRefusedAtOnce shows the stricter routing
    // after publishing.
    const Row rows[] = {
        {"json", "GET /json HTTP/1.1\r\n\r\n", "", "/json", SlotState::AwaitJson, ""},
        {"json query", "GET /json?x=1 HTTP/1.1\r\n\r\n", "", "/json", SlotState::AwaitJson, "x=1"},
        {"json prefix", "GET /jsonx HTTP/1.1\r\n\r\n", "", "/jsonx", SlotState::AwaitJson, ""},
        {"json config", "GET /json/config?get HTTP/1.1\r\n\r\n", "", "/json/config",
         SlotState::AwaitJson, "get"},
        {"config prefix", "GET /configuration HTTP/1.1\r\n\r\n", "", "/configuration",
         SlotState::AwaitConfig, ""},
        {"config", "GET /config?set^Title^x HTTP/1.1\r\n\r\n", "", "/config",
         SlotState::AwaitConfig, "set^Title^x"},
        {"picture", "GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n", PictureHeader, "/tof1_ir.jpeg",
         SlotState::AwaitJpeg, ""},
        {"stream", "GET /tof_map.mjpeg HTTP/1.0\r\n\r\n", StreamHeader, "/tof_map.mjpeg",
         SlotState::MjpegStream, ""},
        {"shutdown of a stream is a stream", "GET /shutdown/tof1_ir.mjpeg HTTP/1.0\r\n\r\n",
         StreamHeader, "/shutdown/tof1_ir.mjpeg", SlotState::MjpegStream, ""},
        {"websocket", UpgradeRequest("/json"), HandshakeReply, "/json", SlotState::WebSocket, ""},
        {"websocket on a public path",
         "GET /public/x.html HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         HandshakeReply, "/public/x.html", SlotState::WebSocket, ""},
    };
    TempDir root;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for each row starts with an empty table, so the count of 1 below can only
        // come from this row's request.
        TestServer server(root.path);
        const int client = Request(server.port, row.request);
        ASSERT_GE(client, 0);
        // For the parked rows the expected reply is empty and nothing is read here; the silence
        // check further down then shows that no header was sent early.
        EXPECT_EQ(ReadExactly(client, row.reply.size()), row.reply);
        EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, row.path, row.state) == 1; }));
        EXPECT_EQ(QueryOfPath(*server.table, row.path), row.query);
        EXPECT_TRUE(ReceivesNothingFor(client, 50));
        close(client);
    }
}

TEST(HttpServer, RequestSplitAtEveryByte) {
    const std::string request = "GET /json?a=1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    TempDir root;
    TestServer server(root.path);
    // The request has 43 bytes, so the split runs from 1 to 42. The last round holds back only the
    // final line feed, which catches a parser that accepts a head before its blank line is
    // complete.
    for (std::size_t split = 1; split < request.size(); ++split) {
        SCOPED_TRACE(split);
        const int client = ConnectClient(server.port);
        ASSERT_GE(client, 0);
        SendAll(client, request.substr(0, split));
        // The first piece alone must not be taken for a request.
        EXPECT_TRUE(ReceivesNothingFor(client, 5));
        EXPECT_EQ(CountSlots(*server.table, "/json", SlotState::AwaitJson), 0);
        SendAll(client, request.substr(split));
        EXPECT_TRUE(
            WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::AwaitJson) == 1; }));
        EXPECT_EQ(QueryOfPath(*server.table, "/json"), "a=1");
        close(client);
        // The next round expects to see 0 parked requests after its first piece, so this slot has
        // to be released before the loop goes on.
        EXPECT_TRUE(
            WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::AwaitJson) == 0; }));
    }
}

TEST(HttpServer, RequestOneByteAtATime) {
    const std::string request = "GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n";
    TempDir root;
    TestServer server(root.path);
    const int client = ConnectClient(server.port);
    ASSERT_GE(client, 0);
    // Spreads one head over as many sends as it has bytes, where the test above uses two. The
    // server has to collect them all and still answer exactly once.
    for (const char byte : request) {
        SendAll(client, std::string_view(&byte, 1));
    }
    EXPECT_EQ(ReadUntilClosed(client), Forbidden);
    close(client);
}

TEST(HttpServer, MergedRequestsAreParsedInTurn) {
    struct Row {
        const char* name;
        std::string requests;
        std::string path;
        SlotState state;
        std::string query;
    };
    // A "/shutdown/" request sends no reply and leaves the connection open, so the request behind
    // it must be parsed from bytes that have already arrived; no new data will come to wake the
    // server for it. A parked request stops the parsing instead, which the third row shows.
    const Row rows[] = {
        {"shutdown then json", "GET /shutdown/none HTTP/1.0\r\n\r\nGET /json?q HTTP/1.0\r\n\r\n",
         "/json", SlotState::AwaitJson, "q"},
        {"shutdown then stream", "GET /shutdown/x\r\n\r\nGET /a.mjpeg\r\n\r\n", "/a.mjpeg",
         SlotState::MjpegStream, ""},
        {"json then config: a parked request reads nothing more",
         "GET /json?1 HTTP/1.0\r\n\r\nGET /config?2 HTTP/1.0\r\n\r\n", "/json",
         SlotState::AwaitJson, "1"},
    };
    TempDir root;
    TestServer server(root.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = Request(server.port, row.requests);
        EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, row.path, row.state) == 1; }));
        EXPECT_EQ(QueryOfPath(*server.table, row.path), row.query);
        // Matters for the third row: the second request came in the same send, but must not take
        // effect while the first one is still waiting for its answer.
        EXPECT_EQ(CountSlots(*server.table, "/config", SlotState::AwaitConfig), 0);
        close(client);
        EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, row.path, row.state) == 0; }));
    }
}

TEST(HttpServer, ForbiddenRequestEndsTheConnectionBeforeAMergedOne) {
    TempDir root;
    TestServer server(root.path);
    const int client = Request(server.port, "GET /x HTTP/1.0\r\n\r\nGET /json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(client), Forbidden);
    // The second request arrived together with the refused one. Once the connection has ended, it
    // must not leave a parked slot behind.
    EXPECT_EQ(CountSlots(*server.table, "/json", SlotState::AwaitJson), 0);
    close(client);
}

// A successful write answers with the text it stored, a read with the file's content, and a
// failure of either kind with a single space under the same 200 header. Only the body tells
// success from failure.
TEST(HttpServer, Store) {
    struct Row {
        const char* name;
        std::string path;
        std::string body;
        const char* file;        // relative to the web root; null when none may appear
        const char* fileContent; // expected content of that file afterwards
    };
    // The rows build on each other and need this order: the first creates "store/a", the second
    // reads it, the third replaces it. The length limit counts the whole path: "/store/" has 7
    // characters, so 7 + 193 = 200 is refused and 7 + 192 = 199 is accepted.
    const Row rows[] = {
        {"write", "/store/a?hello", "hello", "store/a", "hello"},
        {"read back", "/store/a", "hello", "store/a", "hello"},
        {"replace", "/store/a?bye", "bye", "store/a", "bye"},
        {"missing file", "/store/missing", " ", nullptr, nullptr},
        {"store alone", "/store/?x", " ", nullptr, nullptr},
        {"200 characters", "/store/" + std::string(193, 'n') + "?x", " ", nullptr, nullptr},
        {"199 characters", "/store/" + std::string(192, 'n') + "?long", "long", nullptr, nullptr},
        {"parent folder", "/store/../escaped?x", " ", "escaped", nullptr},
        {"no folder", "/store/sub/b?x", " ", nullptr, nullptr},
        {"query kept as received", "/store/c?a%20b+c", "a%20b+c", "store/c", "a%20b+c"},
        {"the store folder itself", "/store/.", " ", nullptr, nullptr},
        {"the store folder itself, written to", "/store/.?x", " ", nullptr, nullptr},
        {"a folder inside the store", "/store/folder/", " ", nullptr, nullptr},
        {"a folder inside the store, by name", "/store/folder?x", " ", nullptr, nullptr},
    };
    TempDir root;
    std::filesystem::create_directory(root / "store");
    // Gives the last two rows a real folder to hit, while "store/sub" stays absent for the "no
    // folder" row.
    std::filesystem::create_directory(root / "store/folder");
    // The web root ends in a slash here and has none in the other tests, so both forms must lead
    // to the same files.
    TestServer server(root.path.string() + "/");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = Request(server.port, "GET " + row.path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(ReadUntilClosed(client), StoreHeader + row.body);
        close(client);
        // A row with a file name but no content demands that the file does not exist.
        // "/store/../escaped" is such a row: it would land beside the store folder if the dots
        // were followed.
        if (row.file != nullptr) {
            const std::optional<std::string> content = ReadFile(root / row.file);
            EXPECT_EQ(content.has_value(), row.fileContent != nullptr);
            if (row.fileContent != nullptr && content) {
                EXPECT_EQ(*content, row.fileContent);
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(root / "escaped"));
}

TEST(HttpServer, StoreBodyEndsAtTheFirstNul) {
    TempDir root;
    std::filesystem::create_directory(root / "store");
    // The length 5 is passed explicitly, since a string built from the literal alone would already
    // stop at the NUL. The file holds 5 bytes, of which the reply carries the first 2.
    WriteFile(root / "store/nul", std::string("ab\0cd", 5));
    TestServer server(root.path);
    const int client = Request(server.port, "GET /store/nul HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(client), StoreHeader + "ab");
    close(client);
}

// The two connections on "/json" differ in state and query, one parked with "a" and one a
// WebSocket. Both must end, because the shutdown goes by the path alone.
TEST(HttpServer, ShutdownEndsEveryConnectionOnThePath) {
    TempDir root;
    TestServer server(root.path);
    const int parked = Request(server.port, "GET /json?a HTTP/1.0\r\n\r\n");
    const int webSocket = ConnectWebSocket(server.port, "/json");
    const int other = Request(server.port, "GET /config HTTP/1.0\r\n\r\n");
    const int stream = Request(server.port, "GET /a.mjpeg HTTP/1.0\r\n\r\n");
    ASSERT_GE(webSocket, 0);
    EXPECT_EQ(ReadExactly(stream, StreamHeader.size()), StreamHeader);
    // The shutdown acts on the slots that exist when it is handled. Sent before these three are in
    // place, it could miss one and the test would fail by chance. The stream has already shown its
    // header above.
    ASSERT_TRUE(WaitFor([&] {
        return CountSlots(*server.table, "/json", SlotState::AwaitJson) == 1 &&
               CountSlots(*server.table, "/json", SlotState::WebSocket) == 1 &&
               CountSlots(*server.table, "/config", SlotState::AwaitConfig) == 1;
    }));

    const int requester = Request(server.port, "GET /shutdown/json HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(IsClosedByServer(parked));
    EXPECT_TRUE(IsClosedByServer(webSocket));
    // The requester gets nothing and may go on asking; the other paths stay.
    EXPECT_TRUE(ReceivesNothingFor(requester, 50));
    // No waiting time is needed here or for the stream below, because the 50 ms spent on the
    // requester have already given a wrong close time to show.
    EXPECT_TRUE(ReceivesNothingFor(other, 0));
    EXPECT_EQ(CountSlots(*server.table, "/config", SlotState::AwaitConfig), 1);

    EXPECT_TRUE(ReceivesNothingFor(stream, 0));
    // The slot of the requester went back to reading requests, so the same connection can ask
    // again and get an ordinary reply.
    SendAll(requester, "GET /nothing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(requester), Forbidden);
    for (const int client : {parked, webSocket, other, stream, requester}) {
        close(client);
    }
}

// "/shutdown" names no target, and a client that has not sent a request has no path either. If the
// two empty texts were compared, every silent client would be thrown out.
TEST(HttpServer, ShutdownDoesNotMatchASlotWithoutPath) {
    TempDir root;
    TestServer server(root.path);
    const int silent = ConnectClient(server.port); // connected, no request yet: no path
    const int requester = Request(server.port, "GET /shutdown HTTP/1.0\r\n\r\n");
    // The requester's slot keeps the path "/shutdown" while idle. Waiting for it proves that the
    // request was handled before the silent client is checked.
    EXPECT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/shutdown", SlotState::Idle) == 1; }));
    EXPECT_TRUE(ReceivesNothingFor(silent, 100));
    SendAll(silent, "GET /json HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::AwaitJson) == 1; }));
    close(silent);
    close(requester);
}

// Gate between the test and the thread that runs the audience reader, hence atomic. While it is
// false, ReadTestAudience does not return.
static std::atomic<bool> audienceMayAnswer{true};

// Stands in for a slow service by looking at the gate every 5 ms. A test that closes the gate has
// to open it again before the server stops, because stopping waits for the reader threads and
// would otherwise hang.
static std::string ReadTestAudience() {
    while (!audienceMayAnswer.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "{\"gender\": 1, \"age\": 35, \"bracket\": 3 }";
}

TEST(HttpServer, AudienceAnswersWithoutHoldingUpOtherClients) {
    TempDir root;
    TestServer server(root.path, DefaultStallTimeoutMs, ReadTestAudience);
    audienceMayAnswer.store(false);
    const int audience = Request(server.port, "GET /quividi.json HTTP/1.0\r\n\r\n");
    // The header arrives while the gate is still closed, so it is sent before the reader has an
    // answer. The body follows on the same connection once the gate opens.
    EXPECT_EQ(ReadExactly(audience, AudienceHeader.size()), AudienceHeader);
    // While the service is slow, others are served.
    const int other = Request(server.port, "GET /other HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(other), Forbidden);
    audienceMayAnswer.store(true);
    EXPECT_EQ(ReadUntilClosed(audience), "{\"gender\": 1, \"age\": 35, \"bracket\": 3 }");
    close(audience);
    close(other);
}

// Checks that an answer belongs to the connection that asked for it and not to the slot number,
// which another client may have taken over in the meantime.
TEST(HttpServer, AudienceClientThatLeavesEarly) {
    TempDir root;
    TestServer server(root.path, DefaultStallTimeoutMs, ReadTestAudience);
    audienceMayAnswer.store(false);
    const int audience = Request(server.port, "GET /quividi.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadExactly(audience, AudienceHeader.size()), AudienceHeader);
    close(audience);
    // A new client that may get the same slot must not receive the late answer.
    const int next = Request(server.port, "GET /json HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::AwaitJson) == 1; }));
    // Opened only after the new client is parked, so that the late answer comes at the moment when
    // a reused slot could receive it.
    audienceMayAnswer.store(true);
    EXPECT_TRUE(ReceivesNothingFor(next, 200));
    close(next);
}

// A full table makes room for a new client by ending the connection that waited longest.
TEST(HttpServer, FullTableEndsTheOldestForANewClient) {
    TempDir root;
    TestServer server(root.path);
    std::vector<int> clients;
    for (int i = 0; i < ClientSlotCount; ++i) {
        clients.push_back(Request(server.port, "GET /json HTTP/1.0\r\n\r\n"));
        ASSERT_GE(clients.back(), 0);
        // Parked one after the other, so that the first is the oldest.
        ASSERT_TRUE(WaitFor(
            [&] { return CountSlots(*server.table, "/json", SlotState::AwaitJson) == i + 1; }));
    }
    const int extra = Request(server.port, "GET /index.html HTTP/1.0\r\n\r\n");
    // The refusal text proves that the extra client got a slot and had its request read. The
    // client that had to go sees only the close, without a byte.
    EXPECT_EQ(ReadUntilClosed(extra), Forbidden);
    close(extra);
    EXPECT_EQ(ReadUntilClosed(clients.front()), "");
    close(clients.front());
    // One slot less is waiting now. The remaining ClientSlotCount - 1 clients must each get the
    // reply sent next.
    clients.erase(clients.begin());
    // Every slot is read, not only the first 63.
    SendReply(*server.table, "/json", "x");
    for (const int client : clients) {
        EXPECT_NE(ReadUntilClosed(client), "");
        close(client);
    }
    EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::Idle) == 0; }));
    const int later = Request(server.port, "GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(later), Forbidden);
    close(later);
}

// The time-out covers the head as a whole and is not restarted by new bytes. With pieces 150 ms
// apart the last one leaves after 4 * 150 = 600 ms, past the 400 ms, although no single gap is
// that long. At 10 ms apart the head is complete after about 40 ms and gets its reply.
TEST(HttpServer, ConnectionsWithoutAWholeRequestHeadAreDropped) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces; // sent one after the other, gapMs apart
        int gapMs;
        std::string reply; // empty: dropped without a byte
    };
    const std::vector<std::string> trickle = {"GET ", "/index", ".html HTTP/1.0", "\r\n", "\r\n"};
    // The 3010 bytes without a line end stay below the length at which a head is refused, so they
    // have to run into the time-out instead.
    const Row rows[] = {
        {"silent connection", {}, 0, ""},
        {"request line without the blank line", {"GET /json HTTP/1.0\r\n"}, 0, ""},
        {"head without a line end", {"GET /json?" + std::string(3000, 'q')}, 0, ""},
        {"head trickled slower than the time-out", trickle, 150, ""},
        {"head trickled within the time-out", trickle, 10, Forbidden},
    };
    const int headTimeoutMs = 400;
    TempDir root;
    TestServer server(root.path, DefaultStallTimeoutMs, nullptr, headTimeoutMs);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = ConnectClient(server.port);
        ASSERT_GE(client, 0);
        // Taken after the connect, so the server's clock may have started slightly earlier. The
        // lower bound below allows 50 ms for that; the upper bound leaves 2 seconds for a slow
        // machine.
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& piece : row.pieces) {
            SendAll(client, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(row.gapMs));
        }
        EXPECT_EQ(ReadUntilClosed(client), row.reply);
        if (row.reply.empty()) {
            // Not before the time-out, and not much after it.
            const auto waited = std::chrono::steady_clock::now() - start;
            EXPECT_GE(waited, std::chrono::milliseconds(headTimeoutMs - 50));
            EXPECT_LT(waited, std::chrono::milliseconds(headTimeoutMs + 2000));
        }
        close(client);
        EXPECT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; }));
    }
}

// The time-out applies to connections whose request head is incomplete. Once a request is routed,
// the connection may stay silent for longer, as these three do for 3 * 200 = 600 ms.
TEST(HttpServer, HeadTimeOutLeavesRoutedConnectionsAlone) {
    const int headTimeoutMs = 200;
    TempDir root;
    TestServer server(root.path, DefaultStallTimeoutMs, nullptr, headTimeoutMs);
    const int parked = Request(server.port, "GET /json?q HTTP/1.0\r\n\r\n");
    const int stream = Request(server.port, "GET /a.mjpeg HTTP/1.0\r\n\r\n");
    const int webSocket = ConnectWebSocket(server.port, "/json");
    ASSERT_GE(webSocket, 0);
    EXPECT_EQ(ReadExactly(stream, StreamHeader.size()), StreamHeader);
    // Well past the time-out, each still waits for what it was routed to.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * headTimeoutMs));
    EXPECT_EQ(CountSlots(*server.table, "/json", SlotState::AwaitJson), 1);
    EXPECT_EQ(CountSlots(*server.table, "/a.mjpeg", SlotState::MjpegStream), 1);
    EXPECT_EQ(CountSlots(*server.table, "/json", SlotState::WebSocket), 1);
    EXPECT_TRUE(ReceivesNothingFor(stream, 10));
    // One call reaches both kinds of clients on the path: the parked request gets an HTTP reply
    // and is closed, the WebSocket gets the same text as a frame and stays open.
    SendReply(*server.table, "/json", "late");
    // Searching for the blank line together with the body shows that the body starts directly
    // after the header, without repeating the header's text here.
    EXPECT_NE(ReadUntilClosed(parked).find("\r\n\r\nlate"), std::string::npos);
    const auto frame = ReadServerFrame(webSocket);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->second, "late");
    for (const int client : {parked, stream, webSocket}) {
        close(client);
    }
    EXPECT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; }));
}

// The close of an old connection and the arrival of the new one can reach the server together. It
// has to notice the freed slots before it treats the table as full, or it would end a client that
// has just come back.
TEST(HttpServer, ClientsThatReconnectAtOnceFindTheirOldSlotsFree) {
    TempDir root;
    TestServer server(root.path);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> clients;
        for (int i = 0; i < ClientSlotCount; ++i) {
            clients.push_back(Request(server.port, "GET /json HTTP/1.0\r\n\r\n"));
        }
        ASSERT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == ClientSlotCount; }));
        // Each client leaves and at once comes back with a new connection: the table holds no
        // more clients than before, so none may be turned away.
        std::vector<int> returned;
        for (const int client : clients) {
            close(client);
            returned.push_back(Request(server.port, "GET /index.html HTTP/1.0\r\n\r\n"));
        }
        int served = 0;
        for (const int client : returned) {
            served += ReadUntilClosed(client) == Forbidden ? 1 : 0;
            close(client);
        }
        EXPECT_EQ(served, ClientSlotCount);
        // The next round needs every slot empty, because it fills the table to exactly
        // ClientSlotCount again.
        ASSERT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; }));
    }
}

TEST(HttpServer, ListensOnceTheBusyPortFrees) {
    // Hold a port, start the server on it, then free the port.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    TempDir root;
    auto table = std::make_unique<ClientTable>();
    table->routes = TestRoutes();
    // Starting succeeds although the port is busy: the result only tells whether the thread runs.
    // The first attempt to listen has failed by the time this returns, so the port reads 0 without
    // any waiting.
    ASSERT_TRUE(StartServerThread(*table, port, root.path));
    EXPECT_EQ(ServerPort(*table), 0);
    close(blocker);
    EXPECT_TRUE(WaitFor([&] { return ServerPort(*table) == port; }));
    const int client = Request(port, "GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(client), Forbidden);
    close(client);
    // No TestServer owns this table, so the thread must be stopped by hand before the table is
    // destroyed, as the thread works on it.
    StopServerThread(*table);
}

TEST(HttpServer, ClientsThatVanishDoNotEndTheProcess) {
    TempDir root;
    TestServer server(root.path);
    // Without the server's own protection a send to a reset connection raises SIGPIPE.
    std::signal(SIGPIPE, SIG_DFL);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const int stream = Request(server.port, "GET /a.mjpeg HTTP/1.0\r\n\r\n");
        const int parked = Request(server.port, "GET /json HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(WaitFor([&] {
            return CountSlots(*server.table, "/a.mjpeg", SlotState::MjpegStream) == 1 &&
                   CountSlots(*server.table, "/json", SlotState::AwaitJson) == 1;
        }));
        // Lingering switched on with a time of 0 makes close send a reset instead of an orderly
        // end, which is what a client that crashes or loses its connection can look like.
        const linger reset{1, 0};
        for (const int client : {stream, parked}) {
            setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(client);
        }
        // Sent right after the reset, while the server may still hold the slot. This is the send
        // that could raise the signal, and 20 rounds give the race many chances to happen.
        SendReply(*server.table, "/json", std::string(100000, 'j'));
    }
    // From here on the signal is ignored for the whole process, so the sends of the test's own
    // clients cannot end it either.
    std::signal(SIGPIPE, SIG_IGN);
    const int client = Request(server.port, "GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(client), Forbidden);
    close(client);
}

// Each round leaves a client parked when the server stops. Stopping has to close it and clear its
// slot, or the next round would start with a leftover "/json" request and count 2.
TEST(HttpServer, RestartsOnTheSameTable) {
    TempDir root;
    auto table = std::make_unique<ClientTable>();
    table->routes = TestRoutes();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(StartServerThread(*table, 0, root.path));
        const int client = Request(ServerPort(*table), "GET /json HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(
            WaitFor([&] { return CountSlots(*table, "/json", SlotState::AwaitJson) == 1; }));
        StopServerThread(*table);
        // Checked without WaitFor, because the slots have to be free as soon as StopServerThread
        // returns.
        EXPECT_EQ(CountSlots(*table, "/json", SlotState::AwaitJson), 0);
        EXPECT_TRUE(IsClosedByServer(client));
        close(client);
    }
}

// The lowest descriptor number not in use.
static int LowestFreeDescriptor() {
    int fd = 0;
    while (fcntl(fd, F_GETFD) != -1) {
        fd += 1;
    }
    return fd;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
static int CountOccurrences(const std::string& text, std::string_view part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count += 1;
    }
    return count;
}

TEST(HttpServer, AcceptPausesWhenDescriptorsRunOut) {
    TempDir root;
    TestServer server(root.path);
    std::vector<int> clients;
    // The client sockets are created before the limit is lowered, since each needs a descriptor of
    // its own. For the same reason they are connected by hand below instead of through
    // ConnectClient, which opens a new one.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server.port));
    // Capturing needs descriptors as well, so it starts before the limit is worked out; otherwise
    // the lowest free number would no longer be right.
    testing::internal::CaptureStdout();
    rlimit normal{};
    getrlimit(RLIMIT_NOFILE, &normal);
    rlimit tight = normal;
    // The limit is one above the highest number allowed. If 0 to 11 are in use, the lowest free
    // number is 12 and a limit of 12 forbids exactly that one. Descriptors already open keep
    // working, so only accept fails.
    tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The kernel completes the connections; the server cannot take them yet.
    for (const int client : clients) {
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Restored before the captured text is read and before the server's next attempt, as both need
    // a new descriptor.
    setrlimit(RLIMIT_NOFILE, &normal);
    const std::string output = testing::internal::GetCapturedStdout();
    // Paused between attempts instead of spinning: a handful of lines, not thousands.
    const int failures = CountOccurrences(output, "ERROR: accept: Too many open files");
    // At least one failure shows that the limit really took effect. The upper bound of 50 in 500
    // ms allows one attempt every 10 ms on average, which a loop without a pause would exceed by
    // far.
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 50);
    for (const int client : clients) {
        // These sockets did not come from ConnectClient, so they get their receive time-out here.
        // A connection the server never takes then makes a read give up after 5 seconds instead of
        // blocking the test.
        const timeval timeout{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SendAll(client, "GET /index.html HTTP/1.0\r\n\r\n");
        EXPECT_EQ(ReadUntilClosed(client), Forbidden);
        close(client);
    }
}

// Once the main thread has published its cameras, a request that no cycle would ever answer is
// refused at once with the reply for unknown paths; the answerable ones are parked as before.
TEST(HttpServer, UnansweredRequestsAreRefusedAtOnce) {
    struct Row {
        const char* name;
        std::string path;
        SlotState parked; // Idle: refused at once
    };
    // "/jsonx", "/configuration" and the stream under "/shutdown/" are accepted in
    // RoutesThatKeepTheConnection, where nothing is published. Here they are refused, so these
    // rows show the effect of publishing.
    const Row rows[] = {
        {"json prefix", "/jsonx", SlotState::Idle},
        {"json slash", "/json/", SlotState::Idle},
        {"picture of a camera that does not exist", "/tof9_ir.jpeg", SlotState::Idle},
        {"unknown stream", "/nothing.mjpeg", SlotState::Idle},
        {"config picture", "/config.jpeg", SlotState::Idle},
        {"stream under shutdown", "/shutdown/tof1_ir.mjpeg", SlotState::Idle},
        {"config prefix", "/configuration", SlotState::Idle},
        {"status", "/json", SlotState::AwaitJson},
        {"commands", "/config", SlotState::AwaitConfig},
        {"picture of camera 1", "/tof1_ir.jpeg", SlotState::AwaitJpeg},
        {"map stream", "/tof_map.mjpeg", SlotState::MjpegStream},
    };
    TempDir root;
    TestServer server(root.path);
    // With a count of 1, pictures of camera 1 can be answered and those of camera 9 cannot. It has
    // to be published before the first request, because routing decides at once.
    PublishSensorCount(*server.table, 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = Request(server.port, "GET " + row.path + " HTTP/1.0\r\n\r\n");
        if (row.parked == SlotState::Idle) {
            EXPECT_EQ(ReadUntilClosed(client), Forbidden);
        } else {
            EXPECT_TRUE(
                WaitFor([&] { return CountSlots(*server.table, row.path, row.parked) == 1; }));
        }
        close(client);
        EXPECT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; }));
    }
}

// Parked requests that no cycle answers end after the parked time-out, without an answer (a
// single picture after its header); streams and WebSockets are not parked and stay.
TEST(HttpServer, ParkedRequestsEndAfterTheTimeOut) {
    struct Row {
        const char* name;
        std::string path;
        SlotState state;
        std::string received; // before the end of the connection
    };
    const Row rows[] = {
        {"status", "/json?[zones]", SlotState::AwaitJson, ""},
        {"commands", "/config?get", SlotState::AwaitConfig, ""},
        {"single picture", "/tof1_ir.jpeg", SlotState::AwaitJpeg, PictureHeader},
        {"metrics", "/metrics", SlotState::AwaitMonitor, ""},
    };
    const int parkedTimeoutMs = 300;
    TempDir root;
    TestServer server(root.path, DefaultStallTimeoutMs, nullptr, DefaultRequestHeadTimeoutMs,
                      parkedTimeoutMs);
    const int stream = Request(server.port, "GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n");
    const int webSocket = ConnectWebSocket(server.port, "/json");
    // The stream and the WebSocket stay connected through all rows, so 2 occupied slots is the
    // resting level that each row must return to.
    ASSERT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 2; }));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken before the connect, so the measured time includes the server's whole wait and the
        // lower bound needs no slack.
        const auto start = std::chrono::steady_clock::now();
        const int client = Request(server.port, "GET " + row.path + " HTTP/1.0\r\n\r\n");
        // The table holds the path without its query: "/json?[zones]" is looked up as "/json". A
        // path without a question mark stays whole, because substr accepts the npos that find
        // returns.
        const std::string path = row.path.substr(0, row.path.find('?'));
        EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, path, row.state) == 1; }));
        EXPECT_EQ(ReadUntilClosed(client), row.received);
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(parkedTimeoutMs));
        close(client);
        EXPECT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 2; }));
    }
    // By now the four rows have taken at least 4 * 300 = 1200 ms, so both connections have
    // outlived the parked time-out several times over.
    EXPECT_EQ(CountSlots(*server.table, "/tof1_ir.mjpeg", SlotState::MjpegStream), 1);
    EXPECT_EQ(CountSlots(*server.table, "/json", SlotState::WebSocket), 1);
    close(stream);
    close(webSocket);
}

// A "/public/" reader that stops reading is let go: its slot is freed without the client
// closing, and a full table of such readers no longer shuts others out.
TEST(HttpServer, StalledDownloadReleasesItsSlot) {
    TempDir root;
    std::filesystem::create_directories(root / "public");
    // 32 MiB is meant to be far more than the socket buffers on both sides can hold. A smaller
    // file could be sent completely without the client reading a byte, and the sender would never
    // stall.
    WriteFile(root / "public/huge.bin", std::string(32 * 1024 * 1024, 'h'));
    const int stallTimeoutMs = 300;
    TestServer server(root.path, stallTimeoutMs);
    const int client = ConnectClient(server.port, 10000);
    // A small receive buffer makes the client's side fill up early, so that the sender stalls soon
    // after it starts.
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(client, "GET /public/huge.bin HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 1; }));
    // The client reads nothing; the sender gives up and the server ends the connection.
    EXPECT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; },
                        std::chrono::milliseconds(10000)));
    // The slot can be free while the sending thread is still finishing, so its end is checked
    // separately. The count is shared with the helper threads and may be read only under
    // helperLock.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard guard(server.table->helperLock);
        return server.table->helperCount == 0;
    }));
    close(client);
}

// Filled by EchoQuery and cleared before each row, so that it lists exactly the queries handed
// over for answering in that row, in their order.
static std::vector<std::string> pipelinedQueries;

// Puts the query into the answer, so a reply that went to the wrong request would show in its
// text. The query is copied, as it is compared only after the request is done with.
static std::optional<WebReply> EchoQuery(const WebRequest& request) {
    pipelinedQueries.emplace_back(request.text);
    return TextReply("answer:" + std::string(request.text));
}

// Pipelined requests: those answered at once are answered in order; after a reply that ends
// the connection nothing more is read, and that reply says "Connection: close" or ends with the
// connection, as HTTP/1.0 allows. No request is answered with another's reply.
TEST(HttpServer, PipelinedRequests) {
    struct Row {
        const char* name;
        std::string requests;
        std::vector<std::string> handled; // the queries the main thread saw
        std::string reply;
    };
    const std::string second = "GET /json?b HTTP/1.0\r\n\r\n";
    // The body "answer:a" has 7 + 1 = 8 characters, hence the length of 8. In the first row "b" is
    // never handed over, because the reply to "a" ends the connection; after a shutdown, which
    // ends nothing here, "b" is answered normally.
    const Row rows[] = {
        {"two status queries",
         "GET /json?a HTTP/1.0\r\n\r\n" + second,
         {"a"},
         "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
         "Content-Type: application/json\r\nContent-Length: 8\r\n\r\nanswer:a"},
        {"a refused request first", "GET /index.html HTTP/1.0\r\n\r\n" + second, {}, Forbidden},
        {"a shutdown first, which answers nothing",
         "GET /shutdown/none HTTP/1.0\r\n\r\n" + second,
         {"b"},
         "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
         "Content-Type: application/json\r\nContent-Length: 8\r\n\r\nanswer:b"},
    };
    TempDir root;
    TestServer server(root.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pipelinedQueries.clear();
        const int client = Request(server.port, row.requests);
        // Gives the server time to read everything that was sent, so that a second request parked
        // by mistake would be there for the first delivery to find.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Delivers repeatedly, since the request may not be parked yet at the first call. It stops
        // when the expected number of queries was handled and none is waiting; in the refused row
        // that number is 0. The outcome is not checked here, because the comparisons below fail if
        // the loop ran out of time.
        WaitFor([&] {
            DeliverReplies(*server.table, "/json", EchoQuery);
            return pipelinedQueries.size() >= row.handled.size() &&
                   CountSlots(*server.table, "/json", SlotState::AwaitJson) == 0;
        });
        EXPECT_EQ(ReadUntilClosed(client), row.reply);
        EXPECT_EQ(pipelinedQueries, row.handled);
        close(client);
        EXPECT_TRUE(WaitFor([&] { return CountOccupiedSlots(*server.table) == 0; }));
    }
}

// A header that merely contains the text "Upgrade: websocket" starts no upgrade.
TEST(HttpServer, UpgradeOnlyByTheUpgradeHeader) {
    TempDir root;
    TestServer server(root.path);
    // The key is the one the successful handshakes use, so it gives no reason for a refusal. The
    // request is treated as a plain one for an unknown path.
    const int client = Request(server.port, "GET /index.html HTTP/1.1\r\nX-Note: Upgrade: "
                                            "websocket\r\nSec-WebSocket-Key: "
                                            "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(ReadUntilClosed(client), Forbidden);
    close(client);
}
