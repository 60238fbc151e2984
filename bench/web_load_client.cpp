// Load generator for the web server on this machine: MJPEG stream readers, "/json" pollers,
// WebSocket clients and one stream client that never reads, for a bounded time.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// Defaults for a run without arguments. ParseOptions overwrites only the fields named on the
// command line.
struct LoadOptions {
    int port = 8888;
    double seconds = 10;
    int streams = 60;     // stream readers
    int streamPaths = 15; // they spread over "/tof%d_ir.mjpeg", 1 to streamPaths
    int pollers = 100;    // clients asking "/json" again and again
    int webSockets = 4;   // clients sending a message and waiting for the answer
    int stalled = 1;      // stream clients that never read
    int pauseMs = 100;    // a poller's or WebSocket client's pause between answer and next ask
};

// The enumerator values index the totals and failures arrays in main, so a new kind or another
// order has to be matched there and in the final printf.
enum class ClientKind { Stream, Poller, WebSocket, Stalled };

// One simulated client and its counters. Copying it copies the plain socket number, and no
// destructor closes it: main closes the socket when the server ends the connection or when the run
// is over.
struct LoadClient {
    ClientKind kind = ClientKind::Stream;
    // -1 means not connected: main leaves such a client out of the poll, and a poller in this
    // state is started again.
    int socket = -1;
    int streamPath = 1;
    // Received bytes not yet used up. Streams and WebSocket clients cut off what they have parsed,
    // while a poller gathers its whole reply here until the server closes.
    std::string input;
    std::size_t skip = 0;    // picture bytes still to be read
    bool headerDone = false; // the reply head (HTTP or 101) has been read
    long completed = 0;      // parts, answers or round trips
    long failures = 0;
    long badParts = 0;           // stream part heads that are not whole and well-formed
    // The initial value lies in the past, so a poller whose first connect failed tries again on
    // the next pass of the main loop.
    Clock::time_point nextAsk{}; // when a pausing client asks again
    bool waiting = false;        // a WebSocket client waits for its pause to end
};

// Every WebSocket client sends this same key. ReadWebSocket skips the reply head without checking
// the accept value computed from it, so the key need not differ between clients.
static const char WebSocketKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// Returns a connected blocking socket, or -1 with nothing left open when either step fails.
static int Connect(int port) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(client);
        return -1;
    }
    return client;
}

// Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and end
// the whole load run. The result is ignored; for clients that read, a lost connection shows up in
// Receive.
static void SendText(int socket, const std::string& text) {
    send(socket, text.data(), text.size(), MSG_NOSIGNAL);
}

// Builds one final text frame in the form WebSocket demands of clients: two head bytes, the
// four-byte key, then the text XORed with the repeating key. "[zones][humans]" has 15 characters,
// so its second byte is 0x8F and the frame is 21 bytes long.
static std::string MaskedText(const std::string& text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    frame += static_cast<char>(0x80 | text.size()); // short messages only
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        frame += static_cast<char>(text[i] ^ key[i % 4]);
    }
    return frame;
}

