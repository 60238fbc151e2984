// Fuzz target: the audience record reader (ReadAudienceFrom) against a local service that
// answers the configuration message with the input's bytes and then ends the connection.
//
// Properties checked besides the sanitizers:
// - the client sends exactly the 12-byte configuration message;
// - gender, age and bracket are those a plain reading of the record rules gives for the bytes:
//   scan for 0xFE 0xCA, take the header, skip records with a wrong version, type or length,
//   keep the values of each whole record, stop at one whose value at offset 32 is below 300.
#include "fuzz/fuzz_support.h"
#include "services/audience_client.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

static constexpr std::uint8_t ExpectedConfiguration[12] = {0xFE, 0xCA, 0x02, 0x20, 0x00, 0x00,
                                                           0x04, 0x00, 0x03, 0x00, 0x00, 0x00};

struct AudienceValues {
    std::uint8_t gender = 0;
    std::uint8_t age = 0;
    std::uint8_t bracket = 0;
    bool operator==(const AudienceValues&) const = default;
};

// The record rules, read straight off the bytes.
static AudienceValues ExpectedValues(std::string_view bytes) {
    AudienceValues values;
    std::size_t pos = 0;
    while (true) {
        std::uint8_t previous = 0;
        bool found = false;
        while (pos < bytes.size() && !found) {
            const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
            found = previous == 0xFE && byte == 0xCA;
            previous = byte;
        }
        if (!found || pos + 6 > bytes.size()) {
            return values;
        }
        const auto* header = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
        pos += 6;
        if (header[0] != 2 || header[1] != 0x41 || (header[4] | header[5] << 8) != 73) {
            continue;
        }
        if (pos + 73 > bytes.size()) {
            return values;
        }
        const auto* payload = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
        pos += 73;
        values.gender = payload[34];
        values.bracket = payload[35];
        values.age = payload[36];
        if ((payload[32] | payload[33] << 8) < 300) {
            return values;
        }
    }
}

// The local service: one connection at a time, answered with the current input.
struct FakeService {
    int listener = -1;
    std::uint16_t port = 0;
    std::mutex lock;
    std::string answer;

    FakeService() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FuzzCheck(listener >= 0, "the fake service gets a socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FuzzCheck(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      listen(listener, 16) == 0,
                  "the fake service listens");
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    static bool ReceiveExactly(int fd, std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = recv(fd, data + done, size - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Answer(int fd) {
        std::uint8_t configuration[sizeof ExpectedConfiguration];
        FuzzCheck(ReceiveExactly(fd, configuration, sizeof configuration) &&
                      std::memcmp(configuration, ExpectedConfiguration, sizeof configuration) == 0,
                  "the client sends the configuration message");
        std::string bytes;
        {
            std::lock_guard guard(lock);
            bytes = answer;
        }
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return; // the client ended the exchange early
            }
            sent += static_cast<std::size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        char rest[256];
        while (recv(fd, rest, sizeof rest, 0) > 0) {
        }
    }

    void Serve() {
        while (true) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            Answer(fd);
            close(fd);
        }
    }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FakeService service;
    const std::string_view bytes = AsText(data, size);
    {
        std::lock_guard guard(service.lock);
        service.answer = std::string(bytes);
    }
    AudienceService endpoint;
    endpoint.port = service.port;
    AudienceValues values;
    ReadAudienceFrom(endpoint, values.gender, values.age, values.bracket);
    FuzzCheck(values == ExpectedValues(bytes), "the values are those the record rules give");
    return 0;
}
