// The "/public/" file sender over loopback: content types, exact bytes, refusals and clients
// that leave or are replaced while a file is on its way.
#include "web/file_sender.h"
#include "web/http_server.h"
#include "web/web_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

// Runs the real server on a temporary web root and talks to it over plain sockets, comparing whole
// replies byte for byte. FileReply and NotFound spell out the expected bytes themselves instead of
// calling the sender's own builders, so a changed header shows up as a failure. The last two tests
// use a file far larger than the socket buffers, which keeps the send thread busy while its client
// leaves or another takes the slot.
static std::string FileReply(std::string_view type, std::string_view content) {
    return "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: "
           "*\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\n\r\n" + std::string(content);
}

static std::string NotFound(std::string_view path) {
    return "HTTP/1.0 404 Not Found\r\n\r\nFile " + std::string(path) + " not found.\r\n";
}

// Reads until the server ends the stream, so it suits only routes that finish the connection after
// their reply; a parked request would keep it waiting.
static std::string Get(int port, std::string_view path) {
    const int client = ConnectClient(port);
    SendAll(client, "GET " + std::string(path) + " HTTP/1.0\r\n\r\n");
    std::string reply = ReadUntilClosed(client);
    close(client);
    return reply;
}

TEST(FileSender, ContentTypes) {
    struct Row {
        const char* name;
        const char* file;
        const char* type;
    };
    const Row rows[] = {
        {"jpg", "a.jpg", "image/jpeg"},
        {"gif", "a.gif", "image/gif"},
        {"png", "a.png", "image/png"},
        {"svg", "a.svg", "image/svg+xml"},
        {"css", "a.css", "text/css"},
        {"html", "index.html", "text/html"},
        {"js", "a.js", "application/javascript"},
        {"json is not js", "a.json", "application/json"},
        {"mp4", "a.mp4", "video/mp4"},
        {"mp3", "a.mp3", "audio/mpeg"},
        {"upper case", "a.JPG", "text/plain"},
        {"no ending", "README", "text/plain"},
        {"jpeg is not jpg", "a.jpeg", "text/plain"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ContentTypeFor(row.file), row.type);
    }
}

TEST(FileSender, ServesFilesUnderTheWebRoot) {
    struct Row {
        const char* name;
        std::string path;
        std::string reply;
    };
    TempDir root;
    std::filesystem::create_directories(root / "www/public/sub");
    // Exists on purpose: the "/public/folder" row needs a directory that can be opened but is not
    // a regular file.
    std::filesystem::create_directories(root / "www/public/folder");
    const std::string page = "<html><body>depthwatch</body></html>\n";
    std::string binary(300000, '\0');
    // The fixed seed gives the same bytes on each run. Random content reveals a lost, repeated or
    // swapped piece, which a file of equal bytes could hide; 300000 bytes need five pieces.
    std::mt19937 random(7);
    for (char& byte : binary) {
        byte = static_cast<char>(random());
    }
    WriteFile(root / "www/public/index.html", page);
    WriteFile(root / "www/public/sub/data.json", "{}");
    WriteFile(root / "www/public/empty.css", "");
    WriteFile(root / "www/public/big.mp4", binary);
    // The hidden file and www/secret.txt really exist where the rows below point, so their 404 has
    // to come from the refusal of the path and not from a missing file.
    WriteFile(root / "www/public/.hidden", "secret");
    WriteFile(root / "www/secret.txt", "secret");
    WriteFile(root / "outside.txt", "secret");
    // The path with a NUL needs its length given, 18 + 1 + 4 = 23 bytes, or the string would stop
    // at the NUL. Opened by its C string it would name index.html, so the row expects a refusal,
    // with all 23 bytes repeated in the reply.
    const Row rows[] = {
        {"page", "/public/index.html", FileReply("text/html", page)},
        {"sub folder", "/public/sub/data.json", FileReply("application/json", "{}")},
        {"empty file", "/public/empty.css", FileReply("text/css", "")},
        {"several pieces", "/public/big.mp4", FileReply("video/mp4", binary)},
        {"missing", "/public/none.html", NotFound("/public/none.html")},
        {"hidden", "/public/.hidden", NotFound("/public/.hidden")},
        {"parent", "/public/../secret.txt", NotFound("/public/../secret.txt")},
        {"parent deeper", "/public/sub/../../secret.txt", NotFound("/public/sub/../../secret.txt")},
        {"out of the root", "/public/a/../../../outside.txt",
         NotFound("/public/a/../../../outside.txt")},
        {"directory itself", "/public/", NotFound("/public/")},
        {"a folder", "/public/folder", NotFound("/public/folder")},
        {"nul in the path", std::string("/public/index.html\0.txt", 23),
         NotFound(std::string("/public/index.html\0.txt", 23))},
        {"query is not part of the name", "/public/index.html?v=2", FileReply("text/html", page)},
    };
    // The web root is the www folder, which leaves outside.txt one level above it.
    TestServer server(root / "www");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Get(server.port, row.path), row.reply);
    }
}

// The path is 8 + 4000 + 5 = 4013 bytes and must come back whole in the 404. This also needs the
// request head, 4030 bytes in all, to stay within MaxRequestHeadBytes, or the server would answer
// 403.
TEST(FileSender, LongPathsAreNotFound) {
    TempDir root;
    TestServer server(root.path);
    const std::string path = "/public/" + std::string(4000, 'x') + ".html";
    EXPECT_EQ(Get(server.port, path), NotFound(path));
}

TEST(FileSender, ClientLeavingMidFileStopsTheThread) {
    TempDir root;
    std::filesystem::create_directories(root / "public");
    WriteFile(root / "public/huge.bin", std::string(64 * 1024 * 1024, 'h'));
    TestServer server(root.path);
    const int client = ConnectClient(server.port);
    // A small receive buffer fills quickly, so the thread soon has to wait for room.
    const int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(client, "GET /public/huge.bin HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadUntil(client, "\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(ReadExactly(client, 1000).size(), 1000u);
    // Most of the file is still unsent, so the thread can end early only by noticing the failed
    // connection; the helper count drops to zero once it has.
    close(client);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard guard(server.table->helperLock);
        return server.table->helperCount == 0;
    }));
}

TEST(FileSender, NewClientInAReusedSlotGetsNoneOfTheOldFile) {
    TempDir root;
    std::filesystem::create_directories(root / "public");
    WriteFile(root / "public/huge.bin", std::string(64 * 1024 * 1024, 'h'));
    TestServer server(root.path);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int first = ConnectClient(server.port);
        SendAll(first, "GET /public/huge.bin HTTP/1.0\r\n\r\n");
        EXPECT_EQ(ReadExactly(first, 100).size(), 100u);
        // Lingering for zero seconds makes close reset the connection at once, so the server
        // notices the loss without waiting for a normal close.
        const linger reset{1, 0};
        setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // The file route leaves the slot's state at Idle, which is why the wait below looks for
        // Idle slots that still hold the old path.
        close(first);
        // The freed slot (and very likely the socket number) goes to the next client.
        EXPECT_TRUE(WaitFor(
            [&] { return CountSlots(*server.table, "/public/huge.bin", SlotState::Idle) == 0; }));
        const int second = ConnectClient(server.port);
        EXPECT_TRUE(ReceivesNothingFor(second, 100));
        // Silence is expected here too: the request is meant to stay parked, so any byte that
        // arrives would be left over from the old file or sent to the wrong client.
        SendAll(second, "GET /json HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(ReceivesNothingFor(second, 50));
        close(second);
    }
}
