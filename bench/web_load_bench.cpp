// Main-thread cost of serving one picture to MJPEG streams: SendMjpegFrame (from the picture
// file) and SendMjpegBytes (from memory) with 0, 1, 15 and 60 reading clients plus one that
// never reads, against reading the picture file alone, measured in the same run. CPU time is
// the figure to compare: the machine's other work stretches the wall-clock times.
#include "web/deferred_replies.h"
#include "web/http_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

static constexpr std::size_t PictureBytes = 50000; // a 320x240 picture at quality 80

static std::string PictureFile() {
    static const std::string name = [] {
        std::string file =
            (std::filesystem::temp_directory_path() / "dw_web_load_bench.jpg").string();
        std::string bytes(PictureBytes, '\0');
        std::mt19937 random(42);
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        std::ofstream(file, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }();
    return name;
}

static int ConnectStream(int port, bool stalled) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (stalled) {
        const int small = 4096;
        setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("ERROR: connect");
    }
    const char request[] = "GET /tof1_ir.mjpeg HTTP/1.0\r\n\r\n";
    send(client, request, sizeof request - 1, MSG_NOSIGNAL);
    return client;
}

// Readers that drain every stream as a browser would, on one thread.
struct StreamReaders {
    std::vector<int> sockets;
    std::atomic<bool> done{false};
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            std::vector<pollfd> watches;
            for (const int socket : sockets) {
                watches.push_back(pollfd{socket, POLLIN, 0});
            }
            std::vector<char> buffer(1 << 16);
            while (!done.load()) {
                poll(watches.data(), watches.size(), 20);
                for (pollfd& watch : watches) {
                    if ((watch.revents & POLLIN) != 0) {
                        recv(watch.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    }
                }
            }
        });
    }
    ~StreamReaders() {
        done.store(true);
        if (thread.joinable()) {
            thread.join();
        }
        for (const int socket : sockets) {
            close(socket);
        }
    }
};

static int CountStreams(ClientTable& table) {
    int count = 0;
    for (ClientSlot& slot : table.slots) {
        std::lock_guard guard(slot.lock);
        count += slot.socket != NoSocket && slot.state == SlotState::MjpegStream;
    }
    return count;
}

// Serves one picture per iteration to readers stream clients (and one stalled client), from
// the picture file or from memory.
static void ServeStreams(benchmark::State& state, bool fromFile) {
    const int readers = static_cast<int>(state.range(0));
    const bool withStalled = state.range(1) != 0;
    auto table = std::make_unique<ClientTable>();
    table->routes.rules = {{PathMatch::Suffix, ".mjpeg", Route::Stream}};
    table->stallTimeoutMs = 600000; // the stalled client stays for the whole measurement
    StartServerThread(*table, 0, ".");
    const int port = ServerPort(*table);
    StreamReaders drain;
    for (int i = 0; i < readers; ++i) {
        drain.sockets.push_back(ConnectStream(port, false));
    }
    const int stalled = withStalled ? ConnectStream(port, true) : -1;
    while (CountStreams(*table) < readers + (withStalled ? 1 : 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drain.Start();
    const std::string file = PictureFile();
    std::ifstream stream(file, std::ios::binary);
    const std::string picture((std::istreambuf_iterator<char>(stream)),
                              std::istreambuf_iterator<char>());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(picture.data()),
                                              picture.size());
    for (auto _ : state) {
        if (fromFile) {
            SendMjpegFrame(*table, "/tof1_ir.mjpeg", file);
        } else {
            SendMjpegBytes(*table, "/tof1_ir.mjpeg", bytes);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PictureBytes) *
                            std::max(1, readers));
    StopServerThread(*table);
    if (stalled >= 0) {
        close(stalled);
    }
}
// NOLINTNEXTLINE(readability-identifier-naming): Google Benchmark's BM_ names
static void BM_SendMjpegFrame(benchmark::State& state) { ServeStreams(state, true); }
// NOLINTNEXTLINE(readability-identifier-naming): Google Benchmark's BM_ names
static void BM_SendMjpegBytes(benchmark::State& state) { ServeStreams(state, false); }

static void StreamArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"readers", "stalled"})
        ->Args({0, 0})
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({15, 1})
        ->Args({60, 1});
}
BENCHMARK(BM_SendMjpegFrame)->Apply(StreamArguments);
BENCHMARK(BM_SendMjpegBytes)->Apply(StreamArguments);

// The peer: reading the picture file once with stdio, which SendMjpegFrame does before
// anything is sent.
// NOLINTNEXTLINE(readability-identifier-naming): Google Benchmark's BM_ names
static void BM_ReadPictureFile(benchmark::State& state) {
    const std::string file = PictureFile();
    std::string bytes(PictureBytes, '\0');
    for (auto _ : state) {
        std::FILE* stream = std::fopen(file.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), stream));
        std::fclose(stream);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(PictureBytes));
}
BENCHMARK(BM_ReadPictureFile);

BENCHMARK_MAIN();
