// The table of connection slots shared by the server thread, the main thread and file senders.
//
// Locking, all of it in this file and client_table.cpp:
// - Each slot's `lock` guards its fields marked "under lock". Only the server thread fills and
//   frees a slot (socket, generation); the main thread changes state and query and appends to
//   the outgoing queue; file-send and audience threads only compare the generation.
// - WebSocket messages are handed over under the slot's `busy` flag alone (TakeBusy/ReleaseBusy).
// - The lock and the busy flag are never held together, nor across send, file I/O or console
//   output. Only the server thread ever sends on, shuts down or closes a slot's socket; the
//   file-send threads send on a duplicate of it, so a reused socket number never reaches them.
#pragma once

#include "web/request_parser.h"
#include "web/websocket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum class SlotState : std::int32_t {
    Idle = 0,
    AwaitConfig = 1,
    WebSocket = 2,
    MjpegStream = 3,
    AwaitJson = 4,
    AwaitJpeg = 5,
    AwaitMonitor = 6, // "/metrics" and "/healthz", answered by the main thread
};
inline constexpr int SlotStateCount = 7;

inline constexpr int ClientSlotCount = 164;
// Linux sockets can be numbered 0, so a free slot is marked with -1.
inline constexpr int NoSocket = -1;
// One receive, and the longest request head accepted (with its blank line).
inline constexpr std::size_t ReceiveBufferSize = 5120;
inline constexpr std::size_t MaxRequestHeadBytes = ReceiveBufferSize - 1;
// WebSocket messages from one client that wait for the main thread; reading pauses when full.
inline constexpr std::size_t MaxQueuedMessages = 16;
// Longest WebSocket message, reassembled from fragments; longer ones close the connection.
inline constexpr std::size_t MaxWebSocketMessageBytes = 64 * 1024;
// Unsent bytes a slot may hold; a text that does not fit drops a client that stopped reading.
inline constexpr std::size_t MaxOutgoingBytes = 8 * 1024 * 1024;
// A client with unsent data that takes nothing for this long is dropped.
inline constexpr int DefaultStallTimeoutMs = 10000;
// A connection waiting to be routed must send a whole request head within this time of being
// accepted (or of its previous request); otherwise it is dropped, so that clients that send
// nothing, or trickle a head byte by byte, cannot hold slots for ever.
inline constexpr int DefaultRequestHeadTimeoutMs = 10000;
// A request parked for the main thread ("/json", "/config", a single picture, "/metrics") that
// is not answered within this time is ended without an answer, so that requests no cycle answers
// (a camera without frames) cannot hold slots for ever.
inline constexpr int DefaultParkedTimeoutMs = 10000;

// Makes the whole body of the answer on the Reader route, which may come from another service.
// Called on a helper thread, since it may wait for seconds. Without one the answer is the
// header alone.
using ReplyReader = std::string (*)();

using SharedBytes = std::shared_ptr<const std::string>;

// One piece of a reply, sent whole and in order; one buffer may be shared by many slots.
struct OutgoingChunk {
    SharedBytes bytes;
    bool picture = false; // a whole MJPEG part that a newer picture may replace while unsent
    // A picture message of the "/pictures" WebSocket: a newer one of the same name replaces it
    // while unsent. Empty for everything else.
    std::string pictureName;
};

struct WebSocketMessage {
    std::uint32_t generation = 0; // the connection that sent it
    std::string text;
    bool authorized = false; // the connection had presented the access token when it sent it
};

struct ClientSlot {
    std::mutex lock;

    // Under lock. Written by the server thread when filling and freeing the slot.
    int socket = NoSocket;
    // Set with socket (FillSlot, FreeSlot) and read without the lock, so that walks over the
    // table for a path pass over empty slots without taking their locks. A walk that passes over
    // a slot being filled sees its request at the next walk, as if it came just after.
    std::atomic<bool> occupied{false};
    std::uint32_t generation = 0; // counts the connections this slot has held
    // Under lock. Written by the server thread (routing) and the main thread (answers).
    SlotState state = SlotState::Idle;
    std::optional<std::string> method;
    std::optional<std::string> path;  // without a path the slot matches no request
    std::optional<std::string> query; // without the access token suffix
    bool authorized = false;          // the request or WebSocket presented the access token
    bool asked = false; // the WebSocket has sent a message: it gets only its own replies
    // Under lock. Appended by any thread, taken by the server thread, which sends it.
    std::deque<OutgoingChunk> outgoing;
    std::size_t outgoingBytes = 0;
    bool shutdownWhenSent = false; // end the connection once the queue is empty
    bool dropRequested = false;    // close the connection at once (client too far behind)
    std::uint32_t skippedPictures = 0;
    // Under lock. Written by the server thread (subscription messages), read by the main thread:
    // the pictures a "/pictures" WebSocket receives, by picture name ("tof1_ir", "tof_map").
    std::vector<std::string> pictureNames;

    // Messages from a WebSocket client, oldest first; only touched while holding `busy`.
    std::atomic<std::uint8_t> busy{0};
    std::deque<WebSocketMessage> messages;

