// The monitoring answers: "/metrics" in the Prometheus text format 0.0.4 and "/healthz".
#pragma once

#include "records/application.h"
#include "web/deferred_replies.h"

#include <chrono>
#include <string>
#include <string_view>

inline constexpr std::string_view MetricsContentType = "text/plain; version=0.0.4";
// An enabled camera counts as healthy while its last frame is at most this old.
inline constexpr std::chrono::seconds HealthFrameWindow{5};

// Escapes a label value: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);

// Every metric of the service at this moment; clients and bytes sent are read from the
// application's client table when it has one.
std::string BuildMetricsText(Application& app);

struct HealthReport {
    bool healthy = true;
    std::string json;
};
// The camera states: healthy when every enabled camera read a frame within HealthFrameWindow
// before now (a replay camera also while replay is paused), and with no enabled camera at all.
HealthReport BuildHealthReport(const SensorArray& sensors, bool pauseEmulation,
                               std::chrono::steady_clock::time_point now);

// The answers to "/metrics" and "/healthz", which change with every call (no caching).
WebReply AnswerMetrics(Application& app);
WebReply AnswerHealth(const Application& app);
