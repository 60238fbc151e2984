// A loopback port for a test's server, picked by the system.
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a throwaway TCP socket on loopback, reads back the port number the kernel assigned and
// closes the socket; a failed bind or lookup prints its cause and still reaches the close,
// returning 0.
int FreePort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        std::perror("ERROR: socket");
        return 0;
    }
    // Zero-initialising leaves sin_port at 0, which asks bind to choose an ephemeral port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("ERROR: bind");
    } else if (getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("ERROR: getsockname");
    } else {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}
