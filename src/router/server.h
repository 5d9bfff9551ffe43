// The two HTTP/1.1 servers behind the router. A few Asio threads accept
// connections and read requests asynchronously, so a slow or idle client holds
// no thread; a complete request runs on a bounded pool of worker threads, where
// the handler may block (past the pool's queue a request is answered 503 at
// once), unless the service says it is answered at once, which then happens on
// the I/O thread. One request per connection: every response closes it.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/http.h"

namespace router {

// What the servers answer with: serve writes the response; atOnce tells
// whether serve answers r without blocking (no database, cache or bidder), so
// that it may run on an I/O thread rather than wait for a worker.
struct Service {
  void (*serve)(platform::HttpResponse& w, const platform::HttpRequest& r);
  bool (*atOnce)(const platform::HttpRequest& r);
};

// Binds the plain listener on address (":8080", "127.0.0.1:8080"; "" means
// ":80"); the error when it cannot.
platform::Error listenPlain(const std::string& address, Service service);
// Reads the certificate and key and binds the TLS 1.3 listener on address.
platform::Error listenTls(const std::string& address, const std::string& certFile, const std::string& keyFile,
                          Service service);
// Starts the I/O threads and the workers and serves the bound listeners for ever.
[[noreturn]] void runForever();

}  // namespace router
