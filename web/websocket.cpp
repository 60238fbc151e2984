// WebSocket handshake (RFC 6455 section 4.2.2) and framing (RFC 6455 section 5).
#include "web/websocket.h"

#include "web/base64.h"
#include "web/sha1.h"

// Answers a client's upgrade request, writes the server's frames and takes the client's frames
// apart. Decoding leaves the buffer alone and reports how many bytes the frame used, so a caller
// can drop those and decode the next one. Data frames then go to AddDataFrame, which joins them in
// a MessageAssembly that the caller keeps for each connection. Control frames must be handled
// before that step, because they may arrive between fragments and would be taken for data.
static constexpr std::string_view HandshakeReplyHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: ";
static constexpr std::uint8_t FinalBit = 0x80;
// Has the same value as FinalBit but belongs to the second byte of a frame.
static constexpr std::uint8_t MaskBit = 0x80;
static constexpr std::size_t MaxControlPayload = 125;
// The seven length bits hold the length itself up to 125. The two values above that announce a
// 16-bit or a 64-bit length.
static constexpr std::uint8_t Length16 = 126;
static constexpr std::uint8_t Length64 = 127;

std::string ComputeAcceptValue(std::string_view key) {
    // The key is used as the text the client sent and is not Base64-decoded first. The 20-byte
    // digest becomes 28 characters.
    std::string combined(key);
    combined += HandshakeKeySuffix;
    const Sha1Digest digest = ComputeSha1(combined);
    return EncodeBase64(digest);
}

// The first line (split at CR and LF) that contains the key header.
static std::optional<std::string_view> FindKeyLine(std::string_view head) {
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const std::string_view line = head.substr(start, end - start);
        if (line.find("Sec-WebSocket-Key") != std::string_view::npos) {
            return line;
        }
        // Steps over one character only, so a CR LF pair leaves an empty line between, which
        // cannot match. The returned view points into head.
        start = end + 1;
    }
    return std::nullopt;
}

// The second space-separated word of a line (empty words between spaces don't count).
static std::optional<std::string_view> SecondWord(std::string_view line) {
    int word = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) {
            break;
        }
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        // In "Sec-WebSocket-Key: abc" the first word is the name with its colon and the second is
        // "abc".
        word += 1;
        if (word == 2) {
            return line.substr(pos, end - pos);
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<std::string> BuildHandshakeReply(std::string_view head) {
    const std::optional<std::string_view> line = FindKeyLine(head);
    if (!line) {
        return std::nullopt;
    }
    const std::optional<std::string_view> key = SecondWord(*line);
    if (!key || key->size() != HandshakeKeyLength) {
        return std::nullopt;
    }
    std::string reply(HandshakeReplyHead);
    reply += ComputeAcceptValue(*key);
    reply += "\r\n\r\n";
    return reply;
}

std::string EncodeFrameHeader(FrameKind kind, std::uint64_t payloadLength) {
    std::string header;
    const std::uint64_t n = payloadLength;
    // Text gives 0x80 | 0x1 = 0x81. The mask bit of the next byte stays clear, as server frames
    // are not masked.
    header += static_cast<char>(FinalBit | static_cast<std::uint8_t>(kind));
    // The length is written with its highest byte first: 300 becomes 126, 0x01, 0x2C, and 70000
    // becomes 127 and 00 00 00 00 00 01 11 70.
    if (n <= 125) {
        header += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        header += static_cast<char>(Length16);
        header += static_cast<char>(n >> 8);
        header += static_cast<char>(n & 0xFF);
    } else {
        header += static_cast<char>(Length64);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((n >> shift) & 0xFF);
        }
    }
    return header;
}

std::string EncodeFrame(FrameKind kind, std::string_view payload) {
    std::string frame = EncodeFrameHeader(kind, payload.size());
    frame.reserve(frame.size() + payload.size());
    frame += payload;
    return frame;
}

