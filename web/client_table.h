// The table of connection slots shared by the server thread, the main thread and file senders.
#pragma once

// FIXME: placeholder until the web server lands.
struct ClientTable {};
