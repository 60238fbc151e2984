// Tests of the live camera protocol: addresses, message coding and the socket helpers.
#include "sensors/camera_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Checks the protocol code without a camera. Messages are encoded, decoded and compared, then
// shortened, extended or altered to see that the decoders refuse them. Whole messages cross a
// local socket pair with a reader on a second thread, and address parsing and a refused connection
// are tested on their own. Bytes gives the decoders a view into a string, which must outlive the
// call that uses it.
static std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(CameraProtocol, AddressParsing) {
    struct Row {
        const char* name;
        const char* text;
        bool valid;
        const char* host;
        int port;
    };
    // The rows come in pairs around each limit: ports 65535 and 65536, 1 and 0. In invalid rows
    // host and port are placeholders that are not compared.
    const Row rows[] = {
        {"host alone takes the default port", "192.168.0.105", true, "192.168.0.105", 8630},
        {"host and port", "192.168.0.105:9000", true, "192.168.0.105", 9000},
        {"name and port", "camera.local:1", true, "camera.local", 1},
        {"highest port", "localhost:65535", true, "localhost", 65535},
        {"bracketed IPv6 with port", "[::1]:7000", true, "::1", 7000},
        {"bracketed IPv6 alone", "[fe80::2]", true, "fe80::2", 8630},
        {"bare IPv6", "::1", true, "::1", 8630},
        {"empty", "", false, "", 0},
        {"empty port", "host:", false, "", 0},
        {"port 0", "host:0", false, "", 0},
        {"port too high", "host:65536", false, "", 0},
        {"port not a number", "host:abc", false, "", 0},
        {"port with junk", "host:80x", false, "", 0},
        {"no host", ":80", false, "", 0},
        {"junk after bracket", "[::1]x", false, "", 0},
        {"empty brackets", "[]:80", false, "", 0},
        {"unclosed bracket", "[::1:80", false, "", 0},
        {"space inside", "my camera", false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<CameraAddress> address = ParseCameraAddress(row.text);
        ASSERT_EQ(address.has_value(), row.valid);
        if (row.valid) {
            EXPECT_EQ(address->host, row.host);
            EXPECT_EQ(address->port, row.port);
        }
    }
}

TEST(CameraProtocol, CommandsRoundTrip) {
    struct Row {
        const char* name;
        CommandMessage command;
    };
    // The values cover what a wrong field type would spoil: a negative integer, fractional and
    // negative floats, and a request id with all 32 bits set.
    const Row rows[] = {
        {"frame rate", {7, CommandCode::SetFrameRate, 2, {}}},
        {"negative value", {8, CommandCode::SetIrGain, -3, {}}},
        {"far cutoff", {9, CommandCode::SetFarSignalCutoff, 0, {0.1f}}},
        {"attribute", {10, CommandCode::SetAttribute, 0, {1, -2, 2500, 60, 0.5f, -90}}},
        {"run", {0xFFFFFFFF, CommandCode::Run, 1, {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string encoded = EncodeCommand(row.command);
        ASSERT_EQ(encoded.size(), CommandSize);
        const std::optional<CommandMessage> decoded = DecodeCommand(Bytes(encoded));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->requestId, row.command.requestId);
        EXPECT_EQ(decoded->code, row.command.code);
        EXPECT_EQ(decoded->value, row.command.value);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(decoded->values[i], row.command.values[i]);
        }
        // Cuts the message at every length from 0 to 35; the decoder must refuse each one rather
        // than read past the end.
        for (std::size_t length = 0; length < encoded.size(); ++length) {
            EXPECT_FALSE(DecodeCommand(Bytes(encoded.substr(0, length))));
        }
    }
    std::string unknown = EncodeCommand({1, CommandCode::Stop, 0, {}});
    // Byte 4 is the low byte of the code on a little-endian host. It becomes 14, the first value
    // past Stop, and then 0 below, so both ends of the valid range are tested.
    unknown[4] = static_cast<char>(CommandCodeCount);
    EXPECT_FALSE(DecodeCommand(Bytes(unknown)));
    unknown[4] = 0;
    EXPECT_FALSE(DecodeCommand(Bytes(unknown)));
}

TEST(CameraProtocol, RepliesRoundTripAndPrefixesFail) {
    struct Row {
        const char* name;
        ReplyMessage reply;
    };
    const Row rows[] = {
        {"plain result", {4, 1, {}}},
        {"versions", {5, 0, {"FPGA 2.1", "OS 4.19", "FW 1.0.7"}}},
        {"negative result", {6, -2, {"", "x", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string encoded = EncodeReply(row.reply);
        const std::optional<ReplyMessage> decoded = DecodeReply(Bytes(encoded));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->requestId, row.reply.requestId);
        EXPECT_EQ(decoded->result, row.reply.result);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(decoded->texts[i], row.reply.texts[i]);
        }
        // Prefixes under 14 bytes fail on the minimum size; longer ones run out within a text or
        // its length field. The length is printed because a failure would not otherwise show which
        // cut was accepted.
        for (std::size_t length = 0; length < encoded.size(); ++length) {
            EXPECT_FALSE(DecodeReply(Bytes(encoded.substr(0, length)))) << length;
        }
        // One extra byte must fail too, as the texts have to end exactly where the payload does.
        EXPECT_FALSE(DecodeReply(Bytes(encoded + "!")));
    }
    // Version texts are cut to what the format can carry.
    const ReplyMessage longText{1, 0, {std::string(400, 'v'), "", ""}};
    // Decoding succeeds only if the written length matches the bytes that follow it: 255 for both
    // here, not 400.
    const std::optional<ReplyMessage> cut = DecodeReply(Bytes(EncodeReply(longText)));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->texts[0].size(), MaxVersionText);
}

TEST(CameraProtocol, Hello) {
    const std::string hello = EncodeHello();
    EXPECT_TRUE(DecodeHello(Bytes(hello)));
    std::string foreign = hello;
    foreign[0] = 'X';
    EXPECT_FALSE(DecodeHello(Bytes(foreign)));
    std::string later = hello;
    // Byte 8 is the low byte of the version, right after the 8 magic bytes, so this greeting
    // differs from a valid one in its version alone.
    later[8] = 2;
    EXPECT_FALSE(DecodeHello(Bytes(later)));
    EXPECT_FALSE(DecodeHello(Bytes(hello.substr(0, 11))));
}

TEST(CameraProtocol, MessagesCrossASocketWhole) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A payload larger than a socket buffer, in three parts, read on another thread.
    std::vector<std::uint8_t> big(3 * 1024 * 1024);
    // The pattern repeats only every 256 bytes, so lost, doubled or shifted bytes show up in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 31);
    }
    std::vector<std::uint8_t> received;
    MessageHead head;
    // The reader has to run at the same time: the socket cannot hold 3 MiB, so SendMessage would
    // block forever if reading began only after it returned.
    std::thread reader([&] {
        std::uint8_t bytes[MessageHeadSize];
        ASSERT_TRUE(ReceiveAll(pair[1], bytes, sizeof bytes));
        head = DecodeMessageHead(bytes);
        received.resize(head.length);
        ASSERT_TRUE(ReceiveAll(pair[1], received.data(), received.size()));
    });
    // The empty middle part checks that SendParts passes over it, and the split after 10 bytes
    // makes the message cross part boundaries of very different sizes.
    const std::span<const std::uint8_t> parts[3] = {
        {big.data(), 10}, {big.data() + 10, 0}, {big.data() + 10, big.size() - 10}};
    EXPECT_TRUE(SendMessage(pair[0], MessageType::Frame, parts));
    // head and received are written by the thread, so they may be read only after the join.
    reader.join();
    EXPECT_EQ(head.type, static_cast<std::uint32_t>(MessageType::Frame));
    EXPECT_EQ(head.length, big.size());
    EXPECT_EQ(received, big);
    ::close(pair[0]);
    std::uint8_t byte;
    // With the other end closed and nothing left to read, recv returns 0. The send after it must
    // return false, and the test process must survive without a SIGPIPE.
    EXPECT_FALSE(ReceiveAll(pair[1], &byte, 1));
    EXPECT_FALSE(SendAll(pair[1], "x", 1));
    ::close(pair[1]);
}

TEST(CameraProtocol, ConnectFailsFastWhenNobodyListens) {
    // The test relies on nothing listening on port 1 of the loopback address. With -1 as wakeFd,
    // only the socket itself or the time-out can end the wait.
    const int fd = ConnectWithTimeout({"127.0.0.1", 1}, 500, -1);
    EXPECT_LT(fd, 0);
}
