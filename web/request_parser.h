// Request heads: where they end, their request line, and the route they take.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Views into the caller's head text.
struct RequestLine {
    std::string_view method;
    std::string_view path;  // without the query
    std::string_view query; // after "?", empty without one
};

enum class Route {
    WebSocket,
    PublicFile,
    Picture,
    Stream,
    Shutdown,
    Audience,
    Store,
    Json,
    Config,
    Monitor, // "/metrics" and "/healthz"
    Forbidden,
};

// Length of the head with its blank line ("\r\n\r\n", or "\n\n" from lenient clients);
// none while the blank line has not arrived.
std::optional<std::size_t> FindHeadEnd(std::string_view bytes);
// method up to CR, LF or space; one space; path up to CR, LF, space or "?"; query after "?"
// up to CR, LF or space. Nothing is decoded.
RequestLine ParseRequestLine(std::string_view head);
// The routing table, first match wins.
Route ChooseRoute(std::string_view head, std::string_view path);
// "/public/" paths that must not reach the file system: a dot right after "/public/", a ".."
// segment anywhere, or a NUL.
bool IsRefusedPublicPath(std::string_view path);
// "/store/" paths that name no file: nothing after "/store/", 200 characters or more, "..", NUL.
bool IsRefusedStorePath(std::string_view path);
