// Fuzz target: request heads as the server reads them, their request line, route, path checks
// and WebSocket handshake.
//
// Properties checked besides the sanitizers:
// - the end of the head is found at the same place whether the bytes come whole or one by one;
// - method, path and query are pieces of the head without the characters that end them;
// - a "/public/" or "/store/" path that is not refused names a file inside its folder;
// - a handshake reply has the fixed length of its fixed text and a 28-character accept value.
#include "app/service_routes.h"
#include "fuzz/fuzz_support.h"
#include "web/request_parser.h"
#include "web/websocket.h"

#include <cstring>
#include <filesystem>

static constexpr std::string_view Root = "/srv/www";
static constexpr std::size_t HandshakeReplyLength = 129;

// Where the bytes' head ends when they arrive one at a time: the first prefix that holds it.
static std::optional<std::size_t> FindHeadEndByteByByte(std::string_view bytes) {
    for (std::size_t length = 1; length <= bytes.size(); ++length) {
        if (std::optional<std::size_t> end = FindHeadEnd(bytes.substr(0, length))) {
            return end;
        }
    }
    return std::nullopt;
}

static bool IsPieceOf(std::string_view piece, std::string_view whole) {
    return piece.empty() || (piece.data() >= whole.data() &&
                             piece.data() + piece.size() <= whole.data() + whole.size());
}

// The file a path names, with "." and ".." segments resolved as the file system would.
static std::string ResolvedUnderRoot(std::string_view path) {
    std::filesystem::path joined(std::string(Root) + std::string(path));
    return joined.lexically_normal().string();
}

static bool StaysIn(std::string_view path, std::string_view folder) {
    const std::string resolved = ResolvedUnderRoot(path);
    const std::string inside = std::string(Root) + std::string(folder);
    // The folder itself may be named ("/store/."): opening it as a file must then fail.
    return resolved.starts_with(inside);
}

static void CheckLine(std::string_view head) {
    const RequestLine line = ParseRequestLine(head);
    FuzzCheck(IsPieceOf(line.method, head) && IsPieceOf(line.path, head) &&
                  IsPieceOf(line.query, head),
              "the request line's parts lie inside the head");
    FuzzCheck(line.method.find_first_of("\r\n ") == std::string_view::npos,
              "the method holds no CR, LF or space");
    FuzzCheck(line.path.find_first_of("\r\n ?") == std::string_view::npos,
              "the path holds no CR, LF, space or question mark");
    FuzzCheck(line.query.find_first_of("\r\n ") == std::string_view::npos,
              "the query holds no CR, LF or space");

    static const RouteTable routes = ServiceRoutes();
    const RouteChoice choice = ChooseRoute(routes, head, line.path);
    switch (choice.route) {
    case Route::PublicFile:
        FuzzCheck(line.path.starts_with("/public/"), "a file route has the file prefix");
        if (!IsRefusedPublicPath(line.path)) {
            FuzzCheck(line.path.find('\0') == std::string_view::npos, "a file path holds no NUL");
            // "/public/" alone names the folder itself, which the sender cannot open as a file.
            FuzzCheck(line.path == "/public/" || StaysIn(line.path, "/public/"),
                      "a file path that is not refused stays inside the public folder");
        }
        break;
    case Route::Store:
        FuzzCheck(line.path.starts_with("/store/"), "a store route has the store prefix");
        if (!IsRefusedStorePath(line.path)) {
            FuzzCheck(line.path.find('\0') == std::string_view::npos, "a store path holds no NUL");
            FuzzCheck(line.path.size() < 200, "a store path is shorter than 200 characters");
            FuzzCheck(StaysIn(line.path, "/store/"),
                      "a store path that is not refused stays inside the store folder");
        }
        break;
    case Route::Shutdown:
        FuzzCheck(line.path.size() >= 9, "a shutdown path holds its prefix");
        FuzzCheck(line.path.ends_with(choice.rest), "the path a shutdown ends is the path's tail");
        break;
    default:
        break;
    }
}

static void CheckHandshake(std::string_view head) {
    const std::optional<std::string> reply = BuildHandshakeReply(head);
    if (!reply) {
        return;
    }
    FuzzCheck(reply->size() == HandshakeReplyLength, "a handshake reply has 129 bytes");
    FuzzCheck(reply->starts_with("HTTP/1.1 101 Switching Protocols\r\n") &&
                  reply->ends_with("=\r\n\r\n"),
              "a handshake reply is the fixed text with an accept value");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(AsText(data, size));
    const std::optional<std::size_t> end = FindHeadEnd(bytes);
    FuzzCheck(!end || (*end >= 2 && *end <= bytes.size()), "the head ends inside the bytes");
    // Small inputs only: the byte-by-byte search is quadratic.
    if (bytes.size() <= 2048) {
        FuzzCheck(FindHeadEndByteByByte(bytes) == end, "the head ends at the same place in pieces");
    }
    // The server routes the head alone; one that never ends is refused, but parsed here too.
    const std::string head = end ? bytes.substr(0, *end) : bytes;
    CheckLine(head);
    CheckHandshake(head);
    return 0;
}
