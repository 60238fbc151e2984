// Audience-measurement client: one TCP exchange per call with the local service.
#include "services/audience_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

// Attempts follow one another without a pause and share the deadline of the exchange. Refusals can
// use up all ten at once; with the default limits, attempts that each time out after 1000 ms leave
// no waiting time after the fifth.
static constexpr int ConnectAttempts = 10;
static constexpr std::uint8_t MarkerFirst = 0xFE;
static constexpr std::uint8_t MarkerSecond = 0xCA;
static constexpr int ProtocolVersion = 2;
static constexpr std::uint8_t RecordType = 0x41;
// The length in a header must equal this exactly, which is what lets ReadRecords use a fixed
// buffer.
static constexpr int RecordPayloadSize = 73;
// A record whose value at payload offset 32 is below this ends the exchange.
static constexpr int EndingValueLimit = 300;

// Marker, version 2, type 0x20, two zero bytes, payload length 4 and the value 3, little-endian.
static constexpr std::uint8_t ConfigurationMessage[12] = {0xFE, 0xCA, 0x02, 0x20, 0x00, 0x00,
                                                          0x04, 0x00, 0x03, 0x00, 0x00, 0x00};

// Milliseconds to wait now: the per-wait limit, cut to what is left of the exchange.
static int WaitMs(int limitMs, Clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0, which SendAll and ReceiveExactly take
    // as the end of the exchange.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With a limit of 1000, 5000 ms left gives 1000, 300 gives 300 and -20 gives 0. The lower
    // bound matters because poll takes a negative time-out as waiting without end.
    return static_cast<int>(std::clamp<long long>(left, 0, limitMs));
}

// True when poll reports anything for the socket, an error or a hang-up included, so the caller's
// next call on it finds out what happened. A signal restarts the poll and does not count as a
// time-out.
static bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// One connection attempt, bounded by timeoutMs; the socket, or -1.
static int ConnectOnce(const sockaddr_in& address, int timeoutMs) {
    // Non-blocking mode leaves all waiting to WaitFor, so connect, send and recv cannot hold the
    // thread past the limits.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "Unable to create socket\n");
        return -1;
    }
    bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A connection in progress makes the socket writable when it is settled, whether it succeeded
    // or failed; SO_ERROR then tells which.
    if (!connected && errno == EINPROGRESS && WaitFor(fd, POLLOUT, timeoutMs)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (!connected) {
        // A failed attempt gives up its socket here, since the caller gets only -1 and the next
        // attempt creates a new one.
        close(fd);
        return -1;
    }
    return fd;
}

