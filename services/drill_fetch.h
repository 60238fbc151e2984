// The drill-activity number held by a remote HTTP server.
#pragma once

#include <cstdint>
#include <string_view>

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
