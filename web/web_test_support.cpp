// Test helpers for the web server: a server on a free loopback port, plain client sockets and
// client WebSocket frames.
#include "web/web_test_support.h"

#include "web/http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

// Provides both ends of a web test: TestServer runs the server on a loopback port with the routes
// of TestRoutes, and blocking sockets act as its clients. A WebSocket client is built on the plain
// one: it connects, sends the upgrade request, reads the reply head and then exchanges frames.
// Other helpers look into the running server's table, holding one slot's lock at a time. Failures
// show as -1, nullopt, false or a short string rather than as exceptions, and the caller closes
// the sockets it was given.
void WriteFile(const std::string& fileName, std::string_view bytes) {
    std::ofstream file(fileName, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::string> ReadFile(const std::string& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    // A file that cannot be opened gives nullopt, an empty file gives an empty string.
    if (!file) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

RouteTable TestRoutes() {
    RouteTable routes;
    // The two suffix rules do not overlap: "/tof1_ir.mjpeg" ends with "mjpeg", not with ".jpeg".
    // Likewise "/json/config" falls under the "/json" prefix and not under "/config".
    routes.rules = {
        {PathMatch::Prefix, PublicPrefix, Route::PublicFile},
        {PathMatch::Suffix, ".jpeg", Route::Picture},
        {PathMatch::Suffix, ".mjpeg", Route::Stream},
        {PathMatch::Prefix, "/shutdown", Route::Shutdown},
        {PathMatch::Prefix, "/quividi.json", Route::Reader},
        {PathMatch::Prefix, StorePrefix, Route::Store},
        {PathMatch::Prefix, "/json", Route::Json},
        {PathMatch::Prefix, "/config", Route::Config},
        {PathMatch::Exact, "/metrics", Route::Monitor},
        {PathMatch::Exact, "/healthz", Route::Monitor},
    };
    routes.answered = {
        {Route::Json, "/json"},
        {Route::Json, "/json/config"},
        {Route::Config, "/config"},
        {Route::Picture, "/tof_map.jpeg"},
        {Route::Picture, "/tof%d_ir.jpeg"},
        {Route::Picture, "/tof%d_z.jpeg"},
        {Route::Stream, "/tof_map.mjpeg"},
        {Route::Stream, "/tof%d_ir.mjpeg"},
        {Route::Stream, "/tof%d_x.mjpeg"},
        {Route::Stream, "/tof%d_y.mjpeg"},
        {Route::Stream, "/tof%d_z.mjpeg"},
    };
    // "/json/config" needs its own entry, because the prefix "/config" does not match it.
    routes.protectedPrefixes = {"/config", "/json/config", "/shutdown"};
    return routes;
}

TestServer::TestServer(const std::string& webRoot, int stallTimeoutMs, ReplyReader reader,
                       int requestHeadTimeoutMs, int parkedTimeoutMs) {
    // The settings go into the table before the thread starts, as the server works on this table
    // from then on.
    table->stallTimeoutMs = stallTimeoutMs;
    table->parkedTimeoutMs = parkedTimeoutMs;
    table->requestHeadTimeoutMs = requestHeadTimeoutMs;
    table->routes = TestRoutes();
    table->reader = reader;
    // Port 0 lets the system choose a free port, so tests can run side by side. The chosen one is
    // read back afterwards, and port stays 0 when the start fails.
    if (StartServerThread(*table, 0, webRoot)) {
        port = ServerPort(*table);
    }
}

// Members are destroyed after this body, so the table still exists while the thread is being
// stopped.
TestServer::~TestServer() { StopServerThread(*table); }

int ConnectClient(int port, int timeoutMs) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        return -1;
    }
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    // Small writes leave at once instead of being held back and merged, which matters to tests
    // that send a frame in pieces.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        return -1;
    }
    return client;
}

