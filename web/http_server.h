// The HTTP server thread.
#pragma once

#include "web/client_table.h"

#include <string>

// Starts the server thread on the port with the web root; false when the thread cannot start.
bool StartServerThread(ClientTable& table, int port, const std::string& webRoot);
// Stops the server thread and closes every connection.
void StopServerThread(ClientTable& table);
