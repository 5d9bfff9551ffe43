// The process's HTTP client: one POST with a deadline, whose reply counts
// only when it came back whole. Safe from many threads. Inside a fiber the
// call suspends only that fiber, its transfer driven by the fiber's loop, and
// the thread serves other requests meanwhile; outside one it blocks the
// calling thread. Connections are kept between calls, per thread, so no
// libcurl handle is ever used by two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HttpReply {
  std::string status;  // of the final status line: the code, one blank, the reason phrase ("200 OK")
  std::string body;    // the whole body
};

// Prepares the client library, at start before any request thread; later calls do nothing.
void InitHttpClient();

// POSTs body with the header "Content-Type: contentType" to url, an http or
// https URL, following redirects to such URLs. The reply when the exchange
// ended within timeoutMs (no limit of its own when 0 or less) with the whole
// body read: all of its Content-Length, or up to its last chunk, and at most
// maxBody bytes. nullopt for anything else: a bad URL, a failed connection,
// the deadline, a reply cut short or over maxBody.
std::optional<HttpReply> HttpPost(const std::string& url, std::string_view contentType, std::string_view body,
                                  int64_t timeoutMs, size_t maxBody);

}  // namespace platform
