// The monitoring paths and the access token over loopback: "/metrics" and "/healthz" parked and
// answered by the main thread, protected routes refused without the token and taken with it,
// WebSocket clients presenting the token with a message, and the count of bytes sent.
#include "web/access_token.h"
#include "web/deferred_replies.h"
#include "web/http_server.h"
#include "web/request_parser.h"
#include "web/web_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// Refused requests are compared with this text as a whole. It carries no Content-Length, so a
// client learns where it ends only when the server closes the connection, which is why Ask reads
// until then.
static const std::string Forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nForbidden Access\r\n";
// A fixed salt of sixteen characters gives every test the same hash for Token.
static const std::string Salt(16, 'x');
static const std::string Token = "open-sesame";

// Returns only after the server has filed the request under the path in the given state, so a
// DeliverReplies that follows has something to answer. The count must be exactly one: an earlier
// client still waiting on the same path and state makes this fail. A timeout is recorded without
// ending the test, and the caller must close the returned descriptor.
static int Park(TestServer& server, std::string_view request, std::string_view path,
                SlotState state) {
    const int client = ConnectClient(server.port);
    SendAll(client, request);
    EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, path, state) == 1; })) << request;
    return client;
}

// Suits requests that the server answers and closes by itself, because the read ends at the close.
// A request that waits for the main thread goes through Park instead.
static std::string Ask(int port, std::string_view request) {
    const int client = ConnectClient(port);
    SendAll(client, request);
    std::string reply = ReadUntilClosed(client);
    close(client);
    return reply;
}

// Echoes the path the handler was given, so the body proves which request reached it.
static std::optional<WebReply> HealthyReply(const WebRequest& request) {
    return UncachedReply("{\"path\": \"" + std::string(request.path) + "\"}", "application/json",
                         200);
}

static std::optional<WebReply> FailingReply(const WebRequest&) {
    return UncachedReply("{\"status\": \"failing\"}", "application/json", 503);
}

