// The service's routes: which request paths the web server parks for the main thread, streams,
// serves from the web root or hands to the audience reader.
#pragma once

#include "web/request_parser.h"

// The route table the service hands to its web server at start.
RouteTable ServiceRoutes();
