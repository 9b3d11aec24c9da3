#pragma once
// The route table under "/api": one controller instance per group, each route
// with its verbs.

#include "web/server.h"

namespace routers {

// Makes one controller instance per group and registers every route with its
// verbs on the application's router (web::App()). Main thread, once, before
// the server runs.
void Init();

// Registers the same routes on `router`, with controller instances of its
// own (the route table test reads them back from a fresh router).
void Register(web::Router& router);

}  // namespace routers
