// Request heads: where they end, their request line, and the route they take.
#include "web/request_parser.h"

#include <algorithm>
#include <initializer_list>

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

static std::string_view TrimSpaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool HasWebSocketUpgrade(std::string_view head) {
    std::size_t start = FindStop(head, 0, "\n");
    while (start < head.size()) {
        start += 1; // past the line feed
        const std::size_t end = FindStop(head, start, "\r\n");
        const std::string_view line = head.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && line.substr(0, colon) == "Upgrade" &&
            TrimSpaces(line.substr(colon + 1)) == "websocket") {
            return true;
        }
        start = FindStop(head, end, "\n");
    }
    return false;
}

// The camera number of "/tof<n><ending>", where n is written as "%d" writes it; 0 for none.
static int CameraNumberOf(std::string_view path, std::string_view ending) {
    constexpr std::string_view Prefix = "/tof";
    if (!path.starts_with(Prefix) || !path.ends_with(ending)) {
        return 0;
    }
    const std::string_view digits =
        path.substr(Prefix.size(), path.size() - Prefix.size() - ending.size());
    if (digits.empty() || digits.size() > 6 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    int number = 0;
    for (const char c : digits) {
        number = number * 10 + (c - '0');
    }
    return number;
}

static bool IsCameraPicture(std::string_view path, std::initializer_list<std::string_view> endings,
                            int sensorCount) {
    for (const std::string_view ending : endings) {
        const int number = CameraNumberOf(path, ending);
        if (number >= 1 && number <= sensorCount) {
            return true;
        }
    }
    return false;
}

bool IsAnsweredPath(Route route, std::string_view path, int sensorCount) {
    switch (route) {
    case Route::Json:
        return path == "/json" || path == "/json/config";
    case Route::Config:
        return path == "/config";
    case Route::Picture:
        return path == "/tof_map.jpeg" ||
               IsCameraPicture(path, {"_ir.jpeg", "_z.jpeg"}, sensorCount);
    case Route::Stream:
        return path == "/tof_map.mjpeg" ||
               IsCameraPicture(path, {"_ir.mjpeg", "_x.mjpeg", "_y.mjpeg", "_z.mjpeg"},
                               sensorCount);
    default:
        return true;
    }
}

Route ChooseRoute(std::string_view head, std::string_view path) {
    if (HasWebSocketUpgrade(head)) {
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

bool IsProtectedPath(std::string_view path) {
    return path.starts_with("/config") || path.starts_with("/json/config") ||
           path.starts_with("/shutdown");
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
