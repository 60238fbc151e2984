// Tests of the drill worker wait for its fetches to finish.
#pragma once

#include "services/drill_fetch.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

// Waits until the worker has finished count fetches; false after 20 seconds.
inline bool WaitForDrillFetches(DrillWorker& worker, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(worker.lock);
            if (worker.fetches >= count) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
