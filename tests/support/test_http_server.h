// A small HTTP/1.0 server on a loopback port for tests: one body per path, the requests (head
// and body) kept. A target without a body of its own gets the fallback body, or 404.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class TestHttpServer {
  public:
    // bodiesByTarget: request target ("/data_store.txt") to body; other targets get 404. With
    // replies false the server reads requests and never answers them; Hold and Release gate the
    // answers for a while.
    // fixedPort 0: the system picks a free port.
    explicit TestHttpServer(std::map<std::string, std::string> bodiesByTarget, bool replies = true,
                            int fixedPort = 0, std::optional<std::string> fallbackBody = {})
        : bodies(std::move(bodiesByTarget)), fallback(std::move(fallbackBody)), held(!replies) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(fixedPort));
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 8), 0);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    ~TestHttpServer() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
        close(listener);
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int Port() const { return port; }
    // Requests are read and kept while held, and answered once released.
    void Hold() {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        changed.notify_all();
    }
    // Waits until count requests have arrived; false after the limit.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return targets.size() >= count; });
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    // The request targets received so far, in order.
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> lock(mutex);
        return targets;
    }
    // The request heads and bodies received so far, in order (bodies as long as their
    // Content-Length says).
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> lock(mutex);
        return heads;
    }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> lock(mutex);
        return requestBodies;
    }

  private:
    void Serve() {
        while (!stop) {
            pollfd entry{listener, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0) {
                Answer(client);
                close(client);
            }
        }
    }

    void Answer(int client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos && !stop) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, std::size_t(n));
        }
        const std::size_t headEnd = request.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            return;
        }
        const std::string head = request.substr(0, headEnd + 4);
        std::size_t length = 0;
        for (const char* key : {"Content-Length: ", "content-length: "}) {
            if (const std::size_t at = head.find(key); at != std::string::npos) {
                length = std::stoul(head.substr(at + std::strlen(key)));
            }
        }
        while (request.size() < headEnd + 4 + length && !stop) {
            pollfd entry{client, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, std::size_t(n));
        }
        const std::size_t start = request.find(' ') + 1;
        const std::string target = request.substr(start, request.find(' ', start) - start);
        {
            std::unique_lock<std::mutex> lock(mutex);
            targets.push_back(target);
            heads.push_back(head);
            requestBodies.push_back(request.substr(headEnd + 4, length));
            changed.notify_all();
            changed.wait(lock, [this] { return !held || stop; });
            if (stop) {
                return;
            }
        }
        auto found = bodies.find(target);
        const bool known = found != bodies.end() || fallback.has_value();
        const std::string body = found != bodies.end() ? found->second
                                 : fallback            ? *fallback
                                                       : "not found";
        const std::string reply =
            std::string(known ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n") +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += std::size_t(n);
        }
    }

    std::map<std::string, std::string> bodies;
    std::optional<std::string> fallback;
    bool held; // under mutex
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed; // a request, the release or the stop
    std::vector<std::string> targets;
    std::vector<std::string> heads;
    std::vector<std::string> requestBodies;
    std::thread thread;
};
