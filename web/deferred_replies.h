// Replies the main thread gives to requests the server thread parked, and picture streams.
// None of these waits for a client: each queues bytes that the server thread sends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct ClientTable;

// Whether a function that queues data for clients wakes the server thread itself (Now), or
// leaves that to its caller, who queues several things and then wakes it once (Later): each
// wake is a system call on one side and a thread switch on the other.
enum class Wake { Now, Later };

// True when an occupied slot holds a request for exactly this path, whatever its state.
bool HasWaitingClient(ClientTable& table, std::string_view path);

// One request the main thread answers: a parked request (its query, an empty text without one)
// or one WebSocket message. The views last only while the handler runs.
struct WebRequest {
    std::string_view path;
    std::string_view text;
    // Whether it presented the access token (or none was required when it came).
    bool authorized = false;
};

// The reply to one request.
struct WebReply {
    std::string body;
    // Empty: "application/json" for a request that asked for JSON, "text/plain" otherwise.
    std::string contentType;
    int status = 200;     // 200, or 503 for anything else
    bool noCache = false; // adds "Cache-Control: no-cache", for answers that change every call
    // Also for the path's listeners: WebSocket clients that have never sent a message (a public
    // push). Replies that carry configuration never are.
    bool toListeners = false;
};

// A reply of a body alone, in the content type the request asked for.
inline WebReply TextReply(std::string body) {
    WebReply reply;
    reply.body = std::move(body);
    return reply;
}
// A reply in a content type of its own that changes with every call, such as a monitoring
// answer: status 200, or 503 for anything else.
inline WebReply UncachedReply(std::string body, std::string contentType, int status) {
    WebReply reply;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    reply.status = status;
    reply.noCache = true;
    return reply;
}

// Makes the reply for that client alone, or none to end a parked request unanswered. A
// std::function, because callers close over the part of the state they answer from; it is
// called once per request, and a closure of a reference or two is stored without allocating.
using WebHandler = std::function<std::optional<WebReply>(const WebRequest& request)>;

// Answers each request parked on the path and each WebSocket message queued on it with the
// handler's reply to its own text: an HTTP answer with a Content-Length to a parked request,
// which then ends, answered or not; a text frame of the body to a WebSocket client. Nobody else
// receives that reply, apart from the listeners when it says so; on a path that needs the
// access token, only listeners that presented it.
void DeliverReplies(ClientTable& table, std::string_view path, const WebHandler& handler);

// Sends the text to every client waiting on the path: a frame to WebSocket clients, an HTTP
// answer with a Content-Length (JSON for "/json" requests) to parked requests, which then end.
// Only for texts meant for everyone there: answers to requests go through DeliverReplies.
void SendReply(ClientTable& table, std::string_view path, std::string_view text);
// Sends a JPEG file to every single-picture request on the path, which then ends.
void SendJpegReply(ClientTable& table, std::string_view path, const std::string& fileName);
// Sends a JPEG file as the next part of every stream on the path; a client still busy with
// an earlier picture skips one whole picture instead.
void SendMjpegFrame(ClientTable& table, std::string_view path, const std::string& fileName);
// The same two for a picture already in memory, which spares the file system a write and a
// read per picture (rewriting a file can wait for the disk). True when something was queued;
// with Wake::Later the caller wakes the server thread for it.
bool SendJpegBytes(ClientTable& table, std::string_view path, std::span<const std::uint8_t> jpeg,
                   Wake wake = Wake::Now);
bool SendMjpegBytes(ClientTable& table, std::string_view path, std::span<const std::uint8_t> jpeg,
                    Wake wake = Wake::Now);

// Milliseconds since the process started, for the parts' X-Timestamp.
std::uint32_t ProcessClockMs();
// The part boundary, part header and JPEG bytes of one picture in a stream.
std::string BuildMjpegPart(std::string_view jpeg, std::uint32_t clockMs);