    // Server thread only.
    std::string input;             // received bytes not yet parsed
    SharedBytes sending;           // the chunk being sent
    std::size_t sendingOffset = 0; // bytes of `sending` already sent
    bool shutdownDone = false;     // shutdown() has been called on the socket
    bool closing = false;          // the connection is ending: further requests are ignored
    bool waitingForRoom = false;   // reading paused until the main thread takes a message
    MessageAssembly assembly;      // a fragmented WebSocket message being reassembled
    std::chrono::steady_clock::time_point lastProgress{};
    std::chrono::steady_clock::time_point headDeadline{}; // for the next request head
    std::chrono::steady_clock::time_point routedAt{};     // accepted, or its request routed
};

struct ClientTable {
    std::array<ClientSlot, ClientSlotCount> slots;

    // Set by the main thread before StartServerThread, read-only while the server runs.
    RouteTable routes;
    ReplyReader reader = nullptr;
    int stallTimeoutMs = DefaultStallTimeoutMs;
    int requestHeadTimeoutMs = DefaultRequestHeadTimeoutMs;
    int parkedTimeoutMs = DefaultParkedTimeoutMs;
    // The number of cameras whose pictures the main thread serves, published by it every cycle.
    // Once published, requests the main thread never answers (other pictures, "/jsonx") are
    // refused at once. Below 0 (never published, a server without the service) all are parked.
    std::atomic<int> sensorCount{-1};
    // Written by StartServerThread before the server thread starts, read-only afterwards.
    std::string webRoot;
    int requestPort = 0;

    // The stored form of the access token (empty: open), published by the main thread whenever
    // the configuration changes it, read by the server thread.
    std::mutex accessLock;
    std::string accessToken; // under accessLock

    // Bytes handed to the kernel for clients: the server thread and the file-send threads add.
    std::atomic<std::uint64_t> bytesSent{0};

    std::atomic<int> wakeSocket{-1};   // eventfd that wakes the server thread
    std::atomic<bool> stopping{false}; // set by StopServerThread
    std::atomic<int> boundPort{0};     // the port actually listened on; 0 before that
    std::thread serverThread;          // owned by the thread that starts and stops the server

    // Counts the file-send and audience threads still running; StopServerThread waits for 0.
    std::mutex helperLock;
    std::condition_variable helpersDone;
    int helperCount = 0;

    ClientTable() = default;
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;
};

// Which of its checks a helper thread's slot passes.
enum class SlotCheck { Same, Freed, Reused };

// Busy flag of the message hand-over: waits 10 ms at a time, printing waitLine on each wait.
void TakeBusy(ClientSlot& slot, const char* waitLine);
void ReleaseBusy(ClientSlot& slot);

// Server thread: enters a new connection; returns its generation.
std::uint32_t FillSlot(ClientSlot& slot, int socket);
// The number of occupied slots: connections the table holds, whatever their state.
int CountOccupiedSlots(ClientTable& table);
// Server thread: frees the slot and returns its socket for the caller to close.
int FreeSlot(ClientSlot& slot);

// Whether the slot still holds the connection of that generation.
SlotCheck CheckSlot(ClientSlot& slot, std::uint32_t generation);
// True when the slot is occupied and its path equals path, whatever its state.
bool SlotHasPath(ClientSlot& slot, std::string_view path);

// Queues bytes for the connection of that generation; false when it has gone or is ending.
// shutdown ends the connection once everything queued is sent.
bool QueueForGeneration(ClientSlot& slot, std::uint32_t generation, SharedBytes bytes,
                        bool shutdown);
// Ends the connection of that generation once everything queued is sent; for helper threads
// (file senders) that are done with it, so that the server thread releases the slot even when
// the client neither reads nor closes.
void EndWhenSent(ClientSlot& slot, std::uint32_t generation);
// Under an already held lock: queues a text reply whole, or marks the client for dropping
// when its queue is over the bound.
void QueueTextLocked(ClientSlot& slot, SharedBytes bytes);
// Under an already held lock: queues a picture, replacing an unsent older one.
void QueuePictureLocked(ClientSlot& slot, SharedBytes bytes);

// Under an already held lock: queues a picture message of that name, in place of an unsent
// older one of the same name, so a slow client keeps only the newest picture of each name.
void QueueNamedPictureLocked(ClientSlot& slot, std::string_view name, SharedBytes bytes);

// Wakes the server thread so that it sends queued data and resumes paused reading.
void WakeServer(ClientTable& table);

// Helper threads (file senders, audience reads) register so that stopping can wait for them.
void BeginHelper(ClientTable& table);
void EndHelper(ClientTable& table);
void WaitForHelpers(ClientTable& table);

SharedBytes MakeBytes(std::string text);

// Main thread: publishes the stored form of the access token for the server thread.
void PublishAccessToken(ClientTable& table, std::string_view stored);
// Main thread: publishes the number of cameras whose pictures can be asked for.
void PublishSensorCount(ClientTable& table, int count);
// Whether a token is required at all.
bool AccessRequired(ClientTable& table);
// Whether presented is the published token; true without a published token.
bool AccessGranted(ClientTable& table, std::optional<std::string_view> presented);
// Occupied slots per state, indexed by the state's number.
std::array<int, SlotStateCount> CountSlotStates(ClientTable& table);
