// Request heads: where they end, the request line, the route and the refused paths.
#include "web/request_parser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

TEST(RequestParser, RequestLineFields) {
    struct Row {
        const char* name;
        std::string head;
        std::string method, path, query;
    };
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

TEST(RequestParser, EveryPrefixOfAHeadIsIncomplete) {
    const std::string head = "GET /json?a=1 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (std::size_t n = 0; n < head.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(FindHeadEnd(std::string_view(head).substr(0, n)).has_value());
    }
    EXPECT_EQ(FindHeadEnd(head), head.size());
}

TEST(RequestParser, Routes) {
    struct Row {
        const char* name;
        std::string head;
        Route expected;
    };
    const Row rows[] = {
        {"websocket anywhere", "GET /json HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
         Route::WebSocket},
        {"websocket beats public", "GET /public/x.html\r\nUpgrade: websocket\r\n\r\n",
         Route::WebSocket},
        {"websocket header is case-sensitive", "GET /json\r\nupgrade: WebSocket\r\n\r\n",
         Route::Json},
        {"public", "GET /public/index.html HTTP/1.0\r\n\r\n", Route::PublicFile},
        {"picture", "GET /tof1_ir.jpeg HTTP/1.0\r\n\r\n", Route::Picture},
        {"picture of six characters", "GET /.jpeg\r\n\r\n", Route::Picture},
        {"picture suffix alone", "GET .jpeg\r\n\r\n", Route::Forbidden},
        {"stream", "GET /tof_map.mjpeg HTTP/1.0\r\n\r\n", Route::Stream},
        {"stream suffix alone", "GET .mjpeg\r\n\r\n", Route::Forbidden},
        {"shutdown of a stream is a stream", "GET /shutdown/tof1_ir.mjpeg\r\n\r\n", Route::Stream},
        {"shutdown", "GET /shutdown/json\r\n\r\n", Route::Shutdown},
        {"audience", "GET /quividi.json\r\n\r\n", Route::Audience},
        {"store", "GET /store/a?b\r\n\r\n", Route::Store},
        {"json", "GET /json\r\n\r\n", Route::Json},
        {"json prefix", "GET /jsonx\r\n\r\n", Route::Json},
        {"json config", "GET /json/config?get\r\n\r\n", Route::Json},
        {"config", "GET /config?get\r\n\r\n", Route::Config},
        {"config prefix", "GET /configuration\r\n\r\n", Route::Config},
        {"anything else", "GET /index.html HTTP/1.0\r\n\r\n", Route::Forbidden},
        {"no path", "GET\r\n\r\n", Route::Forbidden},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChooseRoute(row.head, ParseRequestLine(row.head).path), row.expected);
    }
}

TEST(RequestParser, RefusedPublicPaths) {
    struct Row {
        const char* name;
        std::string path;
        bool refused;
    };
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
