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
        {"upgrade inside another header",
         "GET /json HTTP/1.1\r\nX-Note: Upgrade: websocket\r\n\r\n", Route::Json},
        {"upgrade text in the path", "GET /jsonUpgrade:websocket HTTP/1.1\r\n\r\n", Route::Json},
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

TEST(RequestParser, WebSocketUpgradeHeader) {
    struct Row {
        const char* name;
        std::string head;
        bool upgrade;
    };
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

TEST(RequestParser, AnsweredPaths) {
    struct Row {
        const char* name;
        Route route;
        std::string path;
        bool answered;
    };
    const Row rows[] = {
        {"status", Route::Json, "/json", true},
        {"status commands", Route::Json, "/json/config", true},
        {"json prefix", Route::Json, "/jsonx", false},
        {"json slash", Route::Json, "/json/", false},
        {"commands", Route::Config, "/config", true},
        {"config prefix", Route::Config, "/configuration", false},
        {"infrared picture", Route::Picture, "/tof1_ir.jpeg", true},
        {"depth picture of the last camera", Route::Picture, "/tof2_z.jpeg", true},
        {"picture of a camera too many", Route::Picture, "/tof3_ir.jpeg", false},
        {"picture of camera 0", Route::Picture, "/tof0_ir.jpeg", false},
        {"number with a leading zero", Route::Picture, "/tof01_ir.jpeg", false},
        {"huge number", Route::Picture, "/tof99999999999_ir.jpeg", false},
        {"no single x picture", Route::Picture, "/tof1_x.jpeg", false},
        {"map picture", Route::Picture, "/tof_map.jpeg", true},
        {"config picture", Route::Picture, "/config.jpeg", false},
        {"streams", Route::Stream, "/tof2_y.mjpeg", true},
        {"every stream kind", Route::Stream, "/tof1_x.mjpeg", true},
        {"map stream", Route::Stream, "/tof_map.mjpeg", true},
        {"unknown stream", Route::Stream, "/nothing.mjpeg", false},
        {"stream under shutdown", Route::Stream, "/shutdown/tof1_ir.mjpeg", false},
        {"answered at once", Route::Forbidden, "/index.html", true},
        {"monitor", Route::Monitor, "/metrics", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsAnsweredPath(row.route, row.path, 2), row.answered);
    }
    EXPECT_FALSE(IsAnsweredPath(Route::Picture, "/tof1_ir.jpeg", 0));
    EXPECT_TRUE(IsAnsweredPath(Route::Stream, "/tof_map.mjpeg", 0));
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
