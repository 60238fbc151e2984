// WebSocket handshake (RFC 6455 section 4.2.2) and framing (RFC 6455 section 5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view HandshakeKeySuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// RFC 6455 keys are the Base64 of 16 bytes.
inline constexpr std::size_t HandshakeKeyLength = 24;

// Opcodes of RFC 6455 section 5.2.
enum class FrameKind : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// RFC 6455 section 7.4.1 status codes the server sends.
inline constexpr std::uint16_t CloseProtocolError = 1002;
inline constexpr std::uint16_t CloseMessageTooBig = 1009;

enum class FrameStatus {
    Incomplete,    // more bytes are needed
    Complete,      // one frame decoded
    ProtocolError, // not a frame a server may accept
    TooBig,        // the payload is longer than allowed
};

struct ClientFrame {
    FrameStatus status = FrameStatus::Incomplete;
    std::size_t consumed = 0; // bytes of the frame, header included
    std::uint8_t kind = 0;    // the low four bits of the first byte
    bool final = false;
    std::string payload; // unmasked
};

// A message put together from a data frame and its continuation frames (RFC 6455 section 5.4).
struct MessageAssembly {
    bool inMessage = false; // a first fragment has arrived, the final one not yet
    bool isText = false;
    std::string text; // the text so far; binary messages are not kept
};

enum class AssemblyStatus {
    Pending,       // the message goes on in later frames
    Message,       // a text message is complete
    Dropped,       // a binary message is complete; the server has no use for it
    ProtocolError, // a continuation outside a message, or a new message inside one
    TooBig,        // the message has grown beyond the limit
};

struct AssemblyResult {
    AssemblyStatus status = AssemblyStatus::Pending;
    std::string message; // the complete text message
};

// The Sec-WebSocket-Accept value: Base64 of the SHA-1 of the key and the suffix.
std::string ComputeAcceptValue(std::string_view key);
// The 101 reply for a request head; none when the head has no usable "Sec-WebSocket-Key"
// (no such line, no second word on it, or not 24 characters).
std::optional<std::string> BuildHandshakeReply(std::string_view head);
// The header of one unmasked final frame of the kind, with the shortest length header; the
// payload follows it.
std::string EncodeFrameHeader(FrameKind kind, std::uint64_t payloadLength);
// One unmasked final frame of the kind, with the shortest length header.
std::string EncodeFrame(FrameKind kind, std::string_view payload);
std::string EncodeTextFrame(std::string_view text);
// The first frame at the start of bytes, payload at most maxPayload bytes.
ClientFrame DecodeClientFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload);
ClientFrame DecodeClientFrame(std::string_view bytes, std::size_t maxPayload);
// Adds one data frame (text, binary or continuation) to the message being assembled; a text
// message longer than maxMessage bytes is refused.
AssemblyResult AddDataFrame(MessageAssembly& assembly, const ClientFrame& frame,
                            std::size_t maxMessage);
