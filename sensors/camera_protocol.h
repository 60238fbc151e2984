// The network protocol of a live camera: little-endian messages over TCP, each an 8-byte head
// (type, payload length) and a payload. The camera greets, answers commands and streams frames.
#pragma once

#include "sensors/capture_file.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The port of an address written "host" alone.
constexpr int DefaultCameraPort = 8630;
constexpr std::uint32_t CameraProtocolVersion = 1;
constexpr char CameraHelloMagic[8] = {'D', 'W', 'C', 'A', 'M', 'E', 'R', 'A'};

enum class MessageType : std::uint32_t {
    Hello = 1,   // camera -> client, on connect: magic, protocol version
    Command = 2, // client -> camera
    Reply = 3,   // camera -> client: request id, result, and texts for GetVersion
    Frame = 4,   // camera -> client: a frame record, as in capture files
    // camera -> client: the optics of the frames of one size that follow. A camera that never
    // sends it has the default optics; clients that do not know it skip it like any unknown type.
    Optics = 5,
};

enum class CommandCode : std::uint32_t {
    GetVersion = 1,
    SetCameraMode = 2,
    SetCameraPixel = 3,
    SetDistanceMode = 4,
    SetIrGain = 5,
    SetFrameRate = 6,
    SetLowSignalCutoff = 7,
    SetFarSignalCutoff = 8,
    SetEdgeSignalCutoff = 9,
    SetImpulseSignalCutoff = 10,
    SetAttribute = 11,
    Run = 12,
    Stop = 13,
};
constexpr std::uint32_t CommandCodeCount = 14; // codes are below this

constexpr std::size_t MessageHeadSize = 8;
constexpr std::size_t HelloSize = 12;
constexpr std::size_t CommandSize = 36;
constexpr std::size_t OpticsSize = 24;
constexpr std::size_t MaxVersionText = 255;
// The largest payload either side accepts: a 640 x 480 frame with MaxHumans people.
constexpr std::size_t MaxPayloadSize =
    FrameHeaderSize + std::size_t{MaxFrameSamples} * 4 + MaxHumans * HumanRecordSize;

struct MessageHead {
    std::uint32_t type = 0;
    std::uint32_t length = 0;
};

struct CommandMessage {
    std::uint32_t requestId = 0;
    CommandCode code = CommandCode::GetVersion;
    std::int32_t value = 0; // integer argument (settings, run mode)
    float values[6] = {};   // float arguments (SetFarSignalCutoff: [0]; SetAttribute: all six)
};

// The camera's optics for frames of width x height.
struct OpticsMessage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Intrinsics intrinsics;
};

struct ReplyMessage {
    std::uint32_t requestId = 0;
    std::int32_t result = 0;
    std::string texts[3]; // GetVersion: FPGA, OS and firmware versions
};

void EncodeMessageHead(MessageHead head, std::span<std::uint8_t, MessageHeadSize> out);
MessageHead DecodeMessageHead(std::span<const std::uint8_t, MessageHeadSize> in);

std::string EncodeHello();
bool DecodeHello(std::span<const std::uint8_t> payload);

std::string EncodeCommand(const CommandMessage& command);
std::optional<CommandMessage> DecodeCommand(std::span<const std::uint8_t> payload);

std::string EncodeOptics(const OpticsMessage& optics);
// Fails on another size or on optics that cannot convert samples.
std::optional<OpticsMessage> DecodeOptics(std::span<const std::uint8_t> payload);

std::string EncodeReply(const ReplyMessage& reply);
std::optional<ReplyMessage> DecodeReply(std::span<const std::uint8_t> payload);

// A camera address: "host", "host:port" or "[v6 host]:port". A bare IPv6 address (more than one
// colon, no brackets) takes the default port.
struct CameraAddress {
    std::string host;
    int port = DefaultCameraPort;
};
std::optional<CameraAddress> ParseCameraAddress(std::string_view text);

// Blocking helpers on a connected socket. They retry on EINTR and never raise SIGPIPE.
bool SendAll(int socket, const void* data, std::size_t size);
bool SendParts(int socket, std::span<const std::span<const std::uint8_t>> parts);
// Reads exactly size bytes; false on close, error or when the socket's receive time-out passes.
bool ReceiveAll(int socket, void* data, std::size_t size);
// Sends one message made of a head and the given payload parts.
bool SendMessage(int socket, MessageType type,
                 std::span<const std::span<const std::uint8_t>> parts);

// Resolves and connects within timeoutMs; -1 on failure. wakeFd (or -1), when readable, aborts
// the wait. The socket is returned in blocking mode with TCP_NODELAY set.
int ConnectWithTimeout(const CameraAddress& address, int timeoutMs, int wakeFd);
