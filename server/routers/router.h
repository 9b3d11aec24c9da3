#pragma once
// The route table under "/api": one controller instance per group, each route
// with its verbs.

#include "web/router.h"

namespace routers {

// Registers every route into `router` (the application's router at start-up).
// Main thread, once.
void Init(web::Router& router);

}  // namespace routers
