// The drill-activity number held by a remote HTTP server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// Longest body read; the rest is cut.
inline constexpr std::size_t DrillBodyLimit = 1023;
// Time limits of one fetch, in milliseconds: connecting, and both requests together.
inline constexpr long DrillConnectTimeoutMs = 2000;
inline constexpr long DrillTotalTimeoutMs = 5000;

// Reads the number at the start of the body of http://host/data_store.txt (0 when nothing
// arrived) and, when it is above 0, requests http://host/php_store.php?data=0 so that the
// activity is reported once. host may carry a port ("10.0.0.5:8080"); an empty host, or one
// that would change the paths, gives 0 without any request.
std::int32_t FetchDrillActivity(std::string_view host);

// The fetch off the main thread: a "[drill]" status query asks for a fetch and takes what an
// earlier one found, so a slow or silent drill host never holds the main cycle. Every activity
// fetched (a number above 0) is kept until a query takes it, oldest first, so none is lost.
struct DrillWorker {
    std::mutex lock;                 // guards the fields below; never held across a fetch
    std::condition_variable changed; // a request or the stop, for the worker
    std::thread thread;              // the worker; started by StartDrillWorker
    bool stop = false;
    bool requested = false;              // a fetch is asked for and not yet begun
    bool fetching = false;               // the worker is inside a fetch
    std::string host;                    // a copy of DrillHost for the asked fetch
    std::deque<std::int32_t> activities; // fetched, not taken yet, oldest first
    std::uint64_t fetches = 0;           // fetches finished, for tests
};

void StartDrillWorker(DrillWorker& worker);
// Ends the worker; a fetch under way is waited for (bounded by DrillTotalTimeoutMs).
void StopDrillWorker(DrillWorker& worker);
// Main thread: asks for a fetch from host unless one is asked for or under way, and returns the
// oldest activity fetched and not taken yet; none when there is none.
std::optional<std::int32_t> TakeDrillActivity(DrillWorker& worker, std::string_view host);
