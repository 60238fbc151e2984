// Replies the main thread gives to requests the server thread parked, and picture streams.
#include "web/deferred_replies.h"

#include "web/client_table.h"
#include "web/request_parser.h"
#include "web/websocket.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

// Hands the main thread's answers to the slots that wait on a path. The functions walk the table,
// pass over empty slots by the occupied flag, match path and state under the slot's lock and queue
// shared bytes for the server thread to send. Handlers and picture files are run or read outside
// the lock, so the slot is checked again before its answer is queued. An answered HTTP request
// becomes Idle with shutdownWhenSent set, which ends it after one answer, while WebSocket and
// stream slots keep their state for the next one.
static const auto ProcessStart = std::chrono::steady_clock::now();

std::uint32_t ProcessClockMs() {
    const auto elapsed = std::chrono::steady_clock::now() - ProcessStart;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

static std::string BuildAnswerHeader(std::string_view contentType, std::size_t length) {
    std::string header =
        "HTTP/1.0 200 OK\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: ";
    header += contentType;
    header += "\r\nContent-Length: ";
    header += std::to_string(length);
    header += "\r\n\r\n";
    return header;
}

std::string BuildMjpegPart(std::string_view jpeg, std::uint32_t clockMs) {
    // The longest header is 91 characters: 25 for a ten-digit timestamp line, 26 for the type line
    // and 40 for a twenty-digit length with the blank line. A longer format must still fit in 128
    // with its terminator, or snprintf cuts it off.
    char header[128];
    std::snprintf(header, sizeof header,
                  "X-Timestamp: %lu\r\nContent-Type: image/jpeg\r\nContent-Length: %lu\r\n\r\n",
                  static_cast<unsigned long>(clockMs), static_cast<unsigned long>(jpeg.size()));
    std::string part = "--myboundary\r\n";
    part += header;
    part += jpeg;
    return part;
}

// Nothing is returned only when the file cannot be opened; an empty file gives an empty string.
static std::optional<std::string> ReadWholeFile(const std::string& fileName) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string bytes;
    // One read for the size the file has now; a file that grows meanwhile is read to its end.
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        std::rewind(file);
        // Cut to what was really read, so a file that shrank after ftell leaves no zero bytes at
        // the end.
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    }
    char piece[4096];
    std::size_t got = 0;
    // When the size could not be found, this loop reads the whole file by itself.
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) {
        bytes.append(piece, got);
    }
    std::fclose(file);
    return bytes;
}

// Under the slot's lock: occupied, waiting (not Idle) and on exactly this path.
static bool WaitsOnPathLocked(const ClientSlot& slot, std::string_view path) {
    // Answering sets the state to Idle but leaves the path in place, so the Idle test is what
    // keeps a request from being answered twice.
    return slot.socket != NoSocket && slot.state != SlotState::Idle && slot.path &&
           *slot.path == path;
}

// SlotHasPath ignores the state, so this can be true for a client whose answer is already queued.
// The client may also leave right after the check, so take the result as a hint that work is
// worthwhile, not as a promise.
bool HasWaitingClient(ClientTable& table, std::string_view path) {
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        if (SlotHasPath(slot, path)) {
            return true;
        }
    }
    return false;
}

// Takes the oldest message the WebSocket client has queued, under the slot's busy flag.
static std::optional<WebSocketMessage> TakeMessage(ClientTable& table, ClientSlot& slot) {
    std::optional<WebSocketMessage> message;
    TakeBusy(slot, "\nSleeping...5\n");
    if (!slot.messages.empty()) {
        message = std::move(slot.messages.front());
        slot.messages.pop_front();
    }
    ReleaseBusy(slot);
    // Woken only after the flag is released, so the server thread does not wake just to find it
    // taken by this call.
    if (message) {
        WakeServer(table); // reading may have paused for want of room
    }
    return message;
}

