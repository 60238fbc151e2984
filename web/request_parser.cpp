// Request heads: where they end, their request line, and the route they take.
#include "web/request_parser.h"

#include <algorithm>

static constexpr std::string_view PublicPrefix = "/public/";
static constexpr std::string_view StorePrefix = "/store/";
static constexpr std::size_t MaxStorePathLength = 200;

std::optional<std::size_t> FindHeadEnd(std::string_view bytes) {
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::nullopt;
    }
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
        return crlf + 4;
    }
    return lf + 2;
}

// Index of the first of stops at or after start, or the end of the text.
static std::size_t FindStop(std::string_view text, std::size_t start, std::string_view stops) {
    const std::size_t stop = text.find_first_of(stops, start);
    return stop == std::string_view::npos ? text.size() : stop;
}

RequestLine ParseRequestLine(std::string_view head) {
    RequestLine line;
    const std::size_t methodEnd = FindStop(head, 0, "\r\n ");
    line.method = head.substr(0, methodEnd);
    std::size_t pos = methodEnd;
    if (pos < head.size() && head[pos] == ' ') {
        pos += 1;
    }
    const std::size_t pathEnd = FindStop(head, pos, "\r\n ?");
    line.path = head.substr(pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < head.size() && head[pos] == '?') {
        pos += 1;
        const std::size_t queryEnd = FindStop(head, pos, "\r\n ");
        line.query = head.substr(pos, queryEnd - pos);
    }
    return line;
}

static bool EndsWithAfter(std::string_view path, std::string_view ending) {
    return path.size() > ending.size() && path.ends_with(ending);
}

Route ChooseRoute(std::string_view head, std::string_view path) {
    if (head.find("Upgrade: websocket") != std::string_view::npos) {
        return Route::WebSocket;
    }
    if (path.starts_with(PublicPrefix)) {
        return Route::PublicFile;
    }
    if (EndsWithAfter(path, ".jpeg")) {
        return Route::Picture;
    }
    if (EndsWithAfter(path, ".mjpeg")) {
        return Route::Stream;
    }
    if (path.starts_with("/shutdown")) {
        return Route::Shutdown;
    }
    if (path.starts_with("/quividi.json")) {
        return Route::Audience;
    }
    if (path.starts_with(StorePrefix)) {
        return Route::Store;
    }
    if (path.starts_with("/json")) {
        return Route::Json;
    }
    if (path.starts_with("/config")) {
        return Route::Config;
    }
    if (path == "/metrics" || path == "/healthz") {
        return Route::Monitor;
    }
    return Route::Forbidden;
}

static bool HasDotDotSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = FindStop(path, start, "/");
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool IsRefusedPublicPath(std::string_view path) {
    const std::string_view rest = path.substr(std::min(path.size(), PublicPrefix.size()));
    return (!rest.empty() && rest.front() == '.') || HasDotDotSegment(path) ||
           path.find('\0') != std::string_view::npos;
}

bool IsRefusedStorePath(std::string_view path) {
    return path.size() <= StorePrefix.size() || path.size() >= MaxStorePathLength ||
           path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos;
}
