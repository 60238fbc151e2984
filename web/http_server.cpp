// The HTTP server thread: accepts, reads, parses and routes requests, and sends queued replies.
#include "web/http_server.h"

#include "web/access_token.h"
#include "web/file_sender.h"
#include "web/picture_feed.h"
#include "web/request_parser.h"
#include "web/store_files.h"
#include "web/websocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

static constexpr auto BindRetryInterval = std::chrono::seconds(1);
// After accept fails for lack of descriptors or memory, new connections wait this long.
static constexpr auto AcceptPause = std::chrono::milliseconds(100);
// While replies are pending the loop wakes this often to check for stalled clients.
static constexpr int PendingCheckMs = 50;
// Connections taken from the backlog per pass, so that one burst cannot starve the others.
static constexpr int MaxAcceptsPerPass = 64;
// The kernel's queue of connections not yet accepted; bursts of clients must not be refused.
static constexpr int ListenBacklog = 128;
// RFC 6455 section 7.4.1: the message broke the endpoint's policy (here: no access token).
static constexpr std::uint16_t ClosePolicyViolation = 1008;
static constexpr std::string_view TokenAccepted = "OK";
static constexpr std::string_view TokenRefused = "ERROR: Invalid access token.";
static constexpr std::string_view TokenRequired = "ERROR: Access token required.";

static std::string ImmediateHeader(std::string_view contentType) {
    std::string header = "HTTP/1.0 200 OK\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: "
                         "no-cache\r\nPragma: no-cache\r\nExpires: Thu, 01 Dec 1994 16:00:00 "
                         "GMT\r\nConnection: close\r\nContent-Type: ";
    header += contentType;
    header += "\r\n\r\n";
    return header;
}

static const std::string PictureHeader = ImmediateHeader("image/jpeg");
static const std::string StreamHeader =
    ImmediateHeader("multipart/x-mixed-replace; boundary=--myboundary");
static const std::string ReaderHeader = ImmediateHeader("application/json");
static constexpr std::string_view ForbiddenReply =
    "HTTP/1.1 403 Forbidden\r\n\r\nForbidden Access\r\n";

// State of the loop that only the server thread sees.
struct ServerLoop {
    int listenSocket = -1;
    bool bindFailing = false; // the last attempt failed: report again only after a success
    Clock::time_point nextBindAttempt{};
    Clock::time_point acceptPausedUntil{};
    std::vector<char> receiveBuffer = std::vector<char>(ReceiveBufferSize);
};

// The errno text, from the thread-safe strerror_r.
static std::string ErrorText(int error) {
    char text[256];
    return strerror_r(error, text, sizeof text);
}

static void SetOption(int socket, int level, int name, const char* failure) {
    const int one = 1;
    if (setsockopt(socket, level, name, &one, sizeof one) != 0) {
        std::perror(failure);
    }
}

// One attempt to listen on the table's port; on failure the loop tries again a second later.
static void TryListen(ClientTable& table, ServerLoop& loop) {
    loop.nextBindAttempt = Clock::now() + BindRetryInterval;
    const int listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        std::perror("ERROR: socket");
        return;
    }
    SetOption(listenSocket, SOL_SOCKET, SO_REUSEADDR, "setsockopt SO_REUSEADDR");
    SetOption(listenSocket, IPPROTO_TCP, TCP_NODELAY, "setsockopt TCP_NODELAY");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(table.requestPort & 0xFFFF));
    const char* failure = nullptr;
    if (bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure = "Bind listening socket";
    } else if (listen(listenSocket, ListenBacklog) != 0) {
        failure = "Listen";
    }
    if (failure != nullptr) {
        if (!loop.bindFailing) {
            std::perror(failure);
            std::printf("ERROR: cannot listen on port %d; trying again every second\n",
                        table.requestPort & 0xFFFF);
            std::fflush(stdout);
        }
        loop.bindFailing = true;
        close(listenSocket);
        return;
    }
    socklen_t length = sizeof address;
    getsockname(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    loop.bindFailing = false;
    loop.listenSocket = listenSocket;
    table.boundPort.store(ntohs(address.sin_port));
}

