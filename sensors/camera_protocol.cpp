// The live camera's network protocol: message coding, address parsing and socket helpers.
#include "sensors/camera_protocol.h"

#include "sensors/camera_model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

// Turns the camera's messages into bytes and back, and moves them over sockets. The encoders
// append fields in the order in which the matching decoders read them, and payload decoders check
// the size before they read. SendMessage puts a head before the payload and passes both to
// SendParts; a receiver reads the head with ReceiveAll, decodes it, then reads that many bytes.
// Fields are copied in the host's byte order, which yields the little-endian format on a
// little-endian host. ParseCameraAddress supplies the host and port from which ConnectWithTimeout
// makes a blocking socket.
template <typename T> static void Append(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// Goes through memcpy because a field may lie at an unaligned offset, as the text lengths in a
// reply can. There is no bounds check, so the caller must have made sure that offset + sizeof(T)
// bytes exist.
template <typename T> static T Get(const std::uint8_t* in, std::size_t offset) {
    T value;
    std::memcpy(&value, in + offset, sizeof value);
    return value;
}

void EncodeMessageHead(MessageHead head, std::span<std::uint8_t, MessageHeadSize> out) {
    std::memcpy(out.data(), &head.type, 4);
    std::memcpy(out.data() + 4, &head.length, 4);
}

// Neither field is validated: unknown types and any length come back as sent, and the caller has
// to judge them.
MessageHead DecodeMessageHead(std::span<const std::uint8_t, MessageHeadSize> in) {
    return {Get<std::uint32_t>(in.data(), 0), Get<std::uint32_t>(in.data(), 4)};
}

std::string EncodeHello() {
    std::string out(CameraHelloMagic, sizeof CameraHelloMagic);
    Append<std::uint32_t>(out, CameraProtocolVersion);
    return out;
}

bool DecodeHello(std::span<const std::uint8_t> payload) {
    // The size test comes first and guards both reads after it: 8 bytes of magic, then the version
    // at offset 8, 12 bytes in all. Another version is refused just like foreign data.
    return payload.size() == HelloSize &&
           std::memcmp(payload.data(), CameraHelloMagic, sizeof CameraHelloMagic) == 0 &&
           Get<std::uint32_t>(payload.data(), 8) == CameraProtocolVersion;
}

std::string EncodeOptics(const OpticsMessage& optics) {
    std::string out;
    Append<std::uint32_t>(out, optics.width);
    Append<std::uint32_t>(out, optics.height);
    Append<float>(out, optics.intrinsics.fx);
    Append<float>(out, optics.intrinsics.fy);
    Append<float>(out, optics.intrinsics.cx);
    Append<float>(out, optics.intrinsics.cy);
    return out;
}

std::optional<OpticsMessage> DecodeOptics(std::span<const std::uint8_t> payload) {
    if (payload.size() != OpticsSize) {
        return std::nullopt;
    }
    const std::uint8_t* p = payload.data();
    OpticsMessage optics;
    optics.width = Get<std::uint32_t>(p, 0);
    optics.height = Get<std::uint32_t>(p, 4);
    optics.intrinsics = {Get<float>(p, 8), Get<float>(p, 12), Get<float>(p, 16), Get<float>(p, 20)};
    // A payload of the right size can still carry values that do not work as intrinsics, so the
    // decoded numbers are tested too.
    if (!IntrinsicsUsable(optics.intrinsics)) {
        return std::nullopt;
    }
    return optics;
}

std::string EncodeCommand(const CommandMessage& command) {
    std::string out;
    Append<std::uint32_t>(out, command.requestId);
    // The order here fixes the offsets in DecodeCommand: id at 0, code at 4, value at 8 and six
    // floats from 12 to 35, which makes CommandSize 36.
    Append<std::uint32_t>(out, static_cast<std::uint32_t>(command.code));
    Append<std::int32_t>(out, command.value);
    for (float v : command.values) {
        Append<float>(out, v);
    }
    return out;
}

std::optional<CommandMessage> DecodeCommand(std::span<const std::uint8_t> payload) {
    if (payload.size() != CommandSize) {
        return std::nullopt;
    }
    const std::uint8_t* p = payload.data();
    const auto code = Get<std::uint32_t>(p, 4);
    // The range is checked on the raw integer, before the cast, so the enum only ever holds a
    // listed code: 13 (Stop) passes, 0 and 14 do not.
    if (code == 0 || code >= CommandCodeCount) {
        return std::nullopt;
    }
    CommandMessage command;
    command.requestId = Get<std::uint32_t>(p, 0);
    command.code = static_cast<CommandCode>(code);
    command.value = Get<std::int32_t>(p, 8);
    for (int i = 0; i < 6; ++i) {
        command.values[i] = Get<float>(p, 12 + 4 * static_cast<std::size_t>(i));
    }
    return command;
}

std::string EncodeReply(const ReplyMessage& reply) {
    std::string out;
    Append<std::uint32_t>(out, reply.requestId);
    Append<std::int32_t>(out, reply.result);
    for (const std::string& text : reply.texts) {
        // The cut keeps the length within what DecodeReply accepts and within the 16-bit prefix. A
        // text of 400 bytes is sent as prefix 255 and its first 255 bytes.
        const std::size_t length = std::min(text.size(), MaxVersionText);
        Append<std::uint16_t>(out, static_cast<std::uint16_t>(length));
        out.append(text, 0, length);
    }
    return out;
}

std::optional<ReplyMessage> DecodeReply(std::span<const std::uint8_t> payload) {
    // 14 is the smallest reply: 8 bytes of id and result plus three 2-byte lengths of empty texts.
    // The two reads below rely on it.
    if (payload.size() < 14) {
        return std::nullopt;
    }
    const std::uint8_t* p = payload.data();
    ReplyMessage reply;
    reply.requestId = Get<std::uint32_t>(p, 0);
    reply.result = Get<std::int32_t>(p, 4);
    // Walks the length-prefixed texts. With texts of 8, 7 and 8 bytes, at goes 8, 18, 27, 37, and
    // 37 must then be the payload size.
    std::size_t at = 8;
    for (std::string& text : reply.texts) {
        if (at + 2 > payload.size()) {
            return std::nullopt;
        }
        const std::size_t length = Get<std::uint16_t>(p, at);
        at += 2;
        if (length > MaxVersionText || at + length > payload.size()) {
            return std::nullopt;
        }
        text.assign(reinterpret_cast<const char*>(p + at), length);
        at += length;
    }
    // Bytes left over after the third text make the whole reply invalid.
    if (at != payload.size()) {
        return std::nullopt;
    }
    return reply;
}

static std::optional<int> ParsePort(std::string_view text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that is no digit, so end must be compared with the
    // end of the text: "80x" parses as 80 but is refused. Empty text and numbers too large for int
    // come back as an error.
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

std::optional<CameraAddress> ParseCameraAddress(std::string_view text) {
    CameraAddress address;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // close == 1 means "[]", an empty host.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        address.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) {
            return address;
        }
        if (rest.front() != ':') {
            return std::nullopt;
        }
        const auto port = ParsePort(rest.substr(1));
        if (!port) {
            return std::nullopt;
        }
        address.port = *port;
        return address;
    }
    const std::size_t colon = text.find(':');
    // Exactly one colon separates host and port. With two or more, as in "::1", the text is taken
    // as a bare IPv6 address and falls through to the default port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        const auto port = ParsePort(text.substr(colon + 1));
        if (!port || colon == 0) {
            return std::nullopt;
        }
        address.host = std::string(text.substr(0, colon));
        address.port = *port;
        return address;
    }
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) {
        return std::nullopt;
    }
    address.host = std::string(text);
    return address;
}

