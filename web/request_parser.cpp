// Request heads: where they end, their request line, and the route they take.
#include "web/request_parser.h"

#include <algorithm>

// Cuts a request head into views and picks its route from the table, without copying or decoding
// text. FindHeadEnd tells when a head is complete, ParseRequestLine yields its path, and
// ChooseRoute takes both head and path. The remaining checks look at the path alone: whether a
// parked or streamed route answers it, whether it needs the token, and whether a file path is
// refused. The views are valid only as long as the caller's text.
static constexpr std::size_t MaxStorePathLength = 200;

std::optional<std::size_t> FindHeadEnd(std::string_view bytes) {
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        return std::nullopt;
    }
    // The earlier blank line wins: in "A\n\nB\r\n\r\n" the bare one is at 1 and the other at 4, so
    // the head is 3 bytes long.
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
    // Only one space is skipped, so a second one ends the path at once and leaves it empty. A head
    // cut short likewise leaves the later parts empty.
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
    // Text of blanks alone must return here, as the length below needs a character that is not
    // blank.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool HasWebSocketUpgrade(std::string_view head) {
    // Starting at the first line feed skips the request line, so a path containing the header's
    // text cannot count as the header.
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
        // A line ends at CR or LF, but the next one starts only after an LF; whatever follows a
        // lone CR is skipped.
        start = FindStop(head, end, "\n");
    }
    return false;
}

// Whether the path is the pattern with its "%d", if any, standing for a number from 1 to
// sensorCount written as "%d" writes it (no sign, no leading zero).
static bool MatchesAnsweredPattern(std::string_view pattern, std::string_view path,
                                   int sensorCount) {
    const std::size_t mark = pattern.find("%d");
    if (mark == std::string_view::npos) {
        return path == pattern;
    }
    const std::string_view before = pattern.substr(0, mark);
    const std::string_view after = pattern.substr(mark + 2);
    // Requiring a longer path leaves at least one character for the number, so front() below is
    // valid and the two parts cannot overlap. For "/tof%d_ir.mjpeg" and "/tof12_ir.mjpeg", 15 - 4
    // - 9 leaves the two characters "12".
    if (path.size() <= before.size() + after.size() || !path.starts_with(before) ||
        !path.ends_with(after)) {
        return false;
    }
    const std::string_view digits =
        path.substr(before.size(), path.size() - before.size() - after.size());
    // Nine digits reach at most 999999999, which fits a 32-bit int. Refusing a leading zero also
    // rules out camera 0.
    if (digits.size() > 9 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int number = 0;
    for (const char c : digits) {
        number = number * 10 + (c - '0');
    }
    return number <= sensorCount;
}

bool IsAnsweredPath(const RouteTable& routes, Route route, std::string_view path, int sensorCount) {
    bool listed = false;
    for (const auto& [answeredRoute, pattern] : routes.answered) {
        if (answeredRoute != route) {
            continue;
        }
        listed = true;
        if (MatchesAnsweredPattern(pattern, path, sensorCount)) {
            return true;
        }
    }
    // A route with no entry in the table answers every path; one with entries answers only those
    // that match.
    return !listed;
}

static bool RuleMatches(const RouteRule& rule, std::string_view path) {
    switch (rule.match) {
    case PathMatch::Exact:
        return path == rule.text;
    case PathMatch::Prefix:
        return path.starts_with(rule.text);
    case PathMatch::Suffix:
        return EndsWithAfter(path, rule.text);
    }
    return false;
}

RouteChoice ChooseRoute(const RouteTable& routes, std::string_view head, std::string_view path) {
    // Tested before the rules, so an upgrade request never reaches them, whatever its path.
    if (HasWebSocketUpgrade(head)) {
        return {Route::WebSocket, {}};
    }
    // The first match wins, so a narrow rule must stand before a broader one that covers the same
    // paths.
    for (const RouteRule& rule : routes.rules) {
        if (RuleMatches(rule, path)) {
            const std::string_view rest = rule.match == PathMatch::Prefix
                                              ? path.substr(rule.text.size())
                                              : std::string_view{};
            return {rule.route, rest};
        }
    }
    return {Route::Forbidden, {}};
}

bool IsProtectedPath(const RouteTable& routes, std::string_view path) {
    return std::any_of(routes.protectedPrefixes.begin(), routes.protectedPrefixes.end(),
                       [path](std::string_view prefix) { return path.starts_with(prefix); });
}

static bool HasDotDotSegment(std::string_view path) {
    std::size_t start = 0;
    // The bound includes the end of the text, where a path ending in a slash has its last, empty
    // segment. Only a whole segment counts: "/a..b" passes, "/a/.." does not.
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
    // The min keeps substr from throwing when the path is shorter than the prefix; rest is then
    // empty.
    const std::string_view rest = path.substr(std::min(path.size(), PublicPrefix.size()));
    return (!rest.empty() && rest.front() == '.') || HasDotDotSegment(path) ||
           path.find('\0') != std::string_view::npos;
}

bool IsRefusedStorePath(std::string_view path) {
    // Lengths from 8 to 199 pass, since "/store/" itself has 7 characters. Here ".." is refused
    // even inside a name such as "a..b", unlike in public paths.
    return path.size() <= StorePrefix.size() || path.size() >= MaxStorePathLength ||
           path.find("..") != std::string_view::npos || path.find('\0') != std::string_view::npos;
}