TEST(MonitorRoutes, ParkedUntilTheMainThreadAnswers) {
    struct Row {
        const char* name;
        std::string request;
        // The path without its query: "/healthz?x" parks under "/healthz", and DeliverReplies
        // finds it by that name.
        std::string path;
        std::optional<WebReply> (*handler)(const WebRequest&);
        std::string reply;
    };
    const std::string healthy = "{\"path\": \"/healthz\"}";
    const std::string failing = "{\"status\": \"failing\"}";
    const Row rows[] = {
        {"healthy", "GET /healthz HTTP/1.0\r\n\r\n", "/healthz", HealthyReply,
         "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
         "Cache-Control: no-cache\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(healthy.size()) + "\r\n\r\n" + healthy},
        {"failing", "GET /healthz?x HTTP/1.0\r\n\r\n", "/healthz", FailingReply,
         "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nAccess-Control-Allow-Origin: "
         "*\r\nCache-Control: no-cache\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(failing.size()) + "\r\n\r\n" + failing},
        {"metrics", "GET /metrics HTTP/1.0\r\n\r\n", "/metrics", HealthyReply,
         "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
         "Cache-Control: no-cache\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n"
         "{\"path\": \"/metrics\"}"},
    };
    TempDir root;
    TestServer server(root.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = Park(server, row.request, row.path, SlotState::AwaitMonitor);
        // Another path's delivery leaves it waiting.
        DeliverReplies(*server.table, "/other", row.handler);
        // Silence here shows that the earlier delivery was matched by path and did not go to
        // whichever client was waiting.
        EXPECT_TRUE(ReceivesNothingFor(client, 50));
        DeliverReplies(*server.table, row.path, row.handler);
        // Reading to the close checks the status line, the headers and the body in one comparison,
        // and also that the connection ends after one reply.
        EXPECT_EQ(ReadUntilClosed(client), row.reply);
        close(client);
    }
}

TEST(MonitorRoutes, WebSocketClientsGetOneAnswerPerMessage) {
    TempDir root;
    TestServer server(root.path);
    const int client = ConnectWebSocket(server.port, "/healthz");
    ASSERT_GE(client, 0);
    // An open WebSocket alone is not a question, so a delivery before the first message must send
    // nothing.
    DeliverReplies(*server.table, "/healthz", HealthyReply);
    EXPECT_TRUE(ReceivesNothingFor(client, 50)); // nothing asked, nothing sent
    // 0x81 is a text message in a single frame: the final bit 0x80 plus opcode 1. Clients must
    // mask their frames under the WebSocket protocol.
    SendAll(client, MaskedFrame(0x81, "?"));
    // The server takes in the message at its own pace, so one delivery could come too early and
    // find nothing waiting. Each poll therefore delivers again, until the client has bytes to
    // read.
    ASSERT_TRUE(WaitFor([&] {
        DeliverReplies(*server.table, "/healthz", HealthyReply);
        return !ReceivesNothingFor(client, 5);
    }));
    const auto frame = ReadServerFrame(client);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, 0x81);
    EXPECT_EQ(frame->second, "{\"path\": \"/healthz\"}");
    close(client);
}

// No token is published here, and both the command and the store write are accepted without one.
TEST(AccessControl, OpenWithoutAToken) {
    TempDir root;
    std::filesystem::create_directories(root / "store");
    TestServer server(root.path);
    const int config =
        Park(server, "GET /config?get HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig);
    close(config);
    const std::string stored = Ask(server.port, "GET /store/a.txt?hello HTTP/1.0\r\n\r\n");
    // The query is the content to store. Matching from the blank line onwards shows that the body
    // is exactly that text.
    EXPECT_TRUE(stored.ends_with("\r\n\r\nhello")) << stored;
}

// Each row asks three times: without a token, with a wrong one and with the right one. The first
// two must get the same refusal, and only the third may park or be answered.
TEST(AccessControl, ProtectedHttpRoutesNeedTheToken) {
    struct Row {
        const char* name;
        std::string target; // without the token
        std::string path;   // where the accepted request parks; empty: answered at once
        SlotState state;
    };
    const Row rows[] = {
        {"command", "/config?get", "/config", SlotState::AwaitConfig},
        {"command without query", "/config", "/config", SlotState::AwaitConfig},
        {"json command", "/json/config?get", "/json/config", SlotState::AwaitJson},
        {"store write", "/store/a.txt?hello", "", SlotState::Idle},
    };
    TempDir root;
    std::filesystem::create_directories(root / "store");
    TestServer server(root.path);
    // The table receives only the salted hash, while the requests below carry the token in plain
    // text.
    PublishAccessToken(*server.table, HashAccessTokenWithSalt(Token, Salt));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The token joins an existing query or starts one: "/config?get" becomes
        // "/config?get&token=open-sesame", and "/config" becomes "/config?token=open-sesame".
        const std::string separator = row.target.find('?') == std::string::npos ? "?" : "&";
        EXPECT_EQ(Ask(server.port, "GET " + row.target + " HTTP/1.0\r\n\r\n"), Forbidden);
        EXPECT_EQ(
            Ask(server.port, "GET " + row.target + separator + "token=wrong HTTP/1.0\r\n\r\n"),
            Forbidden);
        const std::string granted =
            "GET " + row.target + separator + "token=" + Token + " HTTP/1.0\r\n\r\n";
        // A store write never waits for the main thread, so it has no parked slot whose query
        // could be inspected.
        if (row.path.empty()) {
            EXPECT_TRUE(Ask(server.port, granted).starts_with("HTTP/1.0 200 OK\r\n"));
            continue;
        }
        const int client = Park(server, granted, row.path, row.state);
        // The command reaches the main thread without the token.
        const std::optional<std::string> query = QueryOfPath(*server.table, row.path);
        ASSERT_TRUE(query.has_value());
        EXPECT_EQ(query->find("token"), std::string::npos) << *query;
        close(client);
        // The server notices the close some time later. The next row may use the same path and
        // state, as the first two do, and Park would then count two slots instead of one.
        ASSERT_TRUE(WaitFor([&] { return CountSlots(*server.table, row.path, row.state) == 0; }));
    }
    // The granted request ended in "&token=open-sesame", so this shows that the token was cut off
    // before the content was stored.
    EXPECT_EQ(ReadFile(root / "store/a.txt").value_or(""), "hello");
}

TEST(AccessControl, ShutdownNeedsTheToken) {
    TempDir root;
    TestServer server(root.path);
    PublishAccessToken(*server.table, HashAccessTokenWithSalt(Token, Salt));
    // This parked client is the witness: an accepted shutdown closes it, while a refused one
    // leaves it connected and silent.
    const int stream =
        Park(server, "GET /json?[zones] HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson);
    for (const std::string target : {"/shutdown/json", "/shutdown/json?token=x"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Ask(server.port, "GET " + target + " HTTP/1.0\r\n\r\n"), Forbidden);
        EXPECT_TRUE(ReceivesNothingFor(stream, 50));
    }
    // The outcome is read from the parked client, so this one only sends its request and waits for
    // no reply.
    const int shutdown = ConnectClient(server.port);
    SendAll(shutdown, "GET /shutdown/json?token=" + Token + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(IsClosedByServer(stream));
    close(shutdown);
    close(stream);
}

// A token is in force here but none of the requests presents it. Reaching the expected state
// proves acceptance, since a refused request is answered and closed instead of parked.
TEST(AccessControl, OpenRoutesStayOpen) {
    struct Row {
        const char* name;
        std::string request;
        std::string path;
        SlotState state;
    };
    const Row rows[] = {
        {"status", "GET /json?[zones] HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson},
        {"picture", "GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n", "/tof1_ir.jpeg", SlotState::AwaitJpeg},
        {"stream", "GET /tof_map.mjpeg HTTP/1.0\r\n\r\n", "/tof_map.mjpeg", SlotState::MjpegStream},
        {"metrics", "GET /metrics HTTP/1.0\r\n\r\n", "/metrics", SlotState::AwaitMonitor},
    };
    TempDir root;
    std::filesystem::create_directories(root / "store");
    WriteFile(root / "store/b.txt", "kept");
    TestServer server(root.path);
    PublishAccessToken(*server.table, HashAccessTokenWithSalt(Token, Salt));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int client = Park(server, row.request, row.path, row.state);
        close(client);
        ASSERT_TRUE(WaitFor([&] { return CountSlots(*server.table, row.path, row.state) == 0; }));
    }
    // Without a query the store path is a read, which needs no token, unlike the write with
    // "?hello".
    const std::string read = Ask(server.port, "GET /store/b.txt HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(read.ends_with("\r\n\r\nkept")) << read;
}

// What the handler saw: the text and whether it came with the token.
static std::vector<std::pair<std::string, bool>> delivered;

// Copies the text so that the record outlives the request. Its "done" is the reply the WebSocket
// rows below expect.
static std::optional<WebReply> RecordingHandler(const WebRequest& request) {
    delivered.emplace_back(std::string(request.text), request.authorized);
    return TextReply("done");
}

TEST(AccessControl, StatusQueriesCarryWhetherTheyPresentedTheToken) {
    TempDir root;
    TestServer server(root.path);
    PublishAccessToken(*server.table, HashAccessTokenWithSalt(Token, Salt));
    // The record is shared by the tests in this file, so each user empties it first.
    delivered.clear();
    const int without =
        Park(server, "GET /json?[config^get] HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson);
    // The first request must be answered before the second parks, because both wait on the same
    // path in the same state and Park accepts only one.
    DeliverReplies(*server.table, "/json", RecordingHandler);
    const int with = Park(server, "GET /json?[config^get]&token=" + Token + " HTTP/1.0\r\n\r\n",
                          "/json", SlotState::AwaitJson);
    DeliverReplies(*server.table, "/json", RecordingHandler);
    // The text is the same in both entries: the token is removed from the query and survives only
    // as the flag.
    const std::vector<std::pair<std::string, bool>> expected = {{"[config^get]", false},
                                                                {"[config^get]", true}};
    EXPECT_EQ(delivered, expected);
    close(without);
    close(with);
}

// The messages of a row go out back to back, without waiting for the "OK" to a token. The token
// must therefore count for the message right behind it, and after a wrong token the following
// "get" must never reach the handler.
TEST(AccessControl, WebSocketPresentsTheTokenWithAMessage) {
    struct Row {
        const char* name;
        std::string path;
        std::vector<std::string> messages;
        std::vector<std::string> replies; // text frames before the close, if any
        // Whether the server is expected to end the connection with a close frame.
        bool closed;
        std::vector<std::pair<std::string, bool>> delivered;
    };
    const Row rows[] = {
        {"command without token", "/config", {"get"}, {"ERROR: Access token required."}, true, {}},
        {"wrong token",
         "/config",
         {"token^nope", "get"},
         {"ERROR: Invalid access token."},
         true,
         {}},
        {"right token",
         "/config",
         {"token^" + Token, "get"},
         {"OK", "done"},
         false,
         {{"get", true}}},
        {"status without token", "/json", {"[zones]"}, {"done"}, false, {{"[zones]", false}}},
        {"status with token",
         "/json",
         {"token^" + Token, "[zones]"},
         {"OK", "done"},
         false,
         {{"[zones]", true}}},
    };
    TempDir root;
    TestServer server(root.path);
    PublishAccessToken(*server.table, HashAccessTokenWithSalt(Token, Salt));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        delivered.clear();
        const int client = ConnectWebSocket(server.port, row.path);
        ASSERT_GE(client, 0);
        for (const std::string& message : row.messages) {
            SendAll(client, MaskedFrame(0x81, message));
        }
        std::vector<std::string> replies;
        bool closed = false;
        // Runs until the expected replies, and the close if one is due, have arrived. The limit on
        // passes turns a missing reply into a failed comparison below instead of an endless wait.
        for (int pass = 0;
             pass < 500 && (replies.size() < row.replies.size() || (row.closed && !closed));
             ++pass) {
            // Repeated on every pass, since a message may be parked at any moment after it was
            // sent.
            DeliverReplies(*server.table, row.path, RecordingHandler);
            if (ReceivesNothingFor(client, 10)) {
                continue;
            }
            const auto frame = ReadServerFrame(client);
            ASSERT_TRUE(frame.has_value());
            // 0x88 is a close frame, the final bit plus opcode 8. Its payload starts with the
            // code, high byte first: 0x03 * 256 + 0xf0 = 1008, a policy violation.
            if (frame->first == 0x88) {
                EXPECT_EQ(frame->second.substr(0, 2), std::string("\x03\xf0", 2)); // 1008
                closed = true;
                break;
            }
            replies.push_back(frame->second);
        }
        EXPECT_EQ(replies, row.replies);
        EXPECT_EQ(closed, row.closed);
        // An empty list for the refused rows shows that the handler was never called, not merely
        // that its reply was withheld.
        EXPECT_EQ(delivered, row.delivered);
        close(client);
    }
}

TEST(AccessControl, CountsTheBytesSent) {
    TempDir root;
    TestServer server(root.path);
    const std::uint64_t before = server.table->bytesSent.load();
    const std::string reply = Ask(server.port, "GET /nothing HTTP/1.0\r\n\r\n");
    // An unknown path gets the same refusal even though no token is published.
    EXPECT_EQ(reply, Forbidden);
    // The client can hold the whole reply before the server has updated its counter, hence the
    // wait. The growth must equal the reply exactly, headers included: 44 bytes for this refusal.
    EXPECT_TRUE(WaitFor([&] { return server.table->bytesSent.load() - before == reply.size(); }));
}