// Gives the same text to every client waiting on the path. Each of the three forms (frame, JSON
// answer, plain answer) is built when the first client needs it and then shared. Unlike
// QueueForListeners, this does not look at asked, so WebSocket clients that have sent messages get
// the text too.
void SendReply(ClientTable& table, std::string_view path, std::string_view text) {
    SharedBytes frame;
    SharedBytes jsonAnswer;
    SharedBytes textAnswer;
    bool queued = false;
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        std::lock_guard guard(slot.lock);
        if (!WaitsOnPathLocked(slot, path)) {
            continue;
        }
        if (slot.state == SlotState::WebSocket) {
            if (!frame) {
                frame = MakeBytes(EncodeTextFrame(text));
            }
            QueueTextLocked(slot, frame);
            queued = true;
            continue;
        }
        // A reference, so that the answer built below is kept in the right variable for later
        // slots.
        SharedBytes& answer = slot.state == SlotState::AwaitJson ? jsonAnswer : textAnswer;
        if (!answer) {
            const std::string_view type =
                slot.state == SlotState::AwaitJson ? "application/json" : "text/plain";
            answer = MakeBytes(BuildAnswerHeader(type, text.size()) + std::string(text));
        }
        QueueTextLocked(slot, answer);
        slot.shutdownWhenSent = true;
        slot.state = SlotState::Idle;
        queued = true;
    }
    if (queued) {
        WakeServer(table);
    }
}

// The HTTP answer to one parked request: type is the reply's content type, or the one the
// request asked for.
static std::string BuildReplyAnswer(const WebReply& reply, std::string_view type) {
    // Every status other than 200 goes out as 503.
    std::string answer =
        reply.status == 200 ? "HTTP/1.0 200 OK" : "HTTP/1.0 503 Service Unavailable";
    answer += "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *";
    if (reply.noCache) {
        answer += "\r\nCache-Control: no-cache";
    }
    answer += "\r\nContent-Type: ";
    answer += type;
    answer += "\r\nContent-Length: ";
    answer += std::to_string(reply.body.size());
    answer += "\r\n\r\n";
    answer += reply.body;
    return answer;
}

// Queues a shared reply for the path's listeners: WebSocket clients that never sent a message,
// and, where the path needs the token, only those that presented it.
static void QueueForListeners(ClientTable& table, std::string_view path, const SharedBytes& frame,
                              bool needToken) {
    // Nothing here wakes the server thread; the callers do so afterwards.
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        std::lock_guard guard(slot.lock);
        if (WaitsOnPathLocked(slot, path) && slot.state == SlotState::WebSocket && !slot.asked &&
            (!needToken || slot.authorized)) {
            QueueTextLocked(slot, frame);
        }
    }
}

// One WebSocket client: each message it queued (while the connection is the one it came on)
// gets the handler's reply as a text frame.
static void AnswerMessages(ClientTable& table, ClientSlot& slot, std::uint32_t generation,
                           std::string_view path, const WebHandler& handler,
                           bool listenersNeedToken) {
    // The bound keeps a client that sends as fast as it is answered from holding the main thread
    // here. Messages beyond 16 wait for the next call.
    for (std::size_t taken = 0; taken < MaxQueuedMessages; ++taken) {
        std::optional<WebSocketMessage> message = TakeMessage(table, slot);
        if (!message) {
            break;
        }
        // Left over from an earlier connection in this slot: dropped, though it uses up one round.
        if (message->generation != generation) {
            continue;
        }
        // Runs with neither the lock nor the busy flag held, so a slow handler does not block the
        // server thread on this slot. The connection may end meanwhile, hence the second check
        // below.
        const std::optional<WebReply> reply =
            handler(WebRequest{path, message->text, message->authorized});
        if (!reply) {
            continue;
        }
        const SharedBytes frame = MakeBytes(EncodeTextFrame(reply->body));
        {
            std::lock_guard guard(slot.lock);
            if (slot.socket != NoSocket && slot.generation == generation &&
                slot.state == SlotState::WebSocket) {
                QueueTextLocked(slot, frame);
            }
        }
        // Done even when the sender has gone, since the other listeners still need the news.
        if (reply->toListeners) {
            QueueForListeners(table, path, frame, listenersNeedToken);
        }
        WakeServer(table);
    }
}