void SendAll(int socket, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test program.
        // The error is not reported; the caller notices it at its next read.
        const ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string ReadUntilClosed(int socket) {
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        // 0 is an orderly end, a negative value a time-out or a reset. In both cases the bytes
        // received so far are returned.
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ReadExactly(int socket, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = recv(socket, bytes.data() + got, count - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes that were never filled, so the length tells the caller how much
    // arrived.
    bytes.resize(got);
    return bytes;
}

std::string ReadUntil(int socket, std::string_view marker) {
    std::string bytes;
    char byte = 0;
    while (!bytes.ends_with(marker)) {
        // Reads single bytes so that nothing behind the marker is taken: a frame that follows the
        // handshake reply at once stays in the socket for ReadServerFrame.
        if (recv(socket, &byte, 1, 0) != 1) {
            break;
        }
        bytes += byte;
    }
    return bytes;
}

bool IsClosedByServer(int socket) {
    char byte = 0;
    // Takes one byte if there is one and then gives false, so expected data must be read before
    // asking. A time-out gives false as well.
    const ssize_t n = recv(socket, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool ReceivesNothingFor(int socket, int waitMs) {
    pollfd watch{socket, POLLIN, 0};
    // poll also reports an ended connection as readable, so only real silence on an open
    // connection gives 0.
    return poll(&watch, 1, waitMs) == 0;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int CountSlots(ClientTable& table, std::string_view path, SlotState state) {
    int count = 0;
    for (ClientSlot& slot : table.slots) {
        // Only one slot is locked at a time, so the count is not a snapshot of the whole table.
        // Tests therefore poll it with WaitFor.
        std::lock_guard guard(slot.lock);
        if (slot.socket != NoSocket && slot.path && *slot.path == path && slot.state == state) {
            count += 1;
        }
    }
    return count;
}

std::optional<std::string> QueryOfPath(ClientTable& table, std::string_view path) {
    for (ClientSlot& slot : table.slots) {
        std::lock_guard guard(slot.lock);
        if (slot.socket != NoSocket && slot.path && *slot.path == path) {
            // The result is built while the slot's lock is still held.
            return slot.query;
        }
    }
    return std::nullopt;
}

std::string MaskedFrame(std::uint8_t firstByte, std::string_view payload, std::uint32_t maskKey) {
    std::string frame;
    frame += static_cast<char>(firstByte);
    const std::uint64_t n = payload.size();
    // The shortest length form is used, always with the mask bit: 5 gives 0x85, 300 gives 0xFE
    // 0x01 0x2C, and 70000 gives 0xFF and eight bytes. The first byte goes in unchecked, so tests
    // can also build fragments and broken sequences.
    if (n <= 125) {
        frame += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((n >> shift) & 0xFF);
        }
    }
    // The key goes out with its highest byte first. The default key turns the "H" of "Hello" into
    // 0x48 ^ 0x37 = 0x7F.
    const char key[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                         static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return frame;
}

std::string UpgradeRequest(std::string_view path) {
    std::string request = "GET ";
    request += path;
    // The key is fixed and has the 24 characters that BuildHandshakeReply requires.
    request += " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return request;
}

int ConnectWebSocket(int port, std::string_view path) {
    const int client = ConnectClient(port);
    if (client < 0) {
        return -1;
    }
    SendAll(client, UpgradeRequest(path));
    const std::string reply = ReadUntil(client, "\r\n\r\n");
    // Only the status line is checked, not the accept value.
    if (!reply.starts_with("HTTP/1.1 101 ")) {
        close(client);
        return -1;
    }
    return client;
}

std::optional<std::pair<std::uint8_t, std::string>> ReadServerFrame(int socket) {
    const std::string head = ReadExactly(socket, 2);
    if (head.size() != 2) {
        return std::nullopt;
    }
    std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
    // Codes 126 and 127 announce 2 or 8 length bytes, highest byte first: 126, 0x01, 0x2C means
    // 300. No masking key is expected, since server frames are unmasked.
    const std::size_t lengthBytes = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (lengthBytes > 0) {
        const std::string extended = ReadExactly(socket, lengthBytes);
        length = 0;
        for (const char byte : extended) {
            length = (length << 8) | static_cast<std::uint8_t>(byte);
        }
    }
    std::string payload = ReadExactly(socket, length);
    // The connection ended or timed out inside the payload, so there is no whole frame to return.
    if (payload.size() != length) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<std::uint8_t>(head[0]), std::move(payload));
}