static Clock::duration HeadTimeout(const ClientTable& table) {
    return std::chrono::milliseconds(table.requestHeadTimeoutMs);
}

// Whether the connection waits for its next request head, and so runs against headDeadline:
// routed to nothing that is pending, not ending, with nothing left to send.
static bool AwaitsRequestHead(ClientSlot& slot) {
    if (slot.closing || slot.shutdownDone || slot.sending) {
        return false;
    }
    std::lock_guard guard(slot.lock);
    return slot.socket != NoSocket && slot.state == SlotState::Idle && !slot.shutdownWhenSent &&
           slot.outgoing.empty();
}

// Whether the slot holds a request parked for the main thread, which runs against the parked
// time-out.
static bool IsParked(ClientSlot& slot) {
    std::lock_guard guard(slot.lock);
    return slot.socket != NoSocket && !slot.shutdownWhenSent &&
           (slot.state == SlotState::AwaitJson || slot.state == SlotState::AwaitConfig ||
            slot.state == SlotState::AwaitJpeg || slot.state == SlotState::AwaitMonitor);
}

static Clock::time_point ParkedDeadline(const ClientTable& table, const ClientSlot& slot) {
    return slot.routedAt + std::chrono::milliseconds(table.parkedTimeoutMs);
}

static void CloseSlot(ClientTable& table, int index) {
    const int socket = FreeSlot(table.slots[index]);
    if (socket != NoSocket) {
        close(socket);
    }
}

static int SlotSocket(ClientSlot& slot) {
    std::lock_guard guard(slot.lock);
    return slot.socket;
}

// The slot's state, or none when its connection is ending and reads nothing more.
static std::optional<SlotState> ReadOpenState(ClientSlot& slot) {
    std::lock_guard guard(slot.lock);
    if (slot.shutdownWhenSent) {
        return std::nullopt;
    }
    return slot.state;
}

// Ends the connection: everything sent is followed by the end of the stream, and what the
// client still sends is read and dropped until it closes, so that closing with unread bytes
// cannot reset the connection and destroy the reply before the client has read it.
static void EndConnection(ClientSlot& slot, int socket, Clock::time_point now) {
    shutdown(socket, SHUT_WR);
    slot.shutdownDone = true;
    slot.lastProgress = now;
}

