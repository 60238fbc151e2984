// Replies given later by the main thread, over loopback: parked requests, WebSocket clients,
// single pictures, MJPEG parts and clients that stop reading.
#include "web/deferred_replies.h"
#include "web/http_server.h"
#include "web/web_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives the reply functions against a real server on loopback, with each test body playing the
// main thread. The usual path is to park a client, wait until the slot table shows it, call one
// reply function, then read the raw bytes from the client's socket and compare them with a
// complete expected answer. The waits matter because the server thread takes in requests at its
// own pace, and a reply sent too early would find nobody. The handlers record the texts they get
// in one shared list, so a test that checks the list empties it first.
static const std::string PictureHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "image/jpeg\r\n\r\n";
// Arrives once when a stream opens, before any picture. Stream tests read exactly this many bytes
// first, since ReadPart would otherwise take the header for a malformed part.
static const std::string StreamHeader =
    "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nPragma: "
    "no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 GMT\r\nConnection: close\r\nContent-Type: "
    "multipart/x-mixed-replace; boundary=--myboundary\r\n\r\n";

// The whole answer is compared, so the order of the header lines counts too. The length is that of
// the body alone: "reply:a" gives "Content-Length: 7".
static std::string JsonAnswer(std::string_view text) {
    return "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: "
           "*\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

// Differs from JsonAnswer only in the content type. It is what "/config" requests expect, and what
// follows the picture header when a text is sent to a picture request.
static std::string TextAnswer(std::string_view text) {
    return "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: "
           "*\r\nContent-Type: "
           "text/plain\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

// What the handlers of these tests were given.
static std::vector<std::string> handled;

// The count is the total of slots in that state on the path once this client has joined, not the
// number added: a second client on the same path passes 2. Parking one client at a time also keeps
// the table order predictable. The caller owns the returned socket and closes it.
static int Park(TestServer& server, std::string_view request, std::string_view path,
                SlotState state, int count) {
    const int client = ConnectClient(server.port);
    SendAll(client, request);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_TRUE(WaitFor([&] { return CountSlots(*server.table, path, state) == count; }));
    return client;
}

// Records the text before deciding, so a request that gets no reply still shows up in the list.
// "ws1" becomes "reply:ws1", and an empty text becomes "reply:".
static std::optional<WebReply> EchoReply(const WebRequest& request) {
    handled.emplace_back(request.text);
    if (request.text == "silent") {
        return std::nullopt;
    }
    return TextReply("reply:" + std::string(request.text));
}

// Texts holding "secret" stand for replies that carry configuration: the others also go to
// the listeners.
static std::optional<WebReply> EchoReplySharedUnlessSecret(const WebRequest& request) {
    std::optional<WebReply> reply = EchoReply(request);
    if (reply) {
        // The search yields npos when the word is absent, so "a" and the empty text are shared and
        // "secret" is not.
        reply->toListeners = request.text.find("secret") == std::string_view::npos;
    }
    return reply;
}

// Many clients parked on one path with different queries: each gets the answer to its own
// query, and a silent WebSocket listener gets the public ones only.
TEST(DeferredReplies, EachParkedQueryGetsItsOwnAnswer) {
    TempDir root;
    TestServer server(root.path);
    // The list outlives each test, so entries of an earlier one would break the comparison below.
    handled.clear();
    // This client never sends a message, which is what makes it a listener.
    const int listener = ConnectWebSocket(server.port, "/json");
    ASSERT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::WebSocket) == 1; }));
    // The empty entry becomes a request without a question mark, and "secret" is the one reply the
    // listener must not see.
    const std::vector<std::string> queries = {"a", "b", "secret", "", "c"};
    std::vector<int> clients;
    for (const std::string& query : queries) {
        const std::string request =
            "GET /json" + (query.empty() ? "" : "?" + query) + " HTTP/1.0\r\n\r\n";
        // The size is read before the new socket is added, so the first client waits for a count
        // of 1 and the fifth for 5.
        clients.push_back(Park(server, request, "/json", SlotState::AwaitJson,
                               static_cast<int>(clients.size()) + 1));
    }
    // Uses the query "c" as well, so only the path tells this request from the last one above.
    const int otherPath =
        Park(server, "GET /config?c HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 1);

    // The handler runs inside this call, on the test's own thread, so the list is complete and
    // needs no lock once it returns.
    DeliverReplies(*server.table, "/json", EchoReplySharedUnlessSecret);
    // Sorting both sides checks that each query was handled exactly once without fixing the order.
    std::vector<std::string> sortedHandled = handled;
    std::sort(sortedHandled.begin(), sortedHandled.end());
    std::vector<std::string> sortedQueries = queries;
    std::sort(sortedQueries.begin(), sortedQueries.end());
    EXPECT_EQ(sortedHandled, sortedQueries);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        EXPECT_EQ(ReadUntilClosed(clients[i]), JsonAnswer("reply:" + queries[i]));
    }
    std::vector<std::string> pushed;
    // Five queries less "secret" leaves four pushed replies.
    while (pushed.size() < 4) {
        const auto frame = ReadServerFrame(listener);
        ASSERT_TRUE(frame.has_value());
        // 0x81 is the final-fragment bit 0x80 with opcode 1, a complete text frame.
        EXPECT_EQ(frame->first, 0x81);
        pushed.push_back(frame->second);
    }
    std::sort(pushed.begin(), pushed.end());
    EXPECT_EQ(pushed, (std::vector<std::string>{"reply:", "reply:a", "reply:b", "reply:c"}));
    EXPECT_TRUE(ReceivesNothingFor(listener, 50)); // never "reply:secret"
    EXPECT_TRUE(ReceivesNothingFor(otherPath, 50));

    // The answer shows that the request was still parked after the delivery on "/json".
    DeliverReplies(*server.table, "/config", EchoReply);
    EXPECT_EQ(ReadUntilClosed(otherPath), TextAnswer("reply:c"));
    close(listener);
    close(otherPath);
    for (const int client : clients) {
        close(client);
    }
}

