/*
 * Checks the table that ServiceRoutes builds by running rows of requests through the functions
 * that read it: ChooseRoute picks a route, IsAnsweredPath tells whether the main cycle has an
 * answer for the path, and IsProtectedPath tells whether the path is guarded. Each test builds its
 * own table and shares no state with the others, so they can run in any order. A row's name is put
 * into the trace, so a failure inside a loop says which row it came from.
 */
#include "app/service_routes.h"

#include <gtest/gtest.h>
#include <string>

TEST(ServiceRoutes, Routes) {
    struct Row {
        const char* name;
        // The whole request head is needed, not just the path, because a websocket is recognised
        // by its Upgrade header.
        std::string head;
        Route expected;
    };
    // Several rows depend on the order of the rules. "/shutdown/tof1_ir.mjpeg" fits both the
    // ".mjpeg" suffix and the "/shutdown" prefix, and the suffix rule stands earlier, so it is a
    // stream. "/tof_map.mjpeg" does not end in ".jpeg", since an "m" follows its dot, so the
    // picture rule before it does not take it.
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
        {"audience", "GET /quividi.json\r\n\r\n", Route::Reader},
        {"store", "GET /store/a?b\r\n\r\n", Route::Store},
        {"json", "GET /json\r\n\r\n", Route::Json},
        {"json prefix", "GET /jsonx\r\n\r\n", Route::Json},
        {"json config", "GET /json/config?get\r\n\r\n", Route::Json},
        {"config", "GET /config?get\r\n\r\n", Route::Config},
        {"config prefix", "GET /configuration\r\n\r\n", Route::Config},
        {"anything else", "GET /index.html HTTP/1.0\r\n\r\n", Route::Forbidden},
        {"no path", "GET\r\n\r\n", Route::Forbidden},
    };
    const RouteTable routes = ServiceRoutes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The path is cut from the same head, so these rows cover the request line parser together
        // with the table.
        EXPECT_EQ(ChooseRoute(routes, row.head, ParseRequestLine(row.head).path).route,
                  row.expected);
    }
}

TEST(ServiceRoutes, AnsweredPaths) {
    struct Row {
        const char* name;
        std::string path;
        Route route;
        bool answered;
    };
    // A route can be chosen and still have no answer: "/jsonx" goes to Json by prefix, but only
    // "/json" and "/json/config" are listed. Routes with no entry in the answered list, such as
    // Forbidden and Monitor, are expected to count as answered.
    const Row rows[] = {
        {"status", "/json", Route::Json, true},
        {"status commands", "/json/config", Route::Json, true},
        {"json prefix", "/jsonx", Route::Json, false},
        {"json slash", "/json/", Route::Json, false},
        {"commands", "/config", Route::Config, true},
        {"config prefix", "/configuration", Route::Config, false},
        {"infrared picture", "/tof1_ir.jpeg", Route::Picture, true},
        {"depth picture of the last camera", "/tof2_z.jpeg", Route::Picture, true},
        {"picture of a camera too many", "/tof3_ir.jpeg", Route::Picture, false},
        {"picture of camera 0", "/tof0_ir.jpeg", Route::Picture, false},
        {"number with a leading zero", "/tof01_ir.jpeg", Route::Picture, false},
        {"huge number", "/tof99999999999_ir.jpeg", Route::Picture, false},
        {"no single x picture", "/tof1_x.jpeg", Route::Picture, false},
        {"map picture", "/tof_map.jpeg", Route::Picture, true},
        {"config picture", "/config.jpeg", Route::Picture, false},
        {"streams", "/tof2_y.mjpeg", Route::Stream, true},
        {"every stream kind", "/tof1_x.mjpeg", Route::Stream, true},
        {"map stream", "/tof_map.mjpeg", Route::Stream, true},
        {"unknown stream", "/nothing.mjpeg", Route::Stream, false},
        {"stream under shutdown", "/shutdown/tof1_ir.mjpeg", Route::Stream, false},
        {"answered at once", "/index.html", Route::Forbidden, true},
        {"monitor", "/metrics", Route::Monitor, true},
    };
    const RouteTable routes = ServiceRoutes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With 2 cameras, "%d" in a listed path takes 1 and 2 but not 0, 3 or "01".
        EXPECT_EQ(IsAnsweredPath(routes, row.route, row.path, 2), row.answered);
    }
    // With no cameras every numbered path drops out, while the map's path has no number and stays
    // answered.
    EXPECT_FALSE(IsAnsweredPath(routes, Route::Picture, "/tof1_ir.jpeg", 0));
    EXPECT_TRUE(IsAnsweredPath(routes, Route::Stream, "/tof_map.mjpeg", 0));
}

TEST(ServiceRoutes, ProtectedPaths) {
    const RouteTable routes = ServiceRoutes();
    // Protection goes by prefix, so "/configuration" is covered through "/config" although nothing
    // answers it.
    for (const char* path : {"/config", "/configuration", "/json/config", "/shutdown/json"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(IsProtectedPath(routes, path));
    }
    // "/json" is shorter than the protected "/json/config", and "/public/config.html" has "config"
    // only further in, so neither matches.
    for (const char* path : {"/json", "/tof1_ir.jpeg", "/metrics", "/public/config.html"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(IsProtectedPath(routes, path));
    }
}

// Monitoring takes two exact paths; the other routes keep theirs.
TEST(ServiceRoutes, MonitoringPaths) {
    struct Row {
        const char* name;
        std::string_view path;
        Route expected;
    };
    // The two exact rules stand last, so a suffix or prefix rule takes a path first:
    // "/metrics.jpeg" is a picture. "/metricsx" fits no rule at all and is forbidden.
    const Row rows[] = {
        {"metrics", "/metrics", Route::Monitor},
        {"healthz", "/healthz", Route::Monitor},
        {"longer", "/metricsx", Route::Forbidden},
        {"below", "/healthz/x", Route::Forbidden},
        {"picture", "/metrics.jpeg", Route::Picture},
        {"stream", "/healthz.mjpeg", Route::Stream},
        {"public", "/public/metrics", Route::PublicFile},
        {"json", "/json/metrics", Route::Json},
        {"config", "/config/healthz", Route::Config},
    };
    const RouteTable routes = ServiceRoutes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty head carries no Upgrade header, which leaves the choice to the path alone.
        EXPECT_EQ(ChooseRoute(routes, "", row.path).route, row.expected);
    }
    // The websocket header wins over an exact path too.
    EXPECT_EQ(
        ChooseRoute(routes, "GET /metrics HTTP/1.1\r\nUpgrade: websocket\r\n", "/metrics").route,
        Route::WebSocket);
}