// Sends what the slot has queued until the socket is full; false when the slot was closed.
static bool FlushOutgoing(ClientTable& table, int index, int socket, Clock::time_point now) {
    ClientSlot& slot = table.slots[index];
    while (true) {
        if (!slot.sending) {
            bool shutdownNow = false;
            {
                std::lock_guard guard(slot.lock);
                if (!slot.outgoing.empty()) {
                    slot.sending = std::move(slot.outgoing.front().bytes);
                    slot.outgoingBytes -= slot.sending->size();
                    slot.outgoing.pop_front();
                } else {
                    shutdownNow = slot.shutdownWhenSent;
                }
            }
            if (!slot.sending) {
                if (shutdownNow && !slot.shutdownDone) {
                    EndConnection(slot, socket, now);
                }
                return true;
            }
            slot.sendingOffset = 0;
            slot.lastProgress = now;
        }
        const std::string& bytes = *slot.sending;
        const ssize_t n = send(socket, bytes.data() + slot.sendingOffset,
                               bytes.size() - slot.sendingOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            slot.sendingOffset += static_cast<std::size_t>(n);
            table.bytesSent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            slot.lastProgress = now;
            if (slot.sendingOffset == bytes.size()) {
                slot.sending.reset();
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        CloseSlot(table, index); // the client has gone: sending fails silently
        return false;
    }
}

// Queues a reply on the connection now in the slot; the connection ends after it when asked.
static void QueueNow(ClientTable& table, int index, std::string_view bytes, bool shutdown) {
    ClientSlot& slot = table.slots[index];
    std::lock_guard guard(slot.lock);
    QueueTextLocked(slot, MakeBytes(std::string(bytes)));
    slot.shutdownWhenSent = slot.shutdownWhenSent || shutdown;
}

static void QueueAndSetState(ClientTable& table, int index, std::string_view bytes,
                             SlotState state) {
    ClientSlot& slot = table.slots[index];
    std::lock_guard guard(slot.lock);
    QueueTextLocked(slot, MakeBytes(std::string(bytes)));
    slot.state = state;
}

static void SetState(ClientSlot& slot, SlotState state) {
    std::lock_guard guard(slot.lock);
    slot.state = state;
}

// Ends the connection after a final reply: nothing it sends afterwards is read as a request.
static void EndWith(ClientTable& table, int index, std::string_view reply) {
    QueueNow(table, index, reply, true);
    table.slots[index].closing = true;
    table.slots[index].input.clear();
}

// The "/shutdown" route: ends every connection whose path is the rest of the request path.
static void ShutdownPath(ClientTable& table, std::string_view path) {
    for (ClientSlot& slot : table.slots) {
        int socket = NoSocket;
        {
            std::lock_guard guard(slot.lock);
            if (slot.socket != NoSocket && slot.path && *slot.path == path) {
                socket = slot.socket;
                slot.state = SlotState::Idle;
                slot.outgoing.clear();
                slot.outgoingBytes = 0;
                slot.shutdownWhenSent = true;
            }
        }
        if (socket != NoSocket && !slot.shutdownDone) {
            slot.sending.reset();
            EndConnection(slot, socket, Clock::now());
        }
    }
}

static void AnswerFromReader(ClientTable& table, int index, std::uint32_t generation) {
    if (table.reader != nullptr) {
        QueueForGeneration(table.slots[index], generation, MakeBytes(table.reader()), true);
    } else {
        EndWhenSent(table.slots[index], generation);
    }
    WakeServer(table);
}

static void RunReaderThread(ClientTable* table, int index, std::uint32_t generation) {
    AnswerFromReader(*table, index, generation);
    EndHelper(*table);
}

// The reader may wait on another service, so it is asked on a thread of its own.
static void StartReaderThread(ClientTable& table, int index, std::uint32_t generation) {
    BeginHelper(table);
    try {
        std::thread(RunReaderThread, &table, index, generation).detach();
    } catch (const std::system_error&) {
        EndHelper(table);
        AnswerFromReader(table, index, generation);
    }
}

static void StartFileSend(ClientTable& table, int index, std::uint32_t generation,
                          std::string_view path) {
    FileSendJob job;
    job.table = &table;
    job.slotIndex = index;
    job.generation = generation;
    job.path = std::string(path);
    const int socket = SlotSocket(table.slots[index]);
    // The thread sends on its own duplicate, so closing the slot never hands it a new client.
    job.socket = dup(socket);
    if (job.socket < 0) {
        std::perror("ERROR: dup");
        job.socket = NoSocket;
    }
    if (!StartFileSendThread(std::move(job))) {
        std::fputs("\nFailed to create file send thread.\n", stdout);
    }
}

// Whether an HTTP request on this route must present the access token: commands, "/shutdown"
// and "/store/" writes. A WebSocket presents it later, with a message.
static bool NeedsToken(const RouteTable& routes, Route route, std::string_view path,
                       std::string_view query) {
    switch (route) {
    case Route::Config:
    case Route::Shutdown:
        return true;
    case Route::Store:
        return !query.empty();
    case Route::Json:
        return IsProtectedPath(routes, path);
    default:
        return false;
    }
}

static void RouteRequest(ClientTable& table, int index, std::string_view head) {
    ClientSlot& slot = table.slots[index];
    RequestLine line = ParseRequestLine(head);
    const QueryToken split = SplitQueryToken(line.query);
    line.query = split.query;
    const bool authorized = AccessGranted(table, split.token);
    const RouteChoice choice = ChooseRoute(table.routes, head, line.path);
    const Route route = choice.route;
    std::uint32_t generation = 0;
    {
        std::lock_guard guard(slot.lock);
        slot.method = std::string(line.method);
        slot.path = std::string(line.path);
        slot.query = std::string(line.query);
        slot.authorized = authorized;
        generation = slot.generation;
    }
    if (!authorized && NeedsToken(table.routes, route, line.path, line.query)) {
        EndWith(table, index, ForbiddenReply);
        return;
    }
    // A request no cycle will ever answer is refused now, as an unknown path, instead of
    // holding its slot until it times out.
    const int sensorCount = table.sensorCount.load();
    if (sensorCount >= 0 && !IsAnsweredPath(table.routes, route, line.path, sensorCount)) {
        EndWith(table, index, ForbiddenReply);
        return;
    }
    slot.routedAt = Clock::now();
    switch (route) {
    case Route::WebSocket: {
        const std::optional<std::string> reply = BuildHandshakeReply(head);
        if (!reply) {
            EndWith(table, index, ForbiddenReply);
            return;
        }
        QueueAndSetState(table, index, *reply, SlotState::WebSocket);
        return;
    }
    case Route::PublicFile:
        slot.closing = true;
        StartFileSend(table, index, generation, line.path);
        return;
    case Route::Picture:
        QueueAndSetState(table, index, PictureHeader, SlotState::AwaitJpeg);
        return;
    case Route::Stream:
        QueueAndSetState(table, index, StreamHeader, SlotState::MjpegStream);
        return;
    case Route::Shutdown:
        ShutdownPath(table, choice.rest);
        return;
    case Route::Reader:
        QueueNow(table, index, ReaderHeader, false);
        slot.closing = true;
        StartReaderThread(table, index, generation);
        return;
    case Route::Store:
        EndWith(table, index, StoreReply(table.webRoot, line.path, line.query));
        return;
    case Route::Json:
        SetState(slot, SlotState::AwaitJson);
        return;
    case Route::Config:
        SetState(slot, SlotState::AwaitConfig);
        return;
    case Route::Monitor:
        SetState(slot, SlotState::AwaitMonitor);
        return;
    case Route::Forbidden:
        EndWith(table, index, ForbiddenReply);
        return;
    }
}

static void StoreMessage(ClientSlot& slot, std::string text, bool authorized) {
    std::uint32_t generation = 0;
    {
        std::lock_guard guard(slot.lock);
        generation = slot.generation;
        slot.asked = true; // from now on it is answered, never pushed to
    }
    TakeBusy(slot, "\nSleeping...2\n");
    slot.messages.push_back(WebSocketMessage{generation, std::move(text), authorized});
    ReleaseBusy(slot);
}

static bool HasRoomForMessage(ClientSlot& slot) {
    TakeBusy(slot, "\nSleeping...2\n");
    const bool room = slot.messages.size() < MaxQueuedMessages;
    ReleaseBusy(slot);
    return room;
}

// Ends a WebSocket with a close frame (RFC 6455 section 5.5.1) carrying the status code.
static void CloseWebSocket(ClientTable& table, int index, std::string_view closePayload) {
    ClientSlot& slot = table.slots[index];
    TakeBusy(slot, "\nSleeping...3\n");
    slot.messages.clear();
    ReleaseBusy(slot);
    {
        std::lock_guard guard(slot.lock);
        QueueTextLocked(slot, MakeBytes(EncodeFrame(FrameKind::Close, closePayload)));
        slot.shutdownWhenSent = true;
        slot.state = SlotState::Idle;
    }
    slot.closing = true;
    slot.input.clear();
}

static std::string StatusPayload(std::uint16_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Ends a WebSocket that failed the access check: an error text, then a policy close.
static void RefuseWebSocket(ClientTable& table, int index, std::string_view text) {
    QueueNow(table, index, EncodeTextFrame(text), false);
    CloseWebSocket(table, index, StatusPayload(ClosePolicyViolation));
}

// A whole text message: a token message and a subscription on "/pictures" are answered here;
// any other goes to the main thread, marked with whether the connection had presented the
// token. On a protected path a connection without it is ended.
static bool TakeMessage(ClientTable& table, int index, std::string text) {
    ClientSlot& slot = table.slots[index];
    bool authorized = false;
    std::string path;
    {
        std::lock_guard guard(slot.lock);
        authorized = slot.authorized;
        path = slot.path.value_or("");
    }
    if (text.starts_with(WebSocketTokenPrefix)) {
        const std::string_view token = std::string_view(text).substr(WebSocketTokenPrefix.size());
        if (!AccessGranted(table, token)) {
            RefuseWebSocket(table, index, TokenRefused);
            return false;
        }
        {
            std::lock_guard guard(slot.lock);
            slot.authorized = true;
        }
        QueueNow(table, index, EncodeTextFrame(TokenAccepted), false);
        return true;
    }
    if (path == PictureFeedPath) {
        // Subscriptions are taken here: pictures need no token, as on their HTTP routes, and
        // the main thread only reads which names each connection wants.
        const std::string reply =
            TakeSubscription(table.routes, slot, text, table.sensorCount.load());
        QueueNow(table, index, EncodeTextFrame(reply), false);
        return true;
    }
    authorized = authorized || !AccessRequired(table);
    if (!authorized && IsProtectedPath(table.routes, path)) {
        RefuseWebSocket(table, index, TokenRequired);
        return false;
    }
    StoreMessage(slot, std::move(text), authorized);
    return true;
}

// One data frame: text messages are reassembled from fragments; binary ones are ignored.
// False when the connection was closed for breaking the framing rules.
static bool TakeDataFrame(ClientTable& table, int index, const ClientFrame& frame) {
    ClientSlot& slot = table.slots[index];
    AssemblyResult result = AddDataFrame(slot.assembly, frame, MaxWebSocketMessageBytes);
    switch (result.status) {
    case AssemblyStatus::ProtocolError:
        CloseWebSocket(table, index, StatusPayload(CloseProtocolError));
        return false;
    case AssemblyStatus::TooBig:
        CloseWebSocket(table, index, StatusPayload(CloseMessageTooBig));
        return false;
    case AssemblyStatus::Message:
        return TakeMessage(table, index, std::move(result.message));
    case AssemblyStatus::Pending:
    case AssemblyStatus::Dropped:
        return true;
    }
    return true;
}

// Decodes the WebSocket frames in the slot's input while the message queue has room.
static void DecodeFrames(ClientTable& table, int index) {
    ClientSlot& slot = table.slots[index];
    while (!slot.input.empty()) {
        if (!HasRoomForMessage(slot)) {
            slot.waitingForRoom = true;
            return;
        }
        slot.waitingForRoom = false;
        ClientFrame frame = DecodeClientFrame(slot.input, MaxWebSocketMessageBytes);
        if (frame.status == FrameStatus::Incomplete) {
            return;
        }
        if (frame.status != FrameStatus::Complete) {
            CloseWebSocket(table, index,
                           StatusPayload(frame.status == FrameStatus::TooBig ? CloseMessageTooBig
                                                                             : CloseProtocolError));
            return;
        }
        slot.input.erase(0, frame.consumed);
        switch (static_cast<FrameKind>(frame.kind)) {
        case FrameKind::Close:
            CloseWebSocket(table, index, frame.payload.substr(0, 2));
            return;
        case FrameKind::Ping:
            QueueNow(table, index, EncodeFrame(FrameKind::Pong, frame.payload), false);
            break;
        case FrameKind::Continuation:
        case FrameKind::Text:
        case FrameKind::Binary:
            if (!TakeDataFrame(table, index, frame)) {
                return;
            }
            break;
        default:
            break; // pongs and unknown kinds carry nothing for us
        }
    }
    slot.waitingForRoom = false;
}

// Parses the requests collected on a connection, or its frames once it is a WebSocket.
static void ProcessInput(ClientTable& table, int index) {
    ClientSlot& slot = table.slots[index];
    while (!slot.input.empty()) {
        const std::optional<SlotState> state = ReadOpenState(slot);
        if (!state || slot.closing || slot.shutdownDone ||
            (state != SlotState::Idle && state != SlotState::WebSocket)) {
            slot.input.clear(); // a parked request or a stream reads nothing more
            return;
        }
        if (state == SlotState::WebSocket) {
            DecodeFrames(table, index);
            return;
        }
        const std::optional<std::size_t> end = FindHeadEnd(slot.input);
        if (!end) {
            if (slot.input.size() >= MaxRequestHeadBytes) {
                EndWith(table, index, ForbiddenReply);
            }
            return;
        }
        if (*end > MaxRequestHeadBytes) {
            EndWith(table, index, ForbiddenReply);
            return;
        }
        const std::string head = slot.input.substr(0, *end);
        slot.input.erase(0, *end);
        RouteRequest(table, index, head);
        slot.headDeadline = Clock::now() + HeadTimeout(table);
    }
}

static void ReceiveFrom(ClientTable& table, ServerLoop& loop, int index, int socket) {
    const ssize_t n = recv(socket, loop.receiveBuffer.data(), loop.receiveBuffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        CloseSlot(table, index);
        return;
    }
    ClientSlot& slot = table.slots[index];
    slot.input.append(loop.receiveBuffer.data(), static_cast<std::size_t>(n));
    ProcessInput(table, index);
}

static int FindFreeSlot(ClientTable& table) {
    for (int i = 0; i < ClientSlotCount; ++i) {
        if (SlotSocket(table.slots[i]) == NoSocket) {
            return i;
        }
    }
    return -1;
}

// Reads, without waiting, every connection that has something to say, which frees the slots of
// clients that have gone. A closed connection is otherwise only noticed at the next pass, so a
// table that looks full to a new client may hold slots of clients that left a moment ago.
static void ReapGoneClients(ClientTable& table, ServerLoop& loop) {
    std::vector<pollfd> watches;
    std::vector<int> indexes;
    for (int i = 0; i < ClientSlotCount; ++i) {
        const int socket = SlotSocket(table.slots[i]);
        if (socket != NoSocket && !table.slots[i].waitingForRoom) {
            watches.push_back(pollfd{socket, POLLIN, 0});
            indexes.push_back(i);
        }
    }
    if (watches.empty() || poll(watches.data(), watches.size(), 0) <= 0) {
        return;
    }
    for (std::size_t k = 0; k < watches.size(); ++k) {
        const pollfd& watch = watches[k];
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            SlotSocket(table.slots[indexes[k]]) == watch.fd) {
            ReceiveFrom(table, loop, indexes[k], watch.fd);
        }
    }
}

// A full table makes room for a new client by ending the connection that has waited longest:
// first among those that wait for the main thread or for their own next request, which are
// short-lived when all is well, then among streams, WebSockets and downloads. So no set of
// connections, however many and however patient, can shut a new client out.
static int EvictOldest(ClientTable& table) {
    int victim = -1;
    bool victimShortLived = false;
    for (int i = 0; i < ClientSlotCount; ++i) {
        ClientSlot& slot = table.slots[i];
        if (SlotSocket(slot) == NoSocket) {
            continue;
        }
        const bool shortLived = IsParked(slot) || AwaitsRequestHead(slot) || slot.shutdownDone;
        if (victim < 0 || (shortLived && !victimShortLived) ||
            (shortLived == victimShortLived && slot.routedAt < table.slots[victim].routedAt)) {
            victim = i;
            victimShortLived = shortLived;
        }
    }
    if (victim >= 0) {
        std::printf("\nClient %d dropped: the table is full.\n", victim);
        CloseSlot(table, victim);
    }
    return victim;
}

static void AcceptConnections(ClientTable& table, ServerLoop& loop) {
    for (int accepted = 0; accepted < MaxAcceptsPerPass; ++accepted) {
        const int socket =
            accept4(loop.listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::printf("ERROR: accept: %s\n", ErrorText(errno).c_str());
                loop.acceptPausedUntil = Clock::now() + AcceptPause;
            } else if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::printf("ERROR: accept: %s\n", ErrorText(errno).c_str());
            }
            return;
        }
        int index = FindFreeSlot(table);
        if (index < 0) {
            ReapGoneClients(table, loop);
            index = FindFreeSlot(table);
        }
        if (index < 0) {
            index = EvictOldest(table);
        }
        if (index < 0) {
            close(socket);
            continue;
        }
        FillSlot(table.slots[index], socket);
        table.slots[index].headDeadline = Clock::now() + HeadTimeout(table);
        table.slots[index].routedAt = Clock::now();
    }
}

