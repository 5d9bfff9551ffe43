// Start-up, the route table and the two HTTP servers (plain and TLS 1.3).
#pragma once

namespace router {

// Runs start-up (settings, base directory, command line, log file, cache
// clients), registers the routes, starts both servers and never returns.
[[noreturn]] void SetupHandlers(int argc, char** argv);

}  // namespace router