// One parked request: answered with the handler's reply to its query, or, without a reply,
// ended unanswered.
static void AnswerParked(ClientTable& table, ClientSlot& slot, std::uint32_t generation,
                         SlotState state, const WebRequest& request, const WebHandler& handler,
                         bool listenersNeedToken) {
    const std::optional<WebReply> reply = handler(request);
    SharedBytes answer;
    if (reply) {
        const std::string_view asked =
            state == SlotState::AwaitJson ? "application/json" : "text/plain";
        answer = MakeBytes(
            BuildReplyAnswer(*reply, reply->contentType.empty() ? asked : reply->contentType));
    }
    {
        std::lock_guard guard(slot.lock);
        // While the handler ran, the slot may have been freed, refilled or set to Idle; an answer
        // queued then would reach the wrong connection or one that is already ending.
        if (slot.socket != NoSocket && slot.generation == generation &&
            slot.state != SlotState::Idle) {
            if (answer) {
                QueueTextLocked(slot, answer);
            }
            slot.state = SlotState::Idle;
            slot.shutdownWhenSent = true;
        }
    }
    // Listeners get the bare body in a WebSocket frame, without the HTTP header built above.
    if (reply && reply->toListeners) {
        QueueForListeners(table, request.path, MakeBytes(EncodeTextFrame(reply->body)),
                          listenersNeedToken);
    }
    WakeServer(table);
}

void DeliverReplies(ClientTable& table, std::string_view path, const WebHandler& handler) {
    // Worked out once, so one rule holds for all listeners during this walk.
    const bool listenersNeedToken = AccessRequired(table) && IsProtectedPath(table.routes, path);
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        std::string query;
        std::uint32_t generation = 0;
        SlotState state = SlotState::Idle;
        bool authorized = false;
        {
            std::lock_guard guard(slot.lock);
            if (!WaitsOnPathLocked(slot, path)) {
                continue;
            }
            // Copied under the lock, so that the handler can run without it; the generation later
            // shows whether the slot still holds the same connection.
            generation = slot.generation;
            state = slot.state;
            authorized = slot.authorized;
            if (state != SlotState::WebSocket && slot.query) {
                // A request without a query still reaches the handler, as an empty text.
                query = std::move(*slot.query);
                slot.query.reset();
            }
        }
        if (state == SlotState::WebSocket) {
            AnswerMessages(table, slot, generation, path, handler, listenersNeedToken);
        } else {
            AnswerParked(table, slot, generation, state, WebRequest{path, query, authorized},
                         handler, listenersNeedToken);
        }
    }
}

// Where a picture comes from: a file, read once the first waiting client is found, or bytes
// already in memory.
struct PictureSource {
    // Null selects bytes. Neither member owns its data, so the file name or the memory must last
    // until the serving call returns.
    const std::string* fileName = nullptr;
    std::span<const std::uint8_t> bytes;
};

// The picture's bytes: those in memory as they are, or the file's, read into fromFile. Null when
// the file cannot be read.
static std::optional<std::string_view> PictureBytes(const PictureSource& source,
                                                    std::optional<std::string>& fromFile) {
    if (source.fileName == nullptr) {
        return std::string_view(reinterpret_cast<const char*>(source.bytes.data()),
                                source.bytes.size());
    }
    // The returned view points into fromFile, so the caller must keep that string unchanged while
    // it uses the view.
    fromFile = ReadWholeFile(*source.fileName);
    if (!fromFile) {
        return std::nullopt;
    }
    return std::string_view(*fromFile);
}

