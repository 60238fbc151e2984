// Deferred replies and picture streams.
#include "web/deferred_replies.h"

#include "web/client_table.h"

// FIXME: placeholder until the web server lands.
bool HasWaitingClient(ClientTable&, std::string_view) { return false; }
void DeliverPending(ClientTable&, std::string_view, Application&, RequestHandler) {}
void SendReply(ClientTable&, std::string_view, std::string_view) {}
void SendJpegReply(ClientTable&, std::string_view, const std::string&) {}
void SendMjpegFrame(ClientTable&, std::string_view, const std::string&) {}
