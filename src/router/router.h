// Start-up, which ends by serving the two HTTP servers of server.h (plain and
// TLS 1.3), the route table and what the router answers itself. The route
// table is built once at start and only read afterwards, so ServeRequest is
// safe from many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace router {

using Handler = void (*)(platform::HttpResponse& w, const platform::HttpRequest& r);

struct Route {
  std::string path;     // matched exactly against the decoded request path
  Handler handler;      // answers GET; any other method gets 405
  bool atOnce = false;  // the handler never waits on the database, the cache or the bidder
};

// Runs start-up (settings, base directory, command line, log file, cache
// clients), registers the routes, starts both servers and never returns.
[[noreturn]] void SetupHandlers(int argc, char** argv);

// The route table in registration order; the load-test verification file is
// included only when loadtest_prefix and loadtest_token are both set.
std::vector<Route> Routes();

// Answers r from routes: the handler of its path for GET, 405 for another
// method, 301 to the clean form of an unclean path, 404 for the rest.
void ServeRequest(const std::vector<Route>& routes, platform::HttpResponse& w, const platform::HttpRequest& r);

// Whether ServeRequest answers r without blocking work: every answer of the
// router itself, and the handlers of routes marked atOnce.
bool AnsweredAtOnce(const std::vector<Route>& routes, const platform::HttpRequest& r);

// p in clean form: rooted, no doubled slashes, "." or ".." segments; a
// trailing slash is kept.
std::string CleanPath(std::string_view p);

}  // namespace router
