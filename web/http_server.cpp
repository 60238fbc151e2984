// The HTTP server thread.
#include "web/http_server.h"

// FIXME: placeholder until the web server lands.
bool StartServerThread(ClientTable&, int, const std::string&) { return false; }
void StopServerThread(ClientTable&) {}
