// Test helpers for the web server: a server on a free loopback port, plain client sockets and
// client WebSocket frames (temporary folders: tests/support/temp_dir.h).
#pragma once

#include "tests/support/temp_dir.h"
#include "web/client_table.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

void WriteFile(const std::string& fileName, std::string_view bytes);
std::optional<std::string> ReadFile(const std::string& fileName);

// A started server on a port the system picked; stopped when destroyed.
// The routes the web tests ask for: status and command paths, pictures of two kinds of camera
// picture and a map, streams, files, the store, a reader, shutdown and monitoring, as a service
// would hand them to its server.
RouteTable TestRoutes();

struct TestServer {
    std::unique_ptr<ClientTable> table = std::make_unique<ClientTable>();
    int port = 0;
    explicit TestServer(const std::string& webRoot, int stallTimeoutMs = DefaultStallTimeoutMs,
                        ReplyReader reader = nullptr,
                        int requestHeadTimeoutMs = DefaultRequestHeadTimeoutMs,
                        int parkedTimeoutMs = DefaultParkedTimeoutMs);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
};

// A blocking client socket on 127.0.0.1:port whose receives give up after timeoutMs.
int ConnectClient(int port, int timeoutMs = 5000);
void SendAll(int socket, std::string_view bytes);
// Everything until the server ends the connection (or the receive time-out).
std::string ReadUntilClosed(int socket);
// Exactly count bytes, fewer when the connection ends first.
std::string ReadExactly(int socket, std::size_t count);
// Bytes up to and including marker.
std::string ReadUntil(int socket, std::string_view marker);
// True when the server has ended the connection: a receive gives 0 (or a reset).
bool IsClosedByServer(int socket);
// True when no byte arrives within waitMs and the connection is still open.
bool ReceivesNothingFor(int socket, int waitMs);

// Polls the condition every 5 ms until it holds or the time is up.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Number of occupied slots with this path in this state.
int CountSlots(ClientTable& table, std::string_view path, SlotState state);
// The query stored in the first occupied slot with this path.
std::optional<std::string> QueryOfPath(ClientTable& table, std::string_view path);

// A masked client frame (RFC 6455 section 5.3) with the given first byte.
std::string MaskedFrame(std::uint8_t firstByte, std::string_view payload,
                        std::uint32_t maskKey = 0x37FA213D);
std::string UpgradeRequest(std::string_view path);
// Connects, upgrades on path and reads the 101 reply; -1 when that fails.
int ConnectWebSocket(int port, std::string_view path);
// Reads one unmasked server frame: its first byte and payload.
std::optional<std::pair<std::uint8_t, std::string>> ReadServerFrame(int socket);
