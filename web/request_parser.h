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
// Whether a header line after the request line is named Upgrade and holds the value websocket
// (both as written, case-sensitive); the same text inside another header never counts.
bool HasWebSocketUpgrade(std::string_view head);
// Whether the main thread ever answers a request parked on this route and path, with
// sensorCount cameras: "/json", "/json/config", "/config", and the pictures and streams the
// frame pipeline paints ("/tof%d_ir.jpeg", "/tof%d_z.jpeg", "/tof%d_ir.mjpeg", "/tof%d_x.mjpeg",
// "/tof%d_y.mjpeg", "/tof%d_z.mjpeg" for cameras 1 to sensorCount, "/tof_map.jpeg" and
// "/tof_map.mjpeg"). Other routes are answered at once and always count as answered.
bool IsAnsweredPath(Route route, std::string_view path, int sensorCount);
// Paths whose every request and message needs the access token when one is set: those that
// read or change the configuration or end connections.
bool IsProtectedPath(std::string_view path);
// "/public/" paths that must not reach the file system: a dot right after "/public/", a ".."
// segment anywhere, or a NUL.
bool IsRefusedPublicPath(std::string_view path);
// "/store/" paths that name no file: nothing after "/store/", 200 characters or more, "..", NUL.
bool IsRefusedStorePath(std::string_view path);
