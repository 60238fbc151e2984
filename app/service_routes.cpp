// The service's routes.
#include "app/service_routes.h"

RouteTable ServiceRoutes() {
    RouteTable routes;
    // First match wins: a stream under "/shutdown" is a stream request.
    routes.rules = {
        {PathMatch::Prefix, PublicPrefix, Route::PublicFile},
        {PathMatch::Suffix, ".jpeg", Route::Picture},
        {PathMatch::Suffix, ".mjpeg", Route::Stream},
        {PathMatch::Prefix, "/shutdown", Route::Shutdown},
        // The audience measurement's answer, read from its local service.
        {PathMatch::Prefix, "/quividi.json", Route::Reader},
        {PathMatch::Prefix, StorePrefix, Route::Store},
        {PathMatch::Prefix, "/json", Route::Json},
        {PathMatch::Prefix, "/config", Route::Config},
        {PathMatch::Exact, "/metrics", Route::Monitor},
        {PathMatch::Exact, "/healthz", Route::Monitor},
    };
    // What the main cycle answers: the status query and commands, and the pictures the frame
    // pipeline paints.
    routes.answered = {
        {Route::Json, "/json"},
        {Route::Json, "/json/config"},
        {Route::Config, "/config"},
        {Route::Picture, "/tof_map.jpeg"},
        {Route::Picture, "/tof%d_ir.jpeg"},
        {Route::Picture, "/tof%d_z.jpeg"},
        {Route::Stream, "/tof_map.mjpeg"},
        {Route::Stream, "/tof%d_ir.mjpeg"},
        {Route::Stream, "/tof%d_x.mjpeg"},
        {Route::Stream, "/tof%d_y.mjpeg"},
        {Route::Stream, "/tof%d_z.mjpeg"},
    };
    // Reading or changing the configuration, and ending connections.
    routes.protectedPrefixes = {"/config", "/json/config", "/shutdown"};
    return routes;
}
