// The drill-activity fetch through libcurl: read the number, then ask the server to store 0.
#include "services/drill_fetch.h"

#include "config/live_update.h"
#include "services/curl_global.h"

#include <algorithm>
#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <limits>
#include <string>

// The body received so far, cut at DrillBodyLimit bytes.
struct DrillBody {
    std::string text;
};

// libcurl's write callback: keeps the start of the body and stops a body that is too long
// (returning less than it was given ends the transfer; what arrived is kept).
static std::size_t ReceiveBody(char* piece, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<DrillBody*>(user);
    const std::size_t length = size * count;
    const std::size_t room = DrillBodyLimit - body.text.size();
    body.text.append(piece, std::min(length, room));
    return length <= room ? length : 0;
}

// A host must not carry a path, query, user or white space: the two paths stay fixed.
static bool IsPlainHost(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' ||
            c == '\\') {
            return false;
        }
    }
    return true;
}

static std::int32_t ClampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t FetchDrillActivity(std::string_view host) {
    if (!IsPlainHost(host) || !InitialiseCurl()) {
        return 0;
    }
    CURL* handle = curl_easy_init();
    if (!handle) {
        return 0;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(DrillTotalTimeoutMs);
    const std::string base = "http://" + std::string(host);
    const std::string readUrl = base + "/data_store.txt";
    const std::string resetUrl = base + "/php_store.php?data=0";

    DrillBody body;
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, ReceiveBody);
    curl_easy_setopt(handle, CURLOPT_URL, readUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    // No signals: the time-outs must not rely on SIGALRM in a threaded process.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, DrillConnectTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, DrillTotalTimeoutMs);
    // The outcome of the transfer is not needed: whatever body arrived is read as the number.
    curl_easy_perform(handle);

    // The body is read as C's atoi would, up to a zero byte.
    const std::string_view text(body.text.c_str());
    const std::int32_t number = ClampToInt32(LeadingInteger(text));
    if (number > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left > 0) {
            body.text.clear();
            curl_easy_setopt(handle, CURLOPT_URL, resetUrl.c_str());
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
            curl_easy_perform(handle);
        }
    }
    curl_easy_cleanup(handle);
    return number;
}

static void RunDrillWorker(DrillWorker& worker) {
    std::unique_lock lock(worker.lock);
    while (true) {
        worker.changed.wait(lock, [&worker] { return worker.stop || worker.requested; });
        if (worker.stop) {
            return;
        }
        worker.requested = false;
        worker.fetching = true;
        const std::string host = worker.host;
        lock.unlock();
        const std::int32_t number = FetchDrillActivity(host);
        lock.lock();
        worker.fetching = false;
        worker.fetches += 1;
        if (number > 0) {
            worker.activities.push_back(number);
        }
    }
}

void StartDrillWorker(DrillWorker& worker) {
    worker.thread = std::thread(RunDrillWorker, std::ref(worker));
}

void StopDrillWorker(DrillWorker& worker) {
    {
        std::lock_guard lock(worker.lock);
        worker.stop = true;
    }
    worker.changed.notify_all();
    if (worker.thread.joinable()) {
        worker.thread.join();
    }
}

std::optional<std::int32_t> TakeDrillActivity(DrillWorker& worker, std::string_view host) {
    std::optional<std::int32_t> taken;
    bool asked = false;
    {
        std::lock_guard lock(worker.lock);
        if (!worker.activities.empty()) {
            taken = worker.activities.front();
            worker.activities.pop_front();
        }
        if (!worker.requested && !worker.fetching && !host.empty()) {
            worker.requested = true;
            worker.host.assign(host);
            asked = true;
        }
    }
    if (asked) {
        worker.changed.notify_one();
    }
    return taken;
}