// Sends all bytes even when the socket takes them in parts; false on an error or when the socket
// stays full for a second or until the deadline.
static bool SendAll(int fd, const std::uint8_t* data, std::size_t length,
                    Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < length) {
        // Without MSG_NOSIGNAL, sending to a service that has closed would raise SIGPIPE, which
        // ends the process by default.
        const ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = WaitMs(1000, deadline);
            if (wait == 0 || !WaitFor(fd, POLLOUT, wait)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Receives exactly length bytes. False when the service closes, fails, stays quiet for one
// receive time-out, or the exchange runs out of time first: a short read ends the exchange.
static bool ReceiveExactly(int fd, std::uint8_t* data, std::size_t length,
                           const AudienceService& service, Clock::time_point deadline) {
    std::size_t received = 0;
    while (received < length) {
        // The wait is worked out again for each part, so a service that trickles bytes can renew
        // the receive time-out but not the deadline.
        const int wait = WaitMs(service.receiveTimeoutMs, deadline);
        if (wait == 0 || !WaitFor(fd, POLLIN, wait)) {
            return false;
        }
        const ssize_t n = recv(fd, data + received, length - received, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        // Zero means the service closed its end; the bytes received so far are then of no use to
        // the callers.
        if (n <= 0) {
            return false;
        }
        received += std::size_t(n);
    }
    return true;
}

// Reads bytes one at a time until 0xFE 0xCA arrive in a row; false when the exchange ends.
static bool ScanForMarker(int fd, const AudienceService& service, Clock::time_point deadline) {
    // Starting from 0 means a marker must lie wholly within this scan; a 0xFE consumed before it
    // does not count.
    std::uint8_t previous = 0;
    std::uint8_t byte = 0;
    // Single bytes keep the stream positioned right after the marker, where the header continues.
    // In FE FE CA the second FE becomes previous, so the marker is still found.
    while (ReceiveExactly(fd, &byte, 1, service, deadline)) {
        if (previous == MarkerFirst && byte == MarkerSecond) {
            return true;
        }
        previous = byte;
    }
    return false;
}

// Reads records until one ends the exchange or the exchange ends.
static void ReadRecords(int fd, const AudienceService& service, Clock::time_point deadline,
                        std::uint8_t& gender, std::uint8_t& age, std::uint8_t& bracket) {
    while (ScanForMarker(fd, service, deadline)) {
        // Offsets 2 to 7 of the header: version, type, two bytes not examined, payload length.
        std::uint8_t header[6];
        if (!ReceiveExactly(fd, header, sizeof header, service, deadline)) {
            return;
        }
        // The version is judged before the type, so a record of another version is reported
        // whatever its type, while another type is passed over silently. In each case the payload
        // stays unread and the next scan runs through it.
        const int version = header[0];
        // Low byte first: 0x49 0x00 gives 73.
        const int length = header[4] | header[5] << 8;
        if (version != ProtocolVersion) {
            printf("Wrong protocol version (got %d, expected %d).\n\n", version, ProtocolVersion);
            continue;
        }
        if (header[1] != RecordType) {
            continue;
        }
        if (length != RecordPayloadSize) {
            printf("Wrong payload size! (received %d, expected %d)\n\n", length, RecordPayloadSize);
            continue;
        }
        std::uint8_t payload[RecordPayloadSize];
        // The payload must be complete before anything is stored, so a record cut short leaves the
        // values of the one before it.
        if (!ReceiveExactly(fd, payload, sizeof payload, service, deadline)) {
            return;
        }
        // Stored before the ending test, so the record that ends the exchange counts too, and each
        // later record replaces an earlier one.
        gender = payload[34];
        bracket = payload[35];
        age = payload[36];
        // Low byte first again: 0x2B 0x01 is 299 and ends the exchange, 0x2C 0x01 is 300 and
        // reading goes on.
        if ((payload[32] | payload[33] << 8) < EndingValueLimit) {
            return;
        }
    }
}

void ReadAudienceFrom(const AudienceService& service, std::uint8_t& gender, std::uint8_t& age,
                      std::uint8_t& bracket) {
    // Fixed before connecting, so connecting, sending and reading draw on the same time. A
    // negative limit counts as 0.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(service.exchangeLimitMs, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port);
    // inet_pton takes a numeric IPv4 address only, so a host name ends the call here, before a
    // socket exists.
    if (inet_pton(AF_INET, service.address.c_str(), &address.sin_addr) != 1) {
        fprintf(stderr, "Unable to connect to socket\n");
        return;
    }

    int fd = -1;
    for (int attempt = 0; attempt < ConnectAttempts && fd < 0; ++attempt) {
        fd = ConnectOnce(address, WaitMs(service.receiveTimeoutMs, deadline));
        if (fd < 0) {
            printf("Connection failed... retrying...\n");
        }
    }
    if (fd < 0) {
        fprintf(stderr, "Unable to connect to socket\n");
        return;
    }
    if (!SendAll(fd, ConfigurationMessage, sizeof ConfigurationMessage, deadline)) {
        fprintf(stderr, "Could not send configuration message.\n");
        // From here on this function owns the socket and must close it on both ways out.
        close(fd);
        return;
    }
    ReadRecords(fd, service, deadline, gender, age, bracket);
    close(fd);
}

void ReadAudience(std::uint8_t& gender, std::uint8_t& age, std::uint8_t& bracket) {
    ReadAudienceFrom(AudienceService{}, gender, age, bracket);
}

std::string BuildAudienceBody(std::uint8_t gender, std::uint8_t age, std::uint8_t bracket) {
    char body[64];
    // The longest text, with 255 three times, has 44 characters, so it fits the buffer with its
    // closing zero.
    std::snprintf(body, sizeof body, "{\"gender\": %d, \"age\": %d, \"bracket\": %d }", gender, age,
                  bracket);
    return body;
}

// The zeros matter: ReadAudienceFrom leaves its outputs alone when no record arrives, so they are
// what the body shows then.
std::string AnswerAudienceFrom(const AudienceService& service) {
    std::uint8_t gender = 0;
    std::uint8_t age = 0;
    std::uint8_t bracket = 0;
    ReadAudienceFrom(service, gender, age, bracket);
    return BuildAudienceBody(gender, age, bracket);
}

std::string AnswerAudience() { return AnswerAudienceFrom(AudienceService{}); }