static bool ServePicture(ClientTable& table, std::string_view path, const PictureSource& source,
                         Wake wake) {
    // Has three states: unset before the first waiting client, null after a failed read, otherwise
    // the picture. A missing file is therefore tried once per call, not once per client.
    std::optional<SharedBytes> jpeg;
    bool queued = false;
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        {
            std::lock_guard guard(slot.lock);
            if (!WaitsOnPathLocked(slot, path) || slot.state != SlotState::AwaitJpeg) {
                continue;
            }
        }
        if (!jpeg) {
            // Loaded once for every client; a missing file still ends their requests.
            std::optional<std::string> fromFile;
            const std::optional<std::string_view> bytes = PictureBytes(source, fromFile);
            // A file's string is moved, but bytes in memory are copied, because the queue may hold
            // them after the caller's buffer is gone.
            jpeg = bytes ? MakeBytes(fromFile ? std::move(*fromFile) : std::string(*bytes))
                         : SharedBytes{};
        }
        std::lock_guard guard(slot.lock);
        // Checked again because the lock was free while the picture was loaded, and the request
        // may have ended since.
        if (!WaitsOnPathLocked(slot, path) || slot.state != SlotState::AwaitJpeg) {
            continue;
        }
        if (*jpeg) {
            QueueTextLocked(slot, *jpeg);
        }
        slot.shutdownWhenSent = true;
        slot.state = SlotState::Idle;
        // Also set when the file could not be read: the result tells that a request was ended, not
        // that a picture was sent.
        queued = true;
    }
    if (queued && wake == Wake::Now) {
        WakeServer(table);
    }
    return queued;
}

static bool ServeStreamPart(ClientTable& table, std::string_view path, const PictureSource& source,
                            Wake wake) {
    SharedBytes part;
    bool queued = false;
    for (ClientSlot& slot : table.slots) {
        if (!slot.occupied.load(std::memory_order_acquire)) {
            continue;
        }
        {
            std::lock_guard guard(slot.lock);
            if (!WaitsOnPathLocked(slot, path) || slot.state != SlotState::MjpegStream) {
                continue;
            }
        }
        if (!part) {
            std::optional<std::string> fromFile;
            const std::optional<std::string_view> jpeg = PictureBytes(source, fromFile);
            if (!jpeg) {
                return false; // the streams stay open and get nothing this time
            }
            // One part with one timestamp is shared by all streams on this path.
            part = MakeBytes(BuildMjpegPart(*jpeg, ProcessClockMs()));
        }
        std::lock_guard guard(slot.lock);
        if (WaitsOnPathLocked(slot, path) && slot.state == SlotState::MjpegStream) {
            // Queued as replaceable, so a slow viewer skips to the newest part. The single
            // pictures of ServePicture go through QueueTextLocked instead, because a later one
            // must not replace them.
            QueuePictureLocked(slot, part);
            queued = true;
        }
    }
    // Without Wake::Now the caller has to call WakeServer itself, which lets it hand over several
    // pictures with one wake.
    if (queued && wake == Wake::Now) {
        WakeServer(table);
    }
    return queued;
}

void SendJpegReply(ClientTable& table, std::string_view path, const std::string& fileName) {
    ServePicture(table, path, PictureSource{&fileName, {}}, Wake::Now);
}

void SendMjpegFrame(ClientTable& table, std::string_view path, const std::string& fileName) {
    ServeStreamPart(table, path, PictureSource{&fileName, {}}, Wake::Now);
}

// The span need only last until the return, since what is queued is a copy. False means that no
// request was waiting for this picture.
bool SendJpegBytes(ClientTable& table, std::string_view path, std::span<const std::uint8_t> jpeg,
                   Wake wake) {
    return ServePicture(table, path, PictureSource{nullptr, jpeg}, wake);
}

// False means that no stream on this path took the part; true does not mean that it has been sent.
bool SendMjpegBytes(ClientTable& table, std::string_view path, std::span<const std::uint8_t> jpeg,
                    Wake wake) {
    return ServeStreamPart(table, path, PictureSource{nullptr, jpeg}, wake);
}