bool SendAll(int socket, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would end the process by default.
        const ssize_t sent = ::send(socket, p, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // send may take only part of the data, so the loop goes on with the rest.
        p += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendParts(int socket, std::span<const std::span<const std::uint8_t>> parts) {
    std::vector<iovec> vectors;
    vectors.reserve(parts.size());
    for (const auto& part : parts) {
        // Empty parts are dropped, so sendmsg is never called with nothing but zero-length
        // vectors, whose result of 0 would be taken for a failure below.
        if (!part.empty()) {
            vectors.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
        }
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
        msghdr message{};
        message.msg_iov = vectors.data() + first;
        message.msg_iovlen = vectors.size() - first;
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // Skips the vectors that went out whole, then trims the one cut in the middle. With
        // vectors of 8, 10 and 100 bytes and 12 sent, the first is skipped, 4 remain, and the
        // second is left with its last 6 bytes.
        while (first < vectors.size() && static_cast<std::size_t>(sent) >= vectors[first].iov_len) {
            sent -= static_cast<ssize_t>(vectors[first].iov_len);
            ++first;
        }
        if (first < vectors.size()) {
            vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + sent;
            vectors[first].iov_len -= static_cast<std::size_t>(sent);
        }
    }
    return true;
}

bool ReceiveAll(int socket, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(socket, p, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 means that the peer closed the connection. Bytes read before a failure are already
        // gone from the stream, so the caller cannot simply retry the same read.
        if (got <= 0) {
            return false;
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendMessage(int socket, MessageType type,
                 std::span<const std::span<const std::uint8_t>> parts) {
    std::size_t length = 0;
    for (const auto& part : parts) {
        length += part.size();
    }
    std::uint8_t head[MessageHeadSize];
    EncodeMessageHead({static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(length)}, head);
    std::vector<std::span<const std::uint8_t>> all;
    all.reserve(parts.size() + 1);
    // The head travels as the first part, so head and payload can leave in one sendmsg call
    // without the payload being copied together.
    all.emplace_back(head, sizeof head);
    all.insert(all.end(), parts.begin(), parts.end());
    return SendParts(socket, all);
}

// Waits for a non-blocking connect; false on failure, time-out or a wake-up.
static bool AwaitConnect(int fd, int timeoutMs, int wakeFd) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    // Without a wake descriptor only the first entry is polled, and fds[1] is not looked at
    // afterwards.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    int ready;
    do {
        ready = ::poll(fds, count, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    // A wake-up wins even if the connect has finished at the same moment.
    if (ready <= 0 || (count == 2 && (fds[1].revents & POLLIN) != 0)) {
        return false;
    }
    // A failed connect also makes the socket writable, so poll alone does not tell success;
    // SO_ERROR holds the outcome.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int ConnectWithTimeout(const CameraAddress& address, int timeoutMs, int wakeFd) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int connected = -1;
    // Tries the resolved addresses in turn and stops at the first that connects. A socket that
    // fails is closed before the next attempt.
    for (addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        const int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (result == 0 || (errno == EINPROGRESS && AwaitConnect(fd, timeoutMs, wakeFd))) {
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    // Non-blocking mode served only the timed connect. SendAll, SendParts and ReceiveAll treat
    // EAGAIN as failure, so they need the socket to block.
    if (connected >= 0) {
        const int flags = ::fcntl(connected, F_GETFL);
        ::fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
        // Turns off Nagle's algorithm, so that a small message is not held back until earlier data
        // is acknowledged.
        const int one = 1;
        ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return connected;
}