// Sends queued data, drops stalled or overrun clients, and resumes paused WebSocket reading.
static void ServiceSlot(ClientTable& table, int index, Clock::time_point now) {
    ClientSlot& slot = table.slots[index];
    int socket = NoSocket;
    bool drop = false;
    {
        std::lock_guard guard(slot.lock);
        socket = slot.socket;
        drop = slot.dropRequested;
    }
    if (socket == NoSocket) {
        return;
    }
    if (drop) {
        std::printf("\nClient %d dropped: it stopped reading.\n", index);
        CloseSlot(table, index);
        return;
    }
    if (!FlushOutgoing(table, index, socket, now)) {
        return;
    }
    if (now >= slot.headDeadline && AwaitsRequestHead(slot)) {
        std::printf("\nClient %d dropped: no whole request within %d ms.\n", index,
                    table.requestHeadTimeoutMs);
        CloseSlot(table, index);
        return;
    }
    if (now >= ParkedDeadline(table, slot) && IsParked(slot)) {
        std::printf("\nClient %d dropped: no answer within %d ms.\n", index, table.parkedTimeoutMs);
        CloseSlot(table, index);
        return;
    }
    if (slot.waitingForRoom) {
        ProcessInput(table, index);
    }
    const bool overdue = now - slot.lastProgress > std::chrono::milliseconds(table.stallTimeoutMs);
    if (!slot.sending) {
        if (slot.shutdownDone && overdue) {
            CloseSlot(table, index); // the client never closed its side
        }
        return;
    }
    if (overdue) {
        std::printf("\nClient %d dropped: it stopped reading.\n", index);
        CloseSlot(table, index);
    }
}

