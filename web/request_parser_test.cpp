// Request heads: where they end, the request line, the route and the refused paths.
#include "web/request_parser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

// Pins the request parser's behaviour on raw text: finding the end of a head, splitting its first
// line, choosing a route and refusing paths. The table-driven tests loop over a local list of
// rows, and SCOPED_TRACE puts the row's name in a failure message, because EXPECT lets the loop go
// on after a mismatch. Routing tests build their rules with ExampleRoutes, so a change there
// shifts the expected values of more than one test. The tests share no mutable state and can run
// in any order.
TEST(RequestParser, RequestLineFields) {
    struct Row {
        const char* name;
        std::string head;
        std::string method, path, query;
    };
    // The first space ends the method, the next space, '?' or line end ends the path, and a
    // further space or line end ends the query. Only the first '?' splits, so "/a?b?c" gives "/a"
    // and "b?c". Spaces are not collapsed: in "GET  /json" the path starts and ends between the
    // two spaces. Missing parts come back empty instead of as an error.
    const Row rows[] = {
        {"plain", "GET /json HTTP/1.1\r\n\r\n", "GET", "/json", ""},
        {"query", "GET /json?x=1 HTTP/1.1\r\n\r\n", "GET", "/json", "x=1"},
        {"query with brackets", "GET /json?[zones][humans] HTTP/1.0\r\n", "GET", "/json",
         "[zones][humans]"},
        {"single word", "GET\r\n\r\n", "GET", "", ""},
        {"single word without line end", "GET", "GET", "", ""},
        {"no version", "GET /config?set^A^1\r\n\r\n", "GET", "/config", "set^A^1"},
        {"percent escapes stay", "GET /json?a%20b+c HTTP/1.1\r\n", "GET", "/json", "a%20b+c"},
        {"empty query", "GET /json? HTTP/1.1\r\n", "GET", "/json", ""},
        {"second question mark stays in query", "GET /a?b?c HTTP/1.1\r\n", "GET", "/a", "b?c"},
        {"two spaces give an empty path", "GET  /json HTTP/1.1\r\n", "GET", "", ""},
        {"bare line feed ends the line", "GET /json?q\nHost: x\n\n", "GET", "/json", "q"},
        {"empty", "", "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RequestLine line = ParseRequestLine(row.head);
        EXPECT_EQ(line.method, row.method);
        EXPECT_EQ(line.path, row.path);
        EXPECT_EQ(line.query, row.query);
    }
}

TEST(RequestParser, HeadEnd) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> expected;
    };
    // The expected value is the offset just past the blank line: "GET / HTTP/1.0" has 14
    // characters, plus 4 for the two line ends gives 18. The earliest blank line wins whatever its
    // style, so the mixed row gives 5, where a search for "\n\n" first would give 8.
    const Row rows[] = {
        {"crlf", "GET / HTTP/1.0\r\n\r\n", 18},
        {"crlf then more", "GET / HTTP/1.0\r\n\r\nGET", 18},
        {"lf only", "GET /\n\n", 7},
        {"crlf before a later lf pair", "A\r\n\r\nB\n\n", 5},
        {"not yet", "GET / HTTP/1.0\r\nHost: x\r\n", std::nullopt},
        {"one line end", "GET /\r\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FindHeadEnd(row.bytes), row.expected);
    }
}

// Stands for a head that arrives in pieces. The head has 43 bytes, so n runs from 0 to 42, and
// even the last prefix, which lacks just the final line feed, must count as incomplete.
TEST(RequestParser, EveryPrefixOfAHeadIsIncomplete) {
    const std::string head = "GET /json?a=1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (std::size_t n = 0; n < head.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(FindHeadEnd(std::string_view(head).substr(0, n)).has_value());
    }
    // Without this check, a FindHeadEnd that finds nothing at all would pass the loop above.
    EXPECT_EQ(FindHeadEnd(head), head.size());
}