// Mixes parked requests with WebSocket messages on one path, and covers the three kinds of text a
// handler can meet: a query, none, and one it declines to answer.
TEST(DeferredReplies, EachParkedCommandGetsItsOwnReply) {
    TempDir root;
    TestServer server(root.path);
    handled.clear();
    const int first =
        Park(server, "GET /config?one HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 1);
    const int second =
        Park(server, "GET /config HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 2);
    const int third =
        Park(server, "GET /config?silent HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 3);
    const int webSocket = ConnectWebSocket(server.port, "/config");
    // Sends nothing, so it counts as a listener. EchoReply leaves toListeners false, hence it must
    // stay without data.
    const int listener = ConnectWebSocket(server.port, "/config");
    ASSERT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/config", SlotState::WebSocket) == 2; }));
    SendAll(webSocket, MaskedFrame(0x81, "ws1"));
    SendAll(webSocket, MaskedFrame(0x81, "ws2"));
    // CountSlots sees states and not queued messages, so there is nothing to poll for here. The
    // pause gives the server thread time to read both frames before the delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    DeliverReplies(*server.table, "/config", EchoReply);
    // Table order: the three parked requests, then the WebSocket client's two messages.
    EXPECT_EQ(handled, (std::vector<std::string>{"one", "", "silent", "ws1", "ws2"}));
    EXPECT_EQ(ReadUntilClosed(first), TextAnswer("reply:one"));
    EXPECT_EQ(ReadUntilClosed(second), TextAnswer("reply:"));
    // The connection closes without a single byte, not even a status line.
    EXPECT_EQ(ReadUntilClosed(third), "");
    // The WebSocket client gets the replies to its own messages, and nothing else; the silent
    // listener on the same path gets nothing at all.
    for (const char* expected : {"reply:ws1", "reply:ws2"}) {
        const auto frame = ReadServerFrame(webSocket);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->second, expected);
    }
    EXPECT_TRUE(ReceivesNothingFor(webSocket, 50));
    EXPECT_TRUE(ReceivesNothingFor(listener, 50));
    for (const int client : {first, second, third, webSocket, listener}) {
        close(client);
    }
}

// Two silent requests, so that ending the first one unanswered is shown not to keep the second
// from being handled and ended.
TEST(DeferredReplies, SilentHandlerEndsParkedRequestsWithoutAnswer) {
    TempDir root;
    TestServer server(root.path);
    handled.clear();
    const int parked =
        Park(server, "GET /config?silent HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 1);
    const int other =
        Park(server, "GET /config?silent HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 2);
    DeliverReplies(*server.table, "/config", EchoReply);
    // Both queries reach the handler in table order.
    EXPECT_EQ(handled, (std::vector<std::string>{"silent", "silent"}));
    EXPECT_EQ(ReadUntilClosed(parked), "");
    EXPECT_EQ(ReadUntilClosed(other), "");
    close(parked);
    close(other);
}

// Each row parks one request, sends one text and reads until the server closes. The picture row
// expects two headers in succession, the picture one and then a complete text answer, and the long
// row checks that a million bytes arrive whole although SendReply does not wait for the client.
TEST(DeferredReplies, ReplyTexts) {
    struct Row {
        const char* name;
        std::string request;
        std::string path;
        SlotState state;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"json", "GET /json HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson, "{\"a\":1}",
         JsonAnswer("{\"a\":1}")},
        {"empty json", "GET /json HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson, "",
         JsonAnswer("")},
        {"json config is json", "GET /json/config HTTP/1.0\r\n\r\n", "/json/config",
         SlotState::AwaitJson, "ok", JsonAnswer("ok")},
        {"config", "GET /config HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, "ok",
         TextAnswer("ok")},
        {"text to a picture request", "GET /a.jpeg HTTP/1.0\r\n\r\n", "/a.jpeg",
         SlotState::AwaitJpeg, "x", PictureHeader + TextAnswer("x")},
        {"long text", "GET /json HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson,
         std::string(1000000, 'z'), JsonAnswer(std::string(1000000, 'z'))},
    };
    TempDir root;
    TestServer server(root.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The count is 1 for every row, which also requires that the previous request has left the
        // table: the first two rows use the same path and state.
        const int client = Park(server, row.request, row.path, row.state, 1);
        SendReply(*server.table, row.path, row.text);
        EXPECT_EQ(ReadUntilClosed(client), row.expected);
        close(client);
    }
}

// "/jsonx" begins with "/json", so a comparison by prefix would hand it the "x". The second call
// shows that the request was left intact and could still be answered.
TEST(DeferredReplies, ReplyOnlyForExactlyThatPath) {
    TempDir root;
    TestServer server(root.path);
    const int prefix =
        Park(server, "GET /jsonx HTTP/1.0\r\n\r\n", "/jsonx", SlotState::AwaitJson, 1);
    SendReply(*server.table, "/json", "x");
    EXPECT_TRUE(ReceivesNothingFor(prefix, 50));
    SendReply(*server.table, "/jsonx", "y");
    EXPECT_EQ(ReadUntilClosed(prefix), JsonAnswer("y"));
    close(prefix);
}

TEST(DeferredReplies, SinglePictures) {
    struct Row {
        const char* name;
        bool fileExists;
    };
    const Row rows[] = {{"file", true}, {"missing file", false}};
    TempDir root;
    // Nothing here decodes the picture, so marker bytes around plain text will do. The filler
    // makes it about 20 KB.
    const std::string jpeg = "\xFF\xD8 picture bytes \xFF\xD9" + std::string(20000, 'p');
    WriteFile(root / "tmp.jpg", jpeg);
    TestServer server(root.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Two requests on the same path, both to be answered by the single call below.
        const int a = Park(server, "GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n", "/tof1_ir.jpeg",
                           SlotState::AwaitJpeg, 1);
        const int b = Park(server, "GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n", "/tof1_ir.jpeg",
                           SlotState::AwaitJpeg, 2);
        const int stream = Park(server, "GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n", "/tof1_ir.mjpeg",
                                SlotState::MjpegStream, 1);
        EXPECT_TRUE(HasWaitingClient(*server.table, "/tof1_ir.jpeg"));
        EXPECT_FALSE(HasWaitingClient(*server.table, "/tof2_ir.jpeg"));
        SendJpegReply(*server.table, "/tof1_ir.jpeg",
                      row.fileExists ? root / "tmp.jpg" : root / "none.jpg");
        // A missing file still ends the request: the client gets the picture header and then an
        // empty body.
        const std::string expected = PictureHeader + (row.fileExists ? jpeg : "");
        EXPECT_EQ(ReadUntilClosed(a), expected);
        EXPECT_EQ(ReadUntilClosed(b), expected);
        // The stream's path differs only in its suffix, so it must have received its opening
        // header and no picture.
        EXPECT_EQ(ReadExactly(stream, StreamHeader.size()), StreamHeader);
        EXPECT_TRUE(ReceivesNothingFor(stream, 20));
        for (const int client : {a, b, stream}) {
            close(client);
        }
        // The server notices a closed stream only after a while. If the old slot were still there,
        // the next row's Park could take it for the new client or find two.
        EXPECT_TRUE(WaitFor([&] { return !HasWaitingClient(*server.table, "/tof1_ir.mjpeg"); }));
    }
}

// Reads one part: checks the boundary and header lines and returns the time stamp and bytes.
static std::optional<std::pair<unsigned long, std::string>> ReadPart(int socket) {
    const std::string head = ReadUntil(socket, "\r\n\r\n");
    unsigned long stamp = 0;
    unsigned long length = 0;
    int used = 0;
    // The %n conversion is not counted in the result, so two numbers give 2. It stores how much
    // text was consumed, and stays 0 if the text after the second number does not match, which the
    // size comparison then rejects.
    if (std::sscanf(head.c_str(),
                    "--myboundary\r\nX-Timestamp: %lu\r\nContent-Type: image/jpeg\r\n"
                    "Content-Length: %lu\r\n\r\n%n",
                    &stamp, &length, &used) != 2 ||
        static_cast<std::size_t>(used) != head.size()) {
        return std::nullopt;
    }
    // The picture is taken by its announced length, as its bytes may contain anything. Fewer bytes
    // mean that the stream ended or stalled within the part.
    std::string bytes = ReadExactly(socket, length);
    if (bytes.size() != length) {
        return std::nullopt;
    }
    return std::make_pair(stamp, std::move(bytes));
}

// The clock is an argument, so the exact text can be checked. 4294967295 is the largest 32-bit
// value and must print unsigned, and an empty picture still gets a full header with length 0.
TEST(DeferredReplies, MjpegPartFormat) {
    EXPECT_EQ(BuildMjpegPart("JPEG", 1234),
              "--myboundary\r\nX-Timestamp: 1234\r\nContent-Type: image/jpeg\r\nContent-Length: "
              "4\r\n\r\nJPEG");
    EXPECT_EQ(BuildMjpegPart("", 4294967295u),
              "--myboundary\r\nX-Timestamp: 4294967295\r\nContent-Type: image/jpeg\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(DeferredReplies, StreamsGetOnePartPerPicture) {
    TempDir root;
    TestServer server(root.path);
    const int early = Park(server, "GET /tof1_z.mjpeg HTTP/1.0\r\n\r\n", "/tof1_z.mjpeg",
                           SlotState::MjpegStream, 1);
    EXPECT_EQ(ReadExactly(early, StreamHeader.size()), StreamHeader);
    const std::string file = root / "tmp.jpg";
    // Unlike a single-picture request, which a missing file ends, a stream gets nothing for it and
    // stays open for the next picture.
    SendMjpegFrame(*server.table, "/tof1_z.mjpeg", root / "missing.jpg");
    EXPECT_TRUE(ReceivesNothingFor(early, 20));

    WriteFile(file, "first picture");
    SendMjpegFrame(*server.table, "/tof1_z.mjpeg", file);
    const auto one = ReadPart(early);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->second, "first picture");

    // A client arriving between two pictures starts with the next one.
    const int late = Park(server, "GET /tof1_z.mjpeg HTTP/1.0\r\n\r\n", "/tof1_z.mjpeg",
                          SlotState::MjpegStream, 2);
    EXPECT_EQ(ReadExactly(late, StreamHeader.size()), StreamHeader);
    WriteFile(file, "second");
    SendMjpegFrame(*server.table, "/tof1_z.mjpeg", file);
    // For the late client this is the first part it reads, so finding "second" proves that it was
    // not sent the earlier picture.
    for (const int client : {early, late}) {
        const auto two = ReadPart(client);
        ASSERT_TRUE(two.has_value());
        EXPECT_EQ(two->second, "second");
        // Equal stamps are allowed, because two pictures can fall within one millisecond.
        EXPECT_GE(two->first, one->first);
        EXPECT_TRUE(ReceivesNothingFor(client, 20));
    }
    close(early);
    close(late);
}

TEST(DeferredReplies, StalledStreamClientIsSkippedThenDropped) {
    TempDir root;
    // Short enough for the test to wait for the drop.
    const int stallTimeoutMs = 500;
    TestServer server(root.path, stallTimeoutMs);
    const std::string path = "/tof1_ir.mjpeg";
    const int stalled = ConnectClient(server.port);
    const int small = 4096;
    // A small receive buffer fills quickly, so the server soon has bytes it cannot hand over to
    // this client.
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(stalled, "GET " + path + " HTTP/1.0\r\n\r\n");
    // Expects 2 because the stalled client's stream is on the same path, so this waits for both to
    // be in the table.
    const int reader =
        Park(server, "GET " + path + " HTTP/1.0\r\n\r\n", path, SlotState::MjpegStream, 2);
    EXPECT_EQ(ReadExactly(reader, StreamHeader.size()), StreamHeader);
    std::vector<std::string> got;
    // The reader has to drain its socket while pictures are being sent, or it would stall like the
    // other client. Only this thread touches the list until the join.
    std::thread reading([&] {
        while (got.empty() || got.back() != "after") {
            auto part = ReadPart(reader);
            if (!part) {
                return;
            }
            got.push_back(std::move(part->second));
        }
    });

    // Each picture is a distinct 200 KB file; the reader must see whole pictures only.
    const std::string file = root / "tmp.jpg";
    std::vector<std::string> pictures;
    for (int i = 0; i < 40; ++i) {
        // The letters repeat after 26 pictures, so the number at the end tells them apart: picture
        // 27 is 200000 times "B" followed by "27", as picture 1 is also made of "B".
        pictures.push_back(std::string(200000, static_cast<char>('A' + i % 26)) +
                           std::to_string(i));
        WriteFile(file, pictures.back());
        SendMjpegFrame(*server.table, path, file);
    }
    // The stalled client cannot take 8 MB: the main thread went on and it skipped pictures.
    std::uint32_t skipped = 0;
    for (ClientSlot& slot : server.table->slots) {
        // The server thread works on the same slots, so each counter is read under its slot's
        // lock.
        std::lock_guard guard(slot.lock);
        skipped += slot.skippedPictures;
    }
    EXPECT_GT(skipped, 0u);

    // The client that never reads is dropped after the time-out; the reader stays.
    EXPECT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, path, SlotState::MjpegStream) == 1; }));
    // Sent once the stalled client is gone. It also tells the reading thread to stop.
    WriteFile(file, "after");
    SendMjpegFrame(*server.table, path, file);
    // The join must come before the list is read here. It returns as well when the reader's stream
    // breaks off, and the checks below then fail.
    reading.join();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), "after");
    // Whole pictures in order, ending with the newest one.
    std::size_t lastIndex = 0;
    // Stops one short of the end, since the last entry is "after" and carries no number.
    for (std::size_t k = 0; k + 1 < got.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_GT(got[k].size(), 200000u);
        // The text behind the 200000 letters is the index, so "27" leads back to picture 27 for a
        // comparison of every byte.
        const std::size_t index = std::stoul(got[k].substr(200000));
        ASSERT_LT(index, pictures.size());
        EXPECT_EQ(got[k], pictures[index]);
        // Gaps are fine, as the reader may skip pictures too, but a repeated or reordered one is
        // not.
        EXPECT_TRUE(k == 0 || index > lastIndex);
        lastIndex = index;
    }
    // Picture 39 must have arrived: skipping may cost older pictures, not the last one before the
    // pause.
    EXPECT_EQ(lastIndex, pictures.size() - 1);
    close(stalled);
    close(reader);
}

