// Request heads: where they end, their request line, and the route they take.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Views into the caller's head text.
struct RequestLine {
    std::string_view method;
    std::string_view path;  // without the query
    std::string_view query; // after "?", empty without one
};

// How the server handles a request. Which paths take which route is the program's route table.
enum class Route {
    WebSocket,  // a request with the WebSocket upgrade, on any path
    PublicFile, // a file under the web root, sent on a thread of its own
    Picture,    // parked until the main thread serves the path's next JPEG
    Stream,     // an MJPEG stream of the path's pictures
    Shutdown,   // ends the connections on the path after the rule's text
    Reader,     // the table's reader makes the body, on a thread of its own
    Store,      // reads or writes a file of the web root's store folder
    Json,       // parked for the main thread's answer, sent as JSON
    Config,     // parked for the main thread's answer, sent as text
    Monitor,    // parked for the main thread's monitoring answer
    Forbidden,
};

// The web root's own folders: files served as they are, and files clients store.
inline constexpr std::string_view PublicPrefix = "/public/";
inline constexpr std::string_view StorePrefix = "/store/";

enum class PathMatch {
    Exact,
    Prefix,
    Suffix, // the path ends with the text and is longer than it
};

struct RouteRule {
    PathMatch match;
    std::string_view text;
    Route route;
};

// The program's routes, handed to the server before it starts. A request with the WebSocket
// upgrade is a WebSocket on any path; otherwise the first rule its path matches gives its route,
// and a path no rule matches is Forbidden.
struct RouteTable {
    std::vector<RouteRule> rules;
    // The paths the main thread answers, for the routes that are parked or streamed: a path of
    // such a route that is not listed is refused at once. "%d" stands for a camera number, 1 to
    // the number of cameras, written as "%d" writes it. Routes without an entry are all answered.
    std::vector<std::pair<Route, std::string_view>> answered;
    // Paths whose every request and message needs the access token when one is set: those
    // starting with one of these.
    std::vector<std::string_view> protectedPrefixes;
};

// The route a path takes, and what follows the matching rule's text for a prefix rule (the
// path a Shutdown ends).
struct RouteChoice {
    Route route = Route::Forbidden;
    std::string_view rest;
};

// Length of the head with its blank line ("\r\n\r\n", or "\n\n" from lenient clients);
// none while the blank line has not arrived.
std::optional<std::size_t> FindHeadEnd(std::string_view bytes);
// method up to CR, LF or space; one space; path up to CR, LF, space or "?"; query after "?"
// up to CR, LF or space. Nothing is decoded.
RequestLine ParseRequestLine(std::string_view head);
// The route of a request with this head and path.
RouteChoice ChooseRoute(const RouteTable& routes, std::string_view head, std::string_view path);
// Whether a header line after the request line is named Upgrade and holds the value websocket
// (both as written, case-sensitive); the same text inside another header never counts.
bool HasWebSocketUpgrade(std::string_view head);
// Whether the main thread ever answers a request on this route and path, with sensorCount
// cameras (the table's answered paths). Other routes are answered at once and always count as
// answered.
bool IsAnsweredPath(const RouteTable& routes, Route route, std::string_view path, int sensorCount);
// Whether the path needs the access token when one is set.
bool IsProtectedPath(const RouteTable& routes, std::string_view path);
// "/public/" paths that must not reach the file system: a dot right after "/public/", a ".."
// segment anywhere, or a NUL.
bool IsRefusedPublicPath(std::string_view path);
// "/store/" paths that name no file: nothing after "/store/", 200 characters or more, "..", NUL.
bool IsRefusedStorePath(std::string_view path);
