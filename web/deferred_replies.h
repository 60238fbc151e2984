// Replies the main thread gives to requests the server thread parked, and picture streams.
#pragma once

#include "records/application.h"

#include <string>
#include <string_view>

struct ClientTable;

// Called by DeliverPending with the path, the parked query or WebSocket message, and the
// application; answers with SendReply on the same path.
using RequestHandler = void (*)(std::string_view path, std::string_view text, Application& app);

// True when an occupied slot holds a request for exactly this path.
bool HasWaitingClient(ClientTable& table, std::string_view path);
void DeliverPending(ClientTable& table, std::string_view path, Application& app,
                    RequestHandler handler);
void SendReply(ClientTable& table, std::string_view path, std::string_view text);
void SendJpegReply(ClientTable& table, std::string_view path, const std::string& fileName);
void SendMjpegFrame(ClientTable& table, std::string_view path, const std::string& fileName);
