// Replies the main thread gives to requests the server thread parked, and picture streams.
// None of these waits for a client: each queues bytes that the server thread sends.
#pragma once

#include "records/application.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ClientTable;

// True when an occupied slot holds a request for exactly this path, whatever its state.
bool HasWaitingClient(ClientTable& table, std::string_view path);
// Called for one parked request (its query, an empty text without one) or one WebSocket
// message; returns the reply for that client alone, or none to end a parked request unanswered.
using ReplyHandler = std::optional<std::string> (*)(std::string_view path, std::string_view text,
                                                    Application& app);
// Whether the reply to this request text may also go to the path's listeners: WebSocket clients
// that have never sent a message (a public push). Replies that carry configuration never may.
using ShareCheck = bool (*)(std::string_view text);
// Answers each request parked on the path and each WebSocket message queued on it with the
// handler's reply to its own text. Nobody else receives that reply, apart from the listeners
// when share allows it; on a path that needs the access token, only listeners that presented
// it. Parked requests end afterwards, answered or not.
void DeliverEach(ClientTable& table, std::string_view path, Application& app, ReplyHandler handler,
                 ShareCheck share = nullptr);
// While a handler runs: whether the parked request or WebSocket message it was handed had
// presented the access token (or none was required when it came).
bool DeliveryAuthorized(const ClientTable& table);

// The answer to a "/metrics" or "/healthz" request.
struct MonitorReply {
    int status = 200; // 200, or 503 for anything else
    std::string contentType;
    std::string body;
};
using MonitorHandler = MonitorReply (*)(std::string_view path, Application& app);
// Answers every request parked on the path with the handler's reply, which is made once and
// only when someone waits; a WebSocket client on the path gets the body as one text frame for
// each message it sent.
void DeliverMonitor(ClientTable& table, std::string_view path, Application& app,
                    MonitorHandler handler);

// Sends the text to every client waiting on the path: a frame to WebSocket clients, an HTTP
// answer with a Content-Length (JSON for "/json" requests) to parked requests, which then end.
// Only for texts meant for everyone there: answers to requests go through DeliverEach.
void SendReply(ClientTable& table, std::string_view path, std::string_view text);
// Sends a JPEG file to every single-picture request on the path, which then ends.
void SendJpegReply(ClientTable& table, std::string_view path, const std::string& fileName);
// Sends a JPEG file as the next part of every stream on the path; a client still busy with
// an earlier picture skips one whole picture instead.
void SendMjpegFrame(ClientTable& table, std::string_view path, const std::string& fileName);
// The same two for a picture already in memory, which spares the file system a write and a
// read per picture (rewriting a file can wait for the disk).
void SendJpegBytes(ClientTable& table, std::string_view path, std::span<const std::uint8_t> jpeg);
void SendMjpegBytes(ClientTable& table, std::string_view path, std::span<const std::uint8_t> jpeg);

// Milliseconds since the process started, for the parts' X-Timestamp.
std::uint32_t ProcessClockMs();
// The part boundary, part header and JPEG bytes of one picture in a stream.
std::string BuildMjpegPart(std::string_view jpeg, std::uint32_t clockMs);