// Connects and sends the request for the client's kind. It serves both the first connection and
// each later ask of a poller, so it resets the parsing state but keeps the counters.
static void Start(LoadClient& client, const LoadOptions& options) {
    client.input.clear();
    client.skip = 0;
    client.headerDone = false;
    client.socket = Connect(options.port);
    if (client.socket < 0) {
        client.failures += 1;
        return;
    }
    char request[256];
    switch (client.kind) {
    case ClientKind::Stream:
    case ClientKind::Stalled: {
        if (client.kind == ClientKind::Stalled) {
            // Nobody reads this socket, so a small receive buffer fills early and the unsent
            // pictures pile up on the server's side.
            const int small = 4096;
            setsockopt(client.socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        std::snprintf(request, sizeof request, "GET /tof%d_ir.mjpeg HTTP/1.0\r\n\r\n",
                      client.streamPath);
        SendText(client.socket, request);
        break;
    }
    case ClientKind::Poller:
        // A poller takes the closing of the connection as the end of the answer, which is why it
        // asks with HTTP/1.0 and no keep-alive.
        SendText(client.socket, "GET /json?poll HTTP/1.0\r\n\r\n");
        break;
    case ClientKind::WebSocket:
        std::snprintf(request, sizeof request,
                      "GET /json HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                      WebSocketKey);
        SendText(client.socket, request);
        break;
    }
}

// Counts whole parts of a stream: each head names the length of the picture after it.
static void ReadStream(LoadClient& client) {
    // One receive can hold several parts or only a piece of one, so the loop runs until the input
    // lacks the bytes for the next step. What is left waits in input for the next call.
    while (true) {
        // Picture bytes must be dropped before the search for a blank line, since binary data
        // could contain the same four characters. With skip 50000 and 20000 bytes at hand, 30000
        // remain and the part is counted only when they have come.
        if (client.skip > 0) {
            const std::size_t take = std::min(client.skip, client.input.size());
            client.input.erase(0, take);
            client.skip -= take;
            if (client.skip > 0) {
                return;
            }
            client.completed += 1;
        }
        const std::size_t end = client.input.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        // The first blank line ends the HTTP reply head; each later one ends a part head.
        if (!client.headerDone) {
            client.headerDone = true;
        } else {
            // A part head: the boundary line, then its own lines up to the blank one.
            const std::string head = client.input.substr(0, end + 4);
            const std::size_t length = head.find("Content-Length: ");
            if (!head.starts_with("--myboundary\r\n") || length == std::string::npos) {
                client.badParts += 1;
            }
            // The number starts 16 characters after the match, the length of "Content-Length: ",
            // and strtoul stops at the line end.
            client.skip = length != std::string::npos
                              ? std::strtoul(head.c_str() + length + 16, nullptr, 10)
                              : 0;
            // The branch at the top of the loop runs only for a positive skip, so an empty part
            // has to be counted here.
            if (client.skip == 0) {
                client.completed += 1;
            }
        }
        client.input.erase(0, end + 4);
    }
}

// A WebSocket round trip ends with one server frame; the next message goes out after a pause.
static void ReadWebSocket(LoadClient& client) {
    // The first message goes out as soon as the handshake reply has ended, without a pause. Later
    // ones are sent by main.
    if (!client.headerDone) {
        const std::size_t end = client.input.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        client.headerDone = true;
        client.input.erase(0, end + 4);
        SendText(client.socket, MaskedText("[zones][humans]"));
    }
    while (client.input.size() >= 2) {
        // The mask removes the top bit, leaving the 7-bit length. Server frames carry no masking
        // key, so the payload follows the head directly.
        std::size_t length = static_cast<std::uint8_t>(client.input[1]) & 0x7F;
        std::size_t head = 2;
        // 126 announces a 16-bit length, high byte first: bytes 0x01 0x2C give 300, and the frame
        // is whole at 304 bytes.
        if (length == 126) {
            if (client.input.size() < 4) {
                return;
            }
            length = (static_cast<std::uint8_t>(client.input[2]) << 8) |
                     static_cast<std::uint8_t>(client.input[3]);
            head = 4;
        }
        if (client.input.size() < head + length) {
            return;
        }
        client.input.erase(0, head + length);
        client.completed += 1;
        // Only the flag is set here; main notices the change and sets nextAsk.
        client.waiting = true;
    }
}

// Reads what is there; false when the server ended the connection.
static bool Receive(LoadClient& client) {
    char buffer[65536];
    // All clients share one thread, so a read must not block. Data beyond the buffer stays in the
    // socket, and the next poll reports it again.
    const ssize_t n = recv(client.socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    client.input.append(buffer, static_cast<std::size_t>(n));
    // A poller's bytes are only collected; main looks at them once the connection has ended.
    if (client.kind == ClientKind::Stream) {
        ReadStream(client);
    } else if (client.kind == ClientKind::WebSocket) {
        ReadWebSocket(client);
    }
    return true;
}

// Reads name and value pairs. The program name plus whole pairs makes argc odd, so a last name
// without a value is refused. atof turns text that is no number into 0, which the checks on
// seconds and stream paths reject. The latter must be positive because main divides by it.
static bool ParseOptions(int argc, char** argv, LoadOptions& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--port") {
            options.port = static_cast<int>(value);
        } else if (name == "--seconds") {
            options.seconds = value;
        } else if (name == "--streams") {
            options.streams = static_cast<int>(value);
        } else if (name == "--stream-paths") {
            options.streamPaths = static_cast<int>(value);
        } else if (name == "--pollers") {
            options.pollers = static_cast<int>(value);
        } else if (name == "--websockets") {
            options.webSockets = static_cast<int>(value);
        } else if (name == "--stalled") {
            options.stalled = static_cast<int>(value);
        } else if (name == "--pause-ms") {
            options.pauseMs = static_cast<int>(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.seconds > 0 && options.seconds <= 600 &&
           options.streamPaths > 0;
}

int main(int argc, char** argv) {
    LoadOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: %s [--port N] [--seconds S (at most 600)] [--streams N] "
            "[--stream-paths N] [--pollers N] [--websockets N] [--stalled N] [--pause-ms MS]\n",
            argv[0]);
        return 2;
    }
    std::vector<LoadClient> clients;
    const auto add = [&clients](ClientKind kind, int count, int paths) {
        for (int i = 0; i < count; ++i) {
            LoadClient client;
            client.kind = kind;
            // With 15 paths, clients 0 to 14 get paths 1 to 15 and client 15 starts again at 1.
            client.streamPath = 1 + i % paths;
            clients.push_back(client);
        }
    };
    add(ClientKind::Stream, options.streams, options.streamPaths);
    add(ClientKind::Poller, options.pollers, 1);
    add(ClientKind::WebSocket, options.webSockets, 1);
    add(ClientKind::Stalled, options.stalled, 1);
    // The clock starts before the first connection: readers that connect at once receive
    // pictures while the later clients still connect.
    const Clock::time_point start = Clock::now();
    for (LoadClient& client : clients) {
        Start(client, options);
    }
    const auto limit = std::chrono::duration<double>(options.seconds);
    std::vector<pollfd> watches(clients.size());
    long stalledEnded = 0;
    long badParts = 0;
    const auto pause = std::chrono::milliseconds(options.pauseMs);
    while (Clock::now() - start < limit) {
        const Clock::time_point now = Clock::now();
        for (LoadClient& client : clients) {
            if (client.kind == ClientKind::Poller && client.socket < 0 && now >= client.nextAsk) {
                Start(client, options);
            }
            if (client.kind == ClientKind::WebSocket && client.waiting && now >= client.nextAsk) {
                // Cleared before sending, so that the next answer appears as a change from false
                // to true in the read loop below.
                client.waiting = false;
                SendText(client.socket, MaskedText("[zones][humans]"));
            }
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // poll ignores negative descriptors and reports no events for them. Keeping an entry
            // for every client keeps watches[i] and clients[i] paired.
            const bool reads = clients[i].kind != ClientKind::Stalled && clients[i].socket >= 0;
            watches[i] = pollfd{reads ? clients[i].socket : -1, POLLIN, 0};
        }
        // The wait stays between 1 and 100 ms, so due pauses and the time limit are checked even
        // when nothing arrives: a pause of 0 waits 1 ms, one of 500 waits 100 ms.
        poll(watches.data(), watches.size(), std::max(1, std::min(options.pauseMs, 100)));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            LoadClient& client = clients[i];
            // Hang-ups and errors are reported without being asked for, so any event leads to
            // Receive, which finds out whether the connection has ended.
            if (watches[i].revents == 0 || client.socket < 0) {
                continue;
            }
            const bool wasWaiting = client.waiting;
            if (!Receive(client)) {
                close(client.socket);
                client.socket = -1;
                // For a poller the close is the normal end of an answer, counted if a length
                // header came with it, and the pause starts now. Other kinds are not reconnected,
                // so for them it is a failure.
                if (client.kind == ClientKind::Poller) {
                    client.completed += client.input.find("Content-Length") != std::string::npos;
                    client.nextAsk = Clock::now() + pause;
                } else {
                    client.failures += 1;
                }
            } else if (client.waiting && !wasWaiting) {
                client.nextAsk = Clock::now() + pause;
            }
        }
    }
    // The measured time is the divisor, since connecting and the last pass can take the run beyond
    // the requested seconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double totals[4] = {0, 0, 0, 0};
    long failures[4] = {0, 0, 0, 0};
    for (LoadClient& client : clients) {
        if (std::getenv("DW_LOAD_DEBUG") != nullptr && client.kind == ClientKind::Stream) {
            std::fprintf(stderr, "path %d: %ld parts\n", client.streamPath, client.completed);
        }
        totals[static_cast<int>(client.kind)] += static_cast<double>(client.completed);
        failures[static_cast<int>(client.kind)] += client.failures;
        badParts += client.badParts;
        if (client.kind == ClientKind::Stalled) {
            char byte = 0;
            const ssize_t n = recv(client.socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            stalledEnded += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (client.socket >= 0) {
            close(client.socket);
        }
    }
    // Only the stream figure is per reader: 1800 parts in 10 s over 60 readers print as 3.0/s. The
    // JSON and WebSocket rates are sums over their clients.
    std::printf("LOAD %.1f s: stream parts %.1f/s per reader (%d readers, %ld ended early, "
                "%ld malformed parts); "
                "json answers %.1f/s (%d pollers); websocket round trips %.1f/s (%d clients); "
                "stalled clients dropped by the server: %ld of %d\n",
                elapsed, options.streams > 0 ? totals[0] / elapsed / options.streams : 0.0,
                options.streams, failures[0], badParts, totals[1] / elapsed, options.pollers,
                totals[2] / elapsed, options.webSockets, stalledEnded, options.stalled);
    return 0;
}