// A table of every kind of rule, as a program hands it to the server.
static RouteTable ExampleRoutes() {
    RouteTable routes;
    // Order matters, as the first matching rule wins. The suffix rule stands before "/end", so
    // "/end/cam1.pic" is a picture, and the exact "/answer" stands before the prefix "/answer",
    // which would otherwise take that path too.
    routes.rules = {
        {PathMatch::Prefix, "/files/", Route::PublicFile},
        {PathMatch::Suffix, ".pic", Route::Picture},
        {PathMatch::Prefix, "/end", Route::Shutdown},
        {PathMatch::Exact, "/answer", Route::Json},
        {PathMatch::Prefix, "/answer", Route::Config},
    };
    // Once a route has an entry here, only its listed paths count as answered. The %d stands for a
    // camera number, checked against the count given to IsAnsweredPath.
    routes.answered = {
        {Route::Picture, "/cam%d.pic"},
        {Route::Picture, "/all.pic"},
        {Route::Config, "/answer/text"},
    };
    // The trailing slash in "/answer/" keeps "/answer" itself unprotected while covering what lies
    // below it.
    routes.protectedPrefixes = {"/answer/", "/end"};
    return routes;
}

TEST(RequestParser, RoutesFollowTheTable) {
    struct Row {
        const char* name;
        std::string head;
        Route expected;
        std::string_view rest;
    };
    // The upgrade header is decided ahead of the table, so "/nothing" becomes a WebSocket although
    // no rule matches it. The rest is what follows a matched prefix: "/files/a.html" leaves
    // "a.html", but "/end/answer" leaves "/answer" with its slash, because the rule "/end" has
    // none. Other kinds of match leave it empty.
    const Row rows[] = {
        {"websocket on any path", "GET /nothing HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
         Route::WebSocket, ""},
        {"websocket header is case-sensitive", "GET /answer\r\nupgrade: WebSocket\r\n\r\n",
         Route::Json, ""},
        {"upgrade text in the path", "GET /answerUpgrade:websocket HTTP/1.1\r\n\r\n", Route::Config,
         "Upgrade:websocket"},
        {"prefix", "GET /files/a.html HTTP/1.0\r\n\r\n", Route::PublicFile, "a.html"},
        {"suffix", "GET /cam1.pic HTTP/1.0\r\n\r\n", Route::Picture, ""},
        {"suffix alone", "GET .pic\r\n\r\n", Route::Forbidden, ""},
        {"suffix of six characters", "GET /.pic\r\n\r\n", Route::Picture, ""},
        {"first match wins", "GET /end/cam1.pic\r\n\r\n", Route::Picture, ""},
        {"the rest after a prefix", "GET /end/answer\r\n\r\n", Route::Shutdown, "/answer"},
        {"exact before a longer prefix rule", "GET /answer?x\r\n\r\n", Route::Json, ""},
        {"exact does not match more", "GET /answer/text\r\n\r\n", Route::Config, "/text"},
        {"no rule", "GET /index.html HTTP/1.0\r\n\r\n", Route::Forbidden, ""},
        {"no path", "GET\r\n\r\n", Route::Forbidden, ""},
    };
    const RouteTable routes = ExampleRoutes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The path comes from ParseRequestLine with the query already cut off, which is why
        // "/answer?x" still meets the exact rule.
        const RouteChoice choice = ChooseRoute(routes, row.head, ParseRequestLine(row.head).path);
        EXPECT_EQ(choice.route, row.expected);
        EXPECT_EQ(choice.rest, row.rest);
    }
    // Forbidden is the answer when no rule applies, so an empty table opens nothing, not even a
    // path that ExampleRoutes would serve.
    EXPECT_EQ(ChooseRoute(RouteTable{}, "GET /answer\r\n\r\n", "/answer").route, Route::Forbidden);
}