static void RunHttpServer(ClientTable& table, ServerLoop& loop) {
    std::vector<pollfd> watches;
    std::vector<int> watchedSlots;
    while (!table.stopping.load()) {
        const Clock::time_point now = Clock::now();
        if (loop.listenSocket < 0 && now >= loop.nextBindAttempt) {
            TryListen(table, loop);
        }
        watches.clear();
        watchedSlots.clear();
        watches.push_back(pollfd{table.wakeSocket.load(), POLLIN, 0});
        const bool acceptOpen = loop.listenSocket >= 0 && now >= loop.acceptPausedUntil;
        if (acceptOpen) {
            watches.push_back(pollfd{loop.listenSocket, POLLIN, 0});
        }
        bool pending = false;
        Clock::time_point nextHeadDeadline = Clock::time_point::max();
        for (int i = 0; i < ClientSlotCount; ++i) {
            ServiceSlot(table, i, now);
            const int socket = SlotSocket(table.slots[i]);
            if (socket == NoSocket) {
                continue;
            }
            ClientSlot& slot = table.slots[i];
            if (AwaitsRequestHead(slot)) {
                nextHeadDeadline = std::min(nextHeadDeadline, slot.headDeadline);
            } else if (IsParked(slot)) {
                nextHeadDeadline = std::min(nextHeadDeadline, ParkedDeadline(table, slot));
            }
            // Unsent data and ended connections are watched against their time-outs.
            pending = pending || slot.sending || slot.shutdownDone;
            short events = slot.waitingForRoom ? 0 : POLLIN;
            if (slot.sending) {
                events |= POLLOUT;
            }
            watches.push_back(pollfd{socket, events, 0});
            watchedSlots.push_back(i);
        }
        int timeoutMs = pending ? PendingCheckMs : -1;
        if (loop.listenSocket < 0 || !acceptOpen) {
            timeoutMs = timeoutMs < 0 ? static_cast<int>(PendingCheckMs) : timeoutMs;
        }
        if (nextHeadDeadline != Clock::time_point::max()) {
            const auto untilDeadline =
                std::chrono::ceil<std::chrono::milliseconds>(nextHeadDeadline - now).count();
            const int headWaitMs = static_cast<int>(std::clamp<long long>(untilDeadline, 0, 60000));
            timeoutMs = timeoutMs < 0 ? headWaitMs : std::min(timeoutMs, headWaitMs);
        }
        if (poll(watches.data(), watches.size(), timeoutMs) < 0) {
            if (errno != EINTR) {
                std::perror("Select waiting");
            }
            continue;
        }
        if ((watches[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(watches[0].fd, &count, sizeof count);
        }
        const std::size_t next = acceptOpen ? 2 : 1;
        for (std::size_t k = 0; k < watchedSlots.size(); ++k) {
            const pollfd& watch = watches[next + k];
            const int index = watchedSlots[k];
            if (watch.revents == 0 || SlotSocket(table.slots[index]) != watch.fd) {
                continue;
            }
            if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReceiveFrom(table, loop, index, watch.fd);
            }
        }
        // New connections come after the reads, which free the slots of clients that have gone:
        // a client that reconnects at once must not find its old slot still taken.
        if (acceptOpen && (watches[1].revents & POLLIN) != 0) {
            AcceptConnections(table, loop);
        }
    }
    if (loop.listenSocket >= 0) {
        close(loop.listenSocket);
    }
}

static void ServerThreadMain(ClientTable* table, ServerLoop loop) { RunHttpServer(*table, loop); }

bool StartServerThread(ClientTable& table, int port, const std::string& webRoot) {
    if (table.serverThread.joinable()) {
        return false;
    }
    // A send to a client that has just gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < ClientSlotCount; ++i) {
        CloseSlot(table, i);
    }
    table.webRoot = webRoot;
    table.requestPort = port;
    table.stopping.store(false);
    table.boundPort.store(0);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        std::printf("ERROR: eventfd: %s\n", ErrorText(errno).c_str());
        return false;
    }
    table.wakeSocket.store(wake);
    ServerLoop loop;
    TryListen(table, loop);
    try {
        table.serverThread = std::thread(ServerThreadMain, &table, std::move(loop));
    } catch (const std::system_error&) {
        if (loop.listenSocket >= 0) {
            close(loop.listenSocket);
        }
        table.wakeSocket.store(-1);
        close(wake);
        return false;
    }
    return true;
}

void StopServerThread(ClientTable& table) {
    if (!table.serverThread.joinable()) {
        return;
    }
    table.stopping.store(true);
    WakeServer(table);
    table.serverThread.join();
    WaitForHelpers(table);
    for (int i = 0; i < ClientSlotCount; ++i) {
        CloseSlot(table, i);
    }
    const int wake = table.wakeSocket.exchange(-1);
    if (wake >= 0) {
        close(wake);
    }
    table.boundPort.store(0);
}

int ServerPort(ClientTable& table) { return table.boundPort.load(); }
