// The two HTTP/1.1 servers behind the router. One thread accepts the
// connections of both and hands each to the least loaded of a few event loops
// (one thread for every two cores), which read requests asynchronously, so a
// slow or idle client holds no thread; a complete request runs as a fiber on
// its connection's loop, and its waits (database, cache, bidder) suspend only
// that fiber. Past a bounded number of requests in flight a request is
// answered 503 at once. A request the service says is answered at once runs
// on the loop directly. One request per connection: every response closes it.
//
// The parts, a file each:
//   wire.{h,cpp}       the request parser and the bytes of every answer
//   session.{h,cpp}    one connection: read, the handler in a fiber, write, close
//   listeners.{h,cpp}  binding the listeners, the TLS context, the accept thread
//   process.cpp        the serving loops and their threads, the memory trim,
//                      the shutdown on a signal
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/http.h"

namespace router {

// What the servers answer with: serve writes the response; atOnce tells
// whether serve answers r without blocking (no database, cache or bidder), so
// that it may run on the loop itself rather than in a fiber of its own.
struct Service {
  void (*serve)(platform::HttpResponse& w, const platform::HttpRequest& r);
  bool (*atOnce)(const platform::HttpRequest& r);
};

// Bounds on every connection, set once before runForever; a time limit of
// zero or less means none.
struct Limits {
  size_t maxInFlight = 10000;
  std::chrono::milliseconds tlsHandshake{10000};
  std::chrono::milliseconds requestRead{60000};  // the whole request, head and body
  std::chrono::milliseconds write{60000};        // the whole answer
  std::chrono::milliseconds shutdown{10000};     // from the stop signal to the exit
};
void setLimits(const Limits& limits);

// Binds the plain listener on address (":8080", "127.0.0.1:8080"; "" means
// ":80"); the error when it cannot.
platform::Error listenPlain(const std::string& address, Service service);
// Reads the certificate and key and binds the TLS 1.3 listener on address.
platform::Error listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile,
                          Service service);
// Raises the soft limit of open files to the hard limit, starts the serving
// loops and serves the bound listeners until SIGTERM or SIGINT. Then it
// closes the listeners and the connections that have sent nothing, lets the
// requests in flight finish within the shutdown bound, and exits with status
// 0; a second signal ends the process at once.
[[noreturn]] void runForever();

}  // namespace router