TEST(DeferredReplies, WebSocketClientThatStopsReadingIsDropped) {
    TempDir root;
    TestServer server(root.path, 300);
    const int client = ConnectWebSocket(server.port, "/json");
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::WebSocket) == 1; }));
    const std::string text(100000, 'w');
    // 200 texts of 100000 bytes are 20 MB for a client that reads nothing. The loop must still
    // finish, as SendReply only queues, and the 300 ms time-out then empties the slot.
    for (int i = 0; i < 200; ++i) {
        SendReply(*server.table, "/json", text);
    }
    EXPECT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::WebSocket) == 0; }));
    close(client);
}

TEST(DeferredReplies, AnswerAfterTheClientLeftReachesNobodyElse) {
    TempDir root;
    TestServer server(root.path);
    const int gone = Park(server, "GET /json?a HTTP/1.0\r\n\r\n", "/json", SlotState::AwaitJson, 1);
    close(gone);
    // Waits until the server has noticed the hang-up, so that the next client can be given the
    // slot that became free.
    ASSERT_TRUE(
        WaitFor([&] { return CountSlots(*server.table, "/json", SlotState::AwaitJson) == 0; }));
    const int next =
        Park(server, "GET /config HTTP/1.0\r\n\r\n", "/config", SlotState::AwaitConfig, 1);
    // Addressed to a path where nobody waits any more, so it must vanish and not reach whoever
    // came next.
    SendReply(*server.table, "/json", "late");
    EXPECT_TRUE(ReceivesNothingFor(next, 50));
    close(next);
}

