// The HTTP server thread: accepts, reads, parses and routes requests, and sends queued replies.
#pragma once

#include "web/client_table.h"

#include <string>

// Starts the server thread on the low 16 bits of port (0 lets the system choose one) with the
// web root; the first attempt to listen is made before returning, later ones every second.
// Set table.routes, table.reader and table.stallTimeoutMs before. False when the thread cannot
// start.
bool StartServerThread(ClientTable& table, int port, const std::string& webRoot);
// Stops the server thread, waits for the file-send and reader threads, closes every
// connection. The table can be started again afterwards.
void StopServerThread(ClientTable& table);
// The port the server listens on; 0 while it could not listen yet.
int ServerPort(ClientTable& table);
