// A loopback port for a test's server, picked by the system.
#pragma once

// A port on 127.0.0.1 that was free a moment ago: the system picks it for a socket that is
// then closed, so another process may take it before the test does. 0 when no port was had.
int FreePort();