// Runs the same requests once through the file functions and once through the memory ones, against
// identical expected bytes.
TEST(DeferredReplies, PicturesFromMemoryMatchPicturesFromFiles) {
    struct Row {
        const char* name;
        bool fromFile;
    };
    const Row rows[] = {{"file", true}, {"memory", false}};
    TempDir root;
    const std::string jpeg = "\xFF\xD8" + std::string(30000, 'm') + "\xFF\xD9";
    const std::string file = root / "tmp.jpg";
    WriteFile(file, jpeg);
    // The span only points into the string, which therefore has to stay alive and unchanged for
    // both rows.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                              jpeg.size());
    TestServer server(root.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int single = Park(server, "GET /tof_map.jpeg HTTP/1.0\r\n\r\n", "/tof_map.jpeg",
                                SlotState::AwaitJpeg, 1);
        const int stream = Park(server, "GET /tof_map.mjpeg HTTP/1.0\r\n\r\n", "/tof_map.mjpeg",
                                SlotState::MjpegStream, 1);
        if (row.fromFile) {
            SendJpegReply(*server.table, "/tof_map.jpeg", file);
            SendMjpegFrame(*server.table, "/tof_map.mjpeg", file);
        } else {
            // Wake is left at Now, so each call wakes the server thread itself and the result can
            // be ignored.
            SendJpegBytes(*server.table, "/tof_map.jpeg", bytes);
            SendMjpegBytes(*server.table, "/tof_map.mjpeg", bytes);
        }
        EXPECT_EQ(ReadUntilClosed(single), PictureHeader + jpeg);
        EXPECT_EQ(ReadExactly(stream, StreamHeader.size()), StreamHeader);
        const auto part = ReadPart(stream);
        ASSERT_TRUE(part.has_value());
        EXPECT_EQ(part->second, jpeg);
        close(single);
        close(stream);
        // The next row expects a single stream on this path, so the closed one has to be gone
        // first.
        EXPECT_TRUE(WaitFor([&] { return !HasWaitingClient(*server.table, "/tof_map.mjpeg"); }));
    }
}
