// libcurl's process-wide initialisation.
#include "services/curl_global.h"

#include <curl/curl.h>
#include <mutex>

// Runs curl_global_init under call_once and keeps its result, so a failure is never retried.
bool InitialiseCurl() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ready;
}
