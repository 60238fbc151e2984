// Tests of the audience-measurement client against a small fake service on a loopback port.
#include "services/audience_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Spelled out here independently of the client's own constant, so a change to the bytes the client
// sends fails the tests. Its size also tells the fake service how much to read.
const Bytes ConfigurationMessage = {0xFE, 0xCA, 0x02, 0x20, 0x00, 0x00,
                                    0x04, 0x00, 0x03, 0x00, 0x00, 0x00};

// A record: header (marker, version, type, two bytes, payload length) and payload, with the
// ending value at payload offset 32 and gender, bracket and age at 34, 35 and 36.
Bytes Record(int version, int type, int length, int value, int gender, int bracket, int age,
             std::size_t payloadSize = 73) {
    // The length in the header and the real payload size are separate arguments, so a header can
    // state any length. The bytes 0x55 and 0x66 fill the two places the client does not examine. A
    // length of 73 is written as 0x49 0x00.
    Bytes bytes = {0xFE, 0xCA, std::uint8_t(version),       std::uint8_t(type),
                   0x55, 0x66, std::uint8_t(length & 0xFF), std::uint8_t(length >> 8)};
    // The filler contains neither marker byte, so a scan that runs through a skipped payload finds
    // no false start in it.
    Bytes payload(payloadSize, 0x11);
    if (payloadSize > 36) {
        // The value is stored low byte first: 300 becomes 0x2C 0x01, and 65535 becomes 0xFF 0xFF,
        // which must be read as a large value and not as a negative one.
        payload[32] = std::uint8_t(value & 0xFF);
        payload[33] = std::uint8_t(value >> 8);
        payload[34] = std::uint8_t(gender);
        payload[35] = std::uint8_t(bracket);
        payload[36] = std::uint8_t(age);
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// What follows the script decides how an exchange that no record ends comes to its end: Close
// makes the client's receive return 0, Silence makes its receive time-out expire, and Repeat
// leaves only the limit on the whole exchange.
enum class Then { Close, Silence, Repeat };

// Accepts one connection, reads the configuration message, sends the script, then closes, stays
// silent until the client closes, or sends the script again and again.
class FakeAudienceService {
  public:
    // The socket is listening before the constructor returns, so a client may connect at once; the
    // connection waits in the queue until the thread accepts it.
    FakeAudienceService(Bytes scriptBytes, Then thenWhat)
        : script(std::move(scriptBytes)), then(thenWhat) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port is left at 0, so the system picks a free one and getsockname reads it back.
        // Several services can then run side by side.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, because Serve uses the listener, the script and the ending chosen above.
        thread = std::thread([this] { Serve(); });
    }
    ~FakeAudienceService() {
        // The thread polls the listener, so it is stopped and joined before the socket is closed.
        // Destroying a std::thread that is still joinable would end the process.
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        close(listener);
    }
    // Copying is ruled out because the thread holds this object's address and the destructor
    // closes the listener.
    FakeAudienceService(const FakeAudienceService&) = delete;
    FakeAudienceService& operator=(const FakeAudienceService&) = delete;

    std::uint16_t Port() const { return port; }
    // What the client sent, once the exchange is over.
    Bytes Received() {
        // Call this after the client has returned: if stop is set before the connection is
        // accepted, Serve leaves with nothing received. The join also makes it correct to read the
        // vector without a lock, and the destructor then finds no thread left to join.
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        return received;
    }

  private:
    // Also true when the other end has closed, since a read would then return at once with 0.
    bool Readable(int fd, int timeoutMs) {
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, timeoutMs) > 0;
    }

    void Serve() {
        // Bounds the thread's life, so a client that never connects or never closes cannot hang
        // the test run.
        const auto limit = Clock::now() + std::chrono::seconds(10);
        // Waiting in slices of 20 ms lets the thread notice stop soon after it is set.
        while (!stop && Clock::now() < limit && !Readable(listener, 20)) {
        }
        if (stop || Clock::now() >= limit) {
            return;
        }
        const int client = accept(listener, nullptr, nullptr);
        std::uint8_t buffer[64];
        while (received.size() < ConfigurationMessage.size() && Readable(client, 2000)) {
            // Asks only for what is still lacking of the 12 bytes, as the message may arrive in
            // parts; anything sent beyond it would not be collected.
            const ssize_t n = recv(client, buffer, 12 - received.size(), 0);
            if (n <= 0) {
                break;
            }
            received.insert(received.end(), buffer, buffer + n);
        }
        // The script goes out at least once whatever the ending; an empty script sends no bytes.
        do {
            // The client may have closed already, above all when repeating, and the signal for
            // that would end the whole test program.
            send(client, script.data(), script.size(), MSG_NOSIGNAL);
            if (then == Then::Repeat) {
                // The gap is far shorter than the client's receive time-out, so a repeating
                // service never seems quiet.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } while (then == Then::Repeat && !stop && Clock::now() < limit);
        // The client sends nothing after its configuration message, so a readable socket can here
        // only mean that it has closed. Closing first would end the exchange early and spoil the
        // cases that measure the time-out.
        if (then == Then::Silence) {
            // Until the client closes its end.
            while (Clock::now() < limit && Readable(client, 20) == false) {
            }
        }
        close(client);
    }

    Bytes script;
    Then then;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    Bytes received;
    std::thread thread;
};

// The members are int because a std::uint8_t would be printed as a character. Mind the order:
// gender, age, bracket here, but gender, bracket, age in the arguments of Record.
struct Values {
    int gender;
    int age;
    int bracket;
    bool operator==(const Values&) const = default;
};

// Used by the test library to print values that differ; it must stay in the namespace of Values to
// be found.
std::ostream& operator<<(std::ostream& out, const Values& v) {
    return out << "gender " << v.gender << " age " << v.age << " bracket " << v.bracket;
}

} // namespace

TEST(ReadAudience, RecordsFromTheService) {
    // Its value of 10 is below the limit of 300, so this record ends the exchange. Placed after a
    // record that is to be skipped, it also proves that the client found its way to the next
    // marker.
    const Bytes valid = Record(2, 0x41, 73, 10, 1, 3, 35);
    struct Case {
        const char* name;
        Bytes script;
        Then then;
        Values expected;
        const char* console;  // standard output, exactly
        bool waitsForSilence; // ends only after one receive time-out
    };
    // Records that must be ignored carry 5, 5, 5, so accepting one would show in the result. The
    // rows with 300 and 299 sit on either side of the ending limit: both store 2, 40, 4, but only
    // the first goes on waiting for more.
    const std::vector<Case> cases = {
        {"valid record", valid, Then::Silence, {1, 35, 3}, "", false},
        {"value 300 then silence",
         Record(2, 0x41, 73, 300, 2, 4, 40),
         Then::Silence,
         {2, 40, 4},
         "",
         true},
        {"value 299 ends",
         Record(2, 0x41, 73, 299, 2, 4, 40),
         Then::Silence,
         {2, 40, 4},
         "",
         false},
        {"version 3 skipped",
         Join({Record(3, 0x41, 73, 10, 5, 5, 5), valid}),
         Then::Silence,
         {1, 35, 3},
         "Wrong protocol version (got 3, expected 2).\n\n",
         false},
        {"silent service", {}, Then::Silence, {0, 0, 0}, "", true},
        {"bytes before the marker",
         Join({{0x00, 0x11, 0xCA, 0xFE, 0x00, 0xCA, 0xFE}, valid}),
         Then::Silence,
         {1, 35, 3},
         "",
         false},
        {"other type skipped silently",
         Join({Record(2, 0x42, 73, 10, 5, 5, 5), valid}),
         Then::Silence,
         {1, 35, 3},
         "",
         false},
        {"wrong payload size skipped",
         Join({Record(2, 0x41, 72, 10, 5, 5, 5, 72), valid}),
         Then::Silence,
         {1, 35, 3},
         "Wrong payload size! (received 72, expected 73)\n\n",
         false},
        {"later record replaces",
         Join({Record(2, 0x41, 73, 500, 2, 4, 40), valid}),
         Then::Silence,
         {1, 35, 3},
         "",
         false},
        {"values kept when nothing better follows",
         Join({Record(2, 0x41, 73, 65535, 2, 4, 40), Record(3, 0x41, 73, 10, 5, 5, 5)}),
         Then::Silence,
         {2, 40, 4},
         "Wrong protocol version (got 3, expected 2).\n\n",
         true},
        {"marker across the end of a record does not count",
         [] {
             Bytes first = Record(2, 0x41, 73, 300, 2, 4, 40);
             // The client consumes this byte as the last of the payload, and its next scan starts
             // afresh, so the 0xCA that follows has no partner. A scan that remembered the byte
             // would accept the second record and give 5, 5, 5.
             first.back() = 0xFE;
             Bytes second = Record(2, 0x41, 73, 10, 5, 5, 5);
             second.erase(second.begin()); // its 0xCA follows the 0xFE that ends the first
             return Join({first, second});
         }(),
         Then::Silence,
         {2, 40, 4},
         "",
         true},
        {"service closes", {}, Then::Close, {0, 0, 0}, "", false},
        {"short header ends the exchange",
         {0xFE, 0xCA, 0x02, 0x41},
         Then::Close,
         {0, 0, 0},
         "",
         false},
        {"short payload ends the exchange",
         Bytes(valid.begin(), valid.begin() + 40),
         Then::Close,
         {0, 0, 0},
         "",
         false},
        {"short header then silence", {0xFE, 0xCA, 0x02}, Then::Silence, {0, 0, 0}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own service and port, and the destructor stops it before the next
        // case begins.
        FakeAudienceService service(c.script, c.then);
        AudienceService where;
        where.port = service.Port();
        std::uint8_t gender = 0;
        std::uint8_t age = 0;
        std::uint8_t bracket = 0;
        // Only the client's call is captured, so the text compared below is what the client itself
        // printed.
        testing::internal::CaptureStdout();
        const auto start = Clock::now();
        ReadAudienceFrom(where, gender, age, bracket);
        const auto elapsed = Clock::now() - start;
        const std::string console = testing::internal::GetCapturedStdout();
        // The extra parentheses are needed because the macro would otherwise split its arguments
        // at the commas inside the braces.
        EXPECT_EQ((Values{gender, age, bracket}), c.expected);
        EXPECT_EQ(console, c.console);
        // Holds for every row, even those without a usable record: the client sends its message
        // before it reads.
        EXPECT_EQ(service.Received(), ConfigurationMessage);
        if (c.waitsForSilence) {
            // The receive time-out is 1000 ms; the lower figure leaves some room for rounding and
            // timers.
            EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        }
        // Well below the default exchange limit of 5000 ms, so a pass shows that a record, a close
        // or a single time-out ended the call, and not the overall limit.
        EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    }
}

TEST(ReadAudience, NoServiceGivesZerosAndTheProcessGoesOn) {
    // A socket bound to a port but not listening: every connection attempt is refused.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    AudienceService where;
    where.port = ntohs(address.sin_port);
    std::uint8_t gender = 0;
    std::uint8_t age = 0;
    std::uint8_t bracket = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ReadAudienceFrom(where, gender, age, bracket);
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string console = testing::internal::GetCapturedStdout();
    close(holder);

    std::string retries;
    // Ten lines, one for each of the client's connection attempts; this count must change together
    // with ConnectAttempts.
    for (int i = 0; i < 10; ++i) {
        retries += "Connection failed... retrying...\n";
    }
    // The two streams are checked apart: each retry is reported on standard output, the final
    // failure once on standard error.
    EXPECT_EQ(console, retries);
    EXPECT_EQ(errors, "Unable to connect to socket\n");
    EXPECT_EQ((Values{gender, age, bracket}), (Values{0, 0, 0}));

    // The answer then carries zeros.
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The structure still holds the first socket's port, so it is set back to 0 to have the system
    // choose again.
    address.sin_port = 0;
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);
    where.port = ntohs(address.sin_port);
    // Captured only to keep the expected messages out of the test output; the texts are dropped
    // below.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string body = AnswerAudienceFrom(where);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    close(refusing);
    EXPECT_EQ(body, "{\"gender\": 0, \"age\": 0, \"bracket\": 0 }");
}

TEST(AnswerAudience, BodyText) {
    struct Row {
        const char* name;
        Values values;
        std::string body;
    };
    // The row with 255 would show negative numbers if the bytes were treated as signed on their
    // way into the text.
    const Row rows[] = {
        {"zeros", {0, 0, 0}, "{\"gender\": 0, \"age\": 0, \"bracket\": 0 }"},
        {"figures", {1, 35, 3}, "{\"gender\": 1, \"age\": 35, \"bracket\": 3 }"},
        {"largest", {255, 255, 255}, "{\"gender\": 255, \"age\": 255, \"bracket\": 255 }"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BuildAudienceBody(static_cast<std::uint8_t>(row.values.gender),
                                    static_cast<std::uint8_t>(row.values.age),
                                    static_cast<std::uint8_t>(row.values.bracket)),
                  row.body);
    }
}

TEST(ReadAudience, AServiceThatNeverEndsTheExchangeIsCutOff) {
    // A value of 1000 never ends the exchange and the records keep coming, so neither a record nor
    // the receive time-out can stop the client, only the limit of 300 ms set below.
    FakeAudienceService service(Record(2, 0x41, 73, 1000, 2, 4, 40), Then::Repeat);
    AudienceService where;
    where.port = service.Port();
    where.exchangeLimitMs = 300;
    std::uint8_t gender = 0;
    std::uint8_t age = 0;
    std::uint8_t bracket = 0;
    const auto start = Clock::now();
    ReadAudienceFrom(where, gender, age, bracket);
    const auto elapsed = Clock::now() - start;
    // Being cut off is not a failure: the figures of the records read before the limit are kept.
    EXPECT_EQ((Values{gender, age, bracket}), (Values{2, 40, 4}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(250)); // waits are cut to whole milliseconds
    // Far below the default limit of 5000 ms, which shows that the limit given by the caller is
    // the one applied.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(ReadAudience, DefaultServiceIsTheLocalPort1974) {
    const AudienceService service;
    EXPECT_EQ(service.address, "127.0.0.1");
    EXPECT_EQ(service.port, 1974);
    EXPECT_EQ(service.receiveTimeoutMs, 1000);
    // The shape the web server's "/quividi.json" route takes.
    std::string (*route)() = AnswerAudience;
    // The real check is that the assignment above compiles. The function is not called, so the
    // test does not depend on what listens on port 1974.
    EXPECT_NE(route, nullptr);
}

TEST(ReadAudience, SeveralCallsAtOnce) {
    // The web server may run several exchanges on their own threads at the same time.
    const Bytes valid = Record(2, 0x41, 73, 10, 1, 3, 35);
    FakeAudienceService first(valid, Then::Silence);
    // The second service gives different figures, so state shared between the two calls would show
    // up as mixed or swapped results.
    FakeAudienceService second(Record(2, 0x41, 73, 10, 2, 4, 40), Then::Silence);
    // Each thread writes only its own element, and the elements are read after both joins, so no
    // lock is needed.
    Values results[2] = {};
    std::thread threads[2];
    const std::uint16_t ports[2] = {first.Port(), second.Port()};
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it; the two arrays can
        // be captured by reference because they outlive the joined threads.
        threads[i] = std::thread([&results, &ports, i] {
            AudienceService where;
            where.port = ports[i];
            std::uint8_t gender = 0, age = 0, bracket = 0;
            ReadAudienceFrom(where, gender, age, bracket);
            results[i] = {gender, age, bracket};
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results[0], (Values{1, 35, 3}));
    EXPECT_EQ(results[1], (Values{2, 40, 4}));
}