std::string EncodeTextFrame(std::string_view text) { return EncodeFrame(FrameKind::Text, text); }

// Close, Ping and Pong (0x8 to 0xA) have this bit set, the data kinds 0x0 to 0x2 do not.
static bool IsControlKind(std::uint8_t kind) { return (kind & 0x8) != 0; }

// RFC 6455 section 5.2: header, extended length, masking key, then the payload.
ClientFrame DecodeClientFrame(std::span<const std::uint8_t> bytes, std::size_t maxPayload) {
    ClientFrame frame;
    // Each early return for missing bytes leaves the status Incomplete and consumed 0, so the
    // caller keeps its bytes and tries again from the start of the frame when more have come.
    if (bytes.size() < 2) {
        return frame;
    }
    frame.final = (bytes[0] & FinalBit) != 0;
    frame.kind = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & MaskBit) != 0;
    const std::uint8_t code = bytes[1] & 0x7F;
    std::size_t pos = 2;
    std::uint64_t length = code;
    const std::size_t lengthBytes = code == Length16 ? 2 : code == Length64 ? 8 : 0;
    if (bytes.size() < pos + lengthBytes) {
        return frame;
    }
    if (lengthBytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            length = (length << 8) | bytes[pos + i];
        }
        pos += lengthBytes;
    }
    // Clients must mask (section 5.1); control frames are short and never fragmented (5.5).
    if (!masked || (IsControlKind(frame.kind) && (!frame.final || length > MaxControlPayload))) {
        frame.status = FrameStatus::ProtocolError;
        return frame;
    }
    // Refuses by the announced length, before the payload has arrived. It must come before the
    // next check: a huge 64-bit length could make that sum wrap round to a small number.
    if (length > maxPayload) {
        frame.status = FrameStatus::TooBig;
        return frame;
    }
    if (bytes.size() < pos + 4 + length) {
        return frame;
    }
    const std::uint8_t* key = bytes.data() + pos;
    pos += 4;
    frame.payload.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Masking is its own inverse: 0x7F ^ 0x37 = 0x48, the "H" of "Hello".
        frame.payload[i] = static_cast<char>(bytes[pos + i] ^ key[i % 4]);
    }
    // A masked "Hello" uses 2 + 4 + 5 = 11 bytes.
    frame.consumed = pos + length;
    frame.status = FrameStatus::Complete;
    return frame;
}

ClientFrame DecodeClientFrame(std::string_view bytes, std::size_t maxPayload) {
    // Views the characters as unsigned bytes, so values from 0x80 up do not turn negative in the
    // shifts and masks.
    return DecodeClientFrame(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), maxPayload);
}

AssemblyResult AddDataFrame(MessageAssembly& assembly, const ClientFrame& frame,
                            std::size_t maxMessage) {
    AssemblyResult result;
    const auto kind = static_cast<FrameKind>(frame.kind);
    if (kind == FrameKind::Continuation) {
        if (!assembly.inMessage) {
            result.status = AssemblyStatus::ProtocolError;
            return result;
        }
    } else if (assembly.inMessage) {
        result.status = AssemblyStatus::ProtocolError;
        return result;
    } else {
        assembly.inMessage = true;
        assembly.isText = kind == FrameKind::Text;
        assembly.text.clear();
    }
    // Checked before appending, so the stored text never exceeds the limit. The text of a binary
    // message stays empty, so there each frame is measured alone.
    if (assembly.text.size() + frame.payload.size() > maxMessage) {
        result.status = AssemblyStatus::TooBig;
        return result;
    }
    if (assembly.isText) {
        assembly.text += frame.payload;
    }
    if (frame.final) {
        assembly.inMessage = false;
        result.status = assembly.isText ? AssemblyStatus::Message : AssemblyStatus::Dropped;
        result.message = std::move(assembly.text);
        // A moved-from string has no defined content, so it is emptied explicitly for the next
        // message.
        assembly.text.clear();
    }
    return result;
}
