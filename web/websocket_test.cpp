// WebSocket handshake and frames against the RFC 6455 examples, fed whole and in pieces.
#include "web/web_test_support.h"
#include "web/websocket.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

// Checks both directions of the WebSocket code by comparing exact bytes. The handshake tests turn
// a request head into a 101 reply, or into no reply when the key line is unusable. The frame tests
// build outgoing frames and parse incoming ones, where the decoder reports a status along with
// kind, final flag, payload and bytes consumed. Most tests are tables whose row name goes into
// SCOPED_TRACE, so a failure says which row broke. The tests share no state and can run in any
// order.
TEST(WebSocketHandshake, Rfc6455Section1_3Example) {
    EXPECT_EQ(ComputeAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string head = "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: "
                             "websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                             "dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\n"
                             "Sec-WebSocket-Protocol: chat, superchat\r\nSec-WebSocket-Version: "
                             "13\r\n\r\n";
    const std::optional<std::string> reply = BuildHandshakeReply(head);
    // Must stop the test here, because dereferencing an empty optional below is undefined
    // behaviour.
    ASSERT_TRUE(reply.has_value());
    // The request offers chat and superchat, yet the reply names no subprotocol; the whole text is
    // compared, so any added header fails here.
    EXPECT_EQ(*reply, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                      "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(reply->size(), 129u);
}

TEST(WebSocketHandshake, KeyLines) {
    struct Row {
        const char* name;
        std::string head;
        bool usable;
    };
    // No Host, Connection or version line is present, so the outcome of the rows built on this
    // turns on the key line alone.
    const std::string start = "GET /json HTTP/1.1\r\nUpgrade: websocket\r\n";
    const Row rows[] = {
        {"standard", start + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", true},
        {"extra spaces", start + "Sec-WebSocket-Key:   dGhlIHNhbXBsZSBub25jZQ==  \r\n\r\n", true},
        {"bare line feeds",
         "GET /json\nUpgrade: websocket\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\n\n",
         true},
        {"no key line", start + "\r\n", false},
        {"no second word", start + "Sec-WebSocket-Key:\r\n\r\n", false},
        {"no space after the colon", start + "Sec-WebSocket-Key:dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         false},
        {"short key", start + "Sec-WebSocket-Key: abc\r\n\r\n", false},
        {"long key", start + "Sec-WebSocket-Key: " + std::string(5000, 'k') + "\r\n\r\n", false},
        {"header name in lower case", start + "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BuildHandshakeReply(row.head).has_value(), row.usable);
    }
}

TEST(WebSocketHandshake, KeysOfAnyLengthHash) {
    // Only 24-character keys are accepted on the wire, but the hash itself takes any length.
    struct Row {
        const char* name;
        std::size_t length;
    };
    // The accept value is the Base64 of a 20-byte SHA-1 digest, hence 28 characters for any key.
    // The hash input is the key plus the 36-character GUID of the RFC, so a key of 28 makes
    // exactly one 64-byte block and forces the padding into a second.
    const Row rows[] = {{"empty", 0}, {"short", 3}, {"block edge", 28}, {"long", 100000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ComputeAcceptValue(std::string(row.length, 'k')).size(), 28u);
    }
}

TEST(WebSocketFrames, TextFrameLengthHeaders) {
    struct Row {
        const char* name;
        std::size_t length;
        std::string header;
    };
    // The length field changes form at 126 and again at 65536. Up to 125 it sits in the second
    // byte; 126 becomes 7E followed by two bytes, 00 7E; 65536 becomes 7F followed by eight bytes,
    // high byte first. Headers containing a zero byte need the explicit size, since a plain
    // literal would end at the first zero.
    const Row rows[] = {
        {"empty", 0, std::string("\x81\x00", 2)},
        {"125", 125, "\x81\x7D"},
        {"126", 126, std::string("\x81\x7E\x00\x7E", 4)},
        {"65535", 65535, "\x81\x7E\xFF\xFF"},
        {"65536", 65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string payload(row.length, 'p');
        const std::string frame = EncodeTextFrame(payload);
        EXPECT_EQ(frame.size(), row.header.size() + row.length);
        EXPECT_EQ(frame.substr(0, row.header.size()), row.header);
        EXPECT_EQ(frame.substr(row.header.size()), payload);
    }
}

TEST(WebSocketFrames, Rfc6455Section5_7MaskedHello) {
    // The second byte, 85, is the mask bit plus length 5, and the next four bytes are the mask
    // key. Payload bytes are XORed with the key in rotation: 7f ^ 37 gives 48, 'H', and the fifth
    // byte uses 37 again, 58 ^ 37 = 6f, 'o'.
    const std::string frame("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
    const ClientFrame whole = DecodeClientFrame(frame, 1024);
    EXPECT_EQ(whole.status, FrameStatus::Complete);
    EXPECT_EQ(whole.kind, 0x1);
    EXPECT_TRUE(whole.final);
    EXPECT_EQ(whole.payload, "Hello");
    EXPECT_EQ(whole.consumed, frame.size());
    // Every proper prefix, from no bytes to 10 of the 11, has to ask for more input rather than
    // report an error.
    for (std::size_t n = 0; n < frame.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(DecodeClientFrame(std::string_view(frame).substr(0, n), 1024).status,
                  FrameStatus::Incomplete);
    }
}

TEST(WebSocketFrames, ClientFrames) {
    struct Row {
        const char* name;
        std::string bytes;
        FrameStatus status;
        // The low four bits of the first byte; its top bit gives the final flag, so 0x89 is kind 9
        // and final, while 0x09 is kind 9 and not final.
        std::uint8_t kind;
        bool final;
        std::string payload;
    };
    const std::string big(70000, 'b');
    // Refused frames still report kind and final flag but carry no payload. The 126-byte ping is
    // well under the 65536 limit, so it fails on the 125-byte cap for control frames. The huge
    // length row holds only a header, which shows that the size is judged before the payload
    // arrives: the answer is TooBig, not Incomplete.
    const Row rows[] = {
        {"empty text", MaskedFrame(0x81, ""), FrameStatus::Complete, 1, true, ""},
        {"126 bytes", MaskedFrame(0x81, std::string(126, 'x')), FrameStatus::Complete, 1, true,
         std::string(126, 'x')},
        {"first fragment", MaskedFrame(0x01, "Hel"), FrameStatus::Complete, 1, false, "Hel"},
        {"continuation", MaskedFrame(0x80, "lo"), FrameStatus::Complete, 0, true, "lo"},
        {"ping", MaskedFrame(0x89, "hi"), FrameStatus::Complete, 9, true, "hi"},
        {"close with code", MaskedFrame(0x88, std::string("\x03\xE8", 2)), FrameStatus::Complete, 8,
         true, std::string("\x03\xE8", 2)},
        {"binary", MaskedFrame(0x82, "\x01\x02"), FrameStatus::Complete, 2, true, "\x01\x02"},
        {"unmasked", std::string("\x81\x05Hello", 7), FrameStatus::ProtocolError, 1, true, ""},
        {"fragmented ping", MaskedFrame(0x09, "x"), FrameStatus::ProtocolError, 9, false, ""},
        {"long ping", MaskedFrame(0x89, std::string(126, 'x')), FrameStatus::ProtocolError, 9, true,
         ""},
        {"too big", MaskedFrame(0x81, big), FrameStatus::TooBig, 1, true, ""},
        {"huge declared length", std::string("\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10),
         FrameStatus::TooBig, 1, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ClientFrame frame = DecodeClientFrame(row.bytes, 65536);
        EXPECT_EQ(frame.status, row.status);
        EXPECT_EQ(frame.kind, row.kind);
        EXPECT_EQ(frame.final, row.final);
        EXPECT_EQ(frame.payload, row.payload);
        // The consumed count is pinned down only for complete frames; for refused ones this table
        // leaves it open.
        if (row.status == FrameStatus::Complete) {
            EXPECT_EQ(frame.consumed, row.bytes.size());
        }
    }
}

TEST(WebSocketFrames, TwoFramesInOneBufferDecodeOneAtATime) {
    const std::string first = MaskedFrame(0x81, "one");
    const std::string bytes = first + MaskedFrame(0x81, "two", 0x01020304);
    const ClientFrame a = DecodeClientFrame(bytes, 1024);
    // The second decode starts at a.consumed, so going on after a failed first decode would only
    // give misleading results.
    ASSERT_EQ(a.status, FrameStatus::Complete);
    EXPECT_EQ(a.payload, "one");
    // The count covers the first frame alone, not the whole buffer, which is what lets a caller
    // step to the next frame.
    EXPECT_EQ(a.consumed, first.size());
    const ClientFrame b = DecodeClientFrame(std::string_view(bytes).substr(a.consumed), 1024);
    ASSERT_EQ(b.status, FrameStatus::Complete);
    EXPECT_EQ(b.payload, "two");
}

TEST(WebSocketFrames, EncodedControlFrames) {
    struct Row {
        const char* name;
        FrameKind kind;
        std::string payload;
        std::string expected;
    };
    // Outgoing frames are unmasked, so the second byte is the bare length. The close payload is a
    // status code with its high byte first: 03 E9 is 1001. A close without a code is just the two
    // header bytes.
    const Row rows[] = {
        {"pong", FrameKind::Pong, "hi", "\x8A\x02hi"},
        {"close", FrameKind::Close, std::string("\x03\xE9", 2), std::string("\x88\x02\x03\xE9", 4)},
        {"empty close", FrameKind::Close, "", std::string("\x88\x00", 2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EncodeFrame(row.kind, row.payload), row.expected);
    }
}