TEST(RequestParser, AnsweredAndProtectedPathsFollowTheTable) {
    struct Row {
        const char* name;
        std::string path;
        Route route;
        bool answered;
    };
    // With two cameras only the plain texts 1 and 2 are accepted. A lenient number parser would
    // also take "01" and "+1", and 99999999999 does not fit a 32-bit int, so it must be rejected
    // without wrapping into the range. Json and Forbidden have no entries in the table and
    // therefore count as answered for the paths tried.
    const Row rows[] = {
        {"a camera's picture", "/cam2.pic", Route::Picture, true},
        {"the first camera", "/cam1.pic", Route::Picture, true},
        {"a camera too many", "/cam3.pic", Route::Picture, false},
        {"camera 0", "/cam0.pic", Route::Picture, false},
        {"a leading zero", "/cam01.pic", Route::Picture, false},
        {"a sign", "/cam+1.pic", Route::Picture, false},
        {"no number", "/cam.pic", Route::Picture, false},
        {"a huge number", "/cam99999999999.pic", Route::Picture, false},
        {"a fixed path", "/all.pic", Route::Picture, true},
        {"an unlisted path", "/other.pic", Route::Picture, false},
        {"a listed text path", "/answer/text", Route::Config, true},
        {"the route's other paths", "/answer/x", Route::Config, false},
        {"a route without entries", "/anything", Route::Json, true},
        {"answered at once", "/index.html", Route::Forbidden, true},
    };
    const RouteTable routes = ExampleRoutes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsAnsweredPath(routes, row.route, row.path, 2), row.answered);
    }
    // A camera count of zero rules out the numbered pattern but leaves fixed paths alone.
    EXPECT_FALSE(IsAnsweredPath(routes, Route::Picture, "/cam1.pic", 0));
    EXPECT_TRUE(IsAnsweredPath(routes, Route::Picture, "/all.pic", 0));
    EXPECT_TRUE(IsProtectedPath(routes, "/answer/text"));
    EXPECT_TRUE(IsProtectedPath(routes, "/end"));
    EXPECT_FALSE(IsProtectedPath(routes, "/answer"));
    EXPECT_FALSE(IsProtectedPath(RouteTable{}, "/end"));
}

TEST(RequestParser, WebSocketUpgradeHeader) {
    struct Row {
        const char* name;
        std::string head;
        bool upgrade;
    };
    // The header must start a line after the request line, its name must match in full, and its
    // value must be exactly the word once surrounding spaces are removed. The text in the middle
    // of a line, as in the X-Note row, does not count.
    const Row rows[] = {
        {"header", "GET /json HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", true},
        {"lenient line ends", "GET /json\nUpgrade: websocket\n\n", true},
        {"no space after the colon", "GET /json\r\nUpgrade:websocket\r\n\r\n", true},
        {"spaces around the value", "GET /json\r\nUpgrade:  websocket \r\n\r\n", true},
        {"last line without an end", "GET /json\r\nUpgrade: websocket", true},
        {"value of another header", "GET /json\r\nX-Note: Upgrade: websocket\r\n\r\n", false},
        {"name with a prefix", "GET /json\r\nX-Upgrade: websocket\r\n\r\n", false},
        {"other value", "GET /json\r\nUpgrade: h2c\r\n\r\n", false},
        {"value with more after it", "GET /json\r\nUpgrade: websocketx\r\n\r\n", false},
        {"in the request line", "GET /Upgrade: websocket HTTP/1.1\r\n\r\n", false},
        {"only a request line", "GET /json HTTP/1.1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HasWebSocketUpgrade(row.head), row.upgrade);
    }
}

TEST(RequestParser, RefusedPublicPaths) {
    struct Row {
        const char* name;
        std::string path;
        bool refused;
    };
    // A path segment that starts with a dot is refused, which covers both hidden files and "..",
    // while dots later in a name pass. The NUL row gives its length, 11, because a string built
    // from the bare literal would stop at the NUL and never test it.
    const Row rows[] = {
        {"plain file", "/public/index.html", false},
        {"sub folder", "/public/js/app.js", false},
        {"dots inside a name", "/public/a..b.txt", false},
        {"trailing dots in a name", "/public/a../b", false},
        {"directory itself", "/public/", false},
        {"hidden file", "/public/.hidden", true},
        {"parent right away", "/public/../x", true},
        {"parent deeper", "/public/a/../../x", true},
        {"parent at the end", "/public/a/..", true},
        {"parent with doubled slash", "/public//..//x", true},
        {"nul", std::string("/public/a\0b", 11), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsRefusedPublicPath(row.path), row.refused);
    }
}

TEST(RequestParser, RefusedStorePaths) {
    struct Row {
        const char* name;
        std::string path;
        bool refused;
    };
    // The limit is on the whole path: "/store/" has 7 characters, so 192 more make 199 and pass,
    // and 193 make 200 and fail. Unlike the public paths, ".." is refused even inside a name.
    const Row rows[] = {
        {"name", "/store/a", false},
        {"store alone", "/store/", true},
        {"199 characters", "/store/" + std::string(192, 'a'), false},
        {"200 characters", "/store/" + std::string(193, 'a'), true},
        {"dots anywhere", "/store/a..b", true},
        {"parent", "/store/../x", true},
        {"nul", std::string("/store/a\0b", 10), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsRefusedStorePath(row.path), row.refused);
    }
}
