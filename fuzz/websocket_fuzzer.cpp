// Fuzz target: WebSocket frames from a client, decoded and reassembled into messages the way the
// server reads a connection, over bytes that arrive whole, one at a time, or in uneven pieces.
//
// Properties checked besides the sanitizers:
// - the messages, pongs and endings are the same however the bytes are cut into receives;
// - a decoded frame uses at least one byte and no more than it was given;
// - no message is longer than the limit;
// - a text frame made by our encoder and masked as a client would decodes to what was encoded.
#include "fuzz/fuzz_support.h"
#include "web/client_table.h"
#include "web/websocket.h"

#include <cstring>

// What the server does with what it reads: keep a message, answer a ping, or end the connection.
struct ReadEvent {
    enum class Kind { Message, Pong, Close, Error } kind;
    std::string bytes; // the message, the pong's payload or the close status
    bool operator==(const ReadEvent&) const = default;
};

struct ConnectionReader {
    std::string input;
    MessageAssembly assembly;
    bool ended = false;
    std::vector<ReadEvent> events;
};

static void End(ConnectionReader& reader, ReadEvent::Kind kind, std::string bytes) {
    reader.events.push_back({kind, std::move(bytes)});
    reader.ended = true;
}

static void TakeFrame(ConnectionReader& reader, const ClientFrame& frame) {
    switch (static_cast<FrameKind>(frame.kind)) {
    case FrameKind::Close:
        End(reader, ReadEvent::Kind::Close, frame.payload.substr(0, 2));
        return;
    case FrameKind::Ping:
        reader.events.push_back({ReadEvent::Kind::Pong, frame.payload});
        return;
    case FrameKind::Continuation:
    case FrameKind::Text:
    case FrameKind::Binary: {
        AssemblyResult result = AddDataFrame(reader.assembly, frame, MaxWebSocketMessageBytes);
        if (result.status == AssemblyStatus::Message) {
            FuzzCheck(result.message.size() <= MaxWebSocketMessageBytes,
                      "a message is no longer than the limit");
            reader.events.push_back({ReadEvent::Kind::Message, std::move(result.message)});
        } else if (result.status == AssemblyStatus::ProtocolError ||
                   result.status == AssemblyStatus::TooBig) {
            End(reader, ReadEvent::Kind::Error,
                result.status == AssemblyStatus::TooBig ? "too big" : "protocol");
        }
        return;
    }
    default:
        return;
    }
}

// One receive: the bytes are added and every complete frame is taken.
static void Receive(ConnectionReader& reader, std::string_view bytes) {
    if (reader.ended) {
        return;
    }
    reader.input.append(bytes);
    while (!reader.input.empty() && !reader.ended) {
        const ClientFrame frame = DecodeClientFrame(reader.input, MaxWebSocketMessageBytes);
        if (frame.status == FrameStatus::Incomplete) {
            return;
        }
        if (frame.status != FrameStatus::Complete) {
            End(reader, ReadEvent::Kind::Error,
                frame.status == FrameStatus::TooBig ? "too big" : "protocol");
            return;
        }
        FuzzCheck(frame.consumed > 0 && frame.consumed <= reader.input.size(),
                  "a frame uses some of the bytes it was given, and no more");
        FuzzCheck(frame.payload.size() <= MaxWebSocketMessageBytes,
                  "a frame is no longer than the limit");
        reader.input.erase(0, frame.consumed);
        TakeFrame(reader, frame);
    }
}

static std::vector<ReadEvent> ReadWhole(std::string_view bytes) {
    ConnectionReader reader;
    Receive(reader, bytes);
    return reader.events;
}

static std::vector<ReadEvent> ReadByteByByte(std::string_view bytes) {
    ConnectionReader reader;
    for (std::size_t i = 0; i < bytes.size() && !reader.ended; ++i) {
        Receive(reader, bytes.substr(i, 1));
    }
    return reader.events;
}

// Pieces whose lengths (1 to 1500 bytes) come from the bytes themselves.
static std::vector<ReadEvent> ReadInPieces(std::string_view bytes) {
    ConnectionReader reader;
    std::size_t start = 0;
    std::uint32_t seed = 2166136261u;
    while (start < bytes.size() && !reader.ended) {
        seed = (seed ^ static_cast<std::uint8_t>(bytes[start])) * 16777619u;
        const std::size_t length = 1 + seed % 1500;
        Receive(reader, bytes.substr(start, length));
        start += length;
    }
    return reader.events;
}

// A client frame: our server's encoding of the payload with the mask bit and a key added.
static std::string MaskedClientFrame(FrameKind kind, std::string_view payload,
                                     const std::uint8_t key[4]) {
    std::string frame = EncodeFrame(kind, payload);
    const std::size_t header = frame.size() - payload.size();
    frame[1] = static_cast<char>(frame[1] | 0x80);
    frame.insert(header, reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame[header + 4 + i] = static_cast<char>(frame[header + 4 + i] ^ key[i % 4]);
    }
    return frame;
}

static void CheckRoundTrip(std::string_view bytes) {
    if (bytes.size() < 5) {
        return;
    }
    const std::uint8_t key[4] = {
        static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]),
        static_cast<std::uint8_t>(bytes[2]), static_cast<std::uint8_t>(bytes[3])};
    std::string payload(bytes.substr(4));
    // One input in 64 stands for a long payload, so that the 64-bit length form is made too.
    const std::size_t wanted = (static_cast<std::uint8_t>(bytes[0]) & 0x3F) == 0x3F ? 70000 : 0;
    while (payload.size() < wanted) {
        payload += payload;
    }
    const std::string frame = MaskedClientFrame(FrameKind::Text, payload, key);
    const ClientFrame decoded = DecodeClientFrame(frame, payload.size());
    FuzzCheck(decoded.status == FrameStatus::Complete && decoded.consumed == frame.size() &&
                  decoded.final && decoded.kind == static_cast<std::uint8_t>(FrameKind::Text) &&
                  decoded.payload == payload,
              "an encoded and masked frame decodes to its payload");
    if (!payload.empty()) {
        const ClientFrame smaller = DecodeClientFrame(frame, payload.size() - 1);
        FuzzCheck(smaller.status == FrameStatus::TooBig, "a frame over the limit is too big");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = AsText(data, size);
    const std::vector<ReadEvent> whole = ReadWhole(bytes);
    FuzzCheck(ReadInPieces(bytes) == whole, "pieces give the same events as the whole");
    FuzzCheck(ReadByteByByte(bytes) == whole, "single bytes give the same events as the whole");
    CheckRoundTrip(bytes);
    return 0;
}
