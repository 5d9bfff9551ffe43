// The process's HTTP client: one POST with a deadline, whose reply counts
// only when it came back whole. Safe from many threads. Inside a fiber the
// call suspends only that fiber, its name look-ups and transfers driven by
// the fiber's loop, and the thread serves other requests meanwhile; no call
// ever blocks a loop thread or starts a thread of its own. Outside a fiber it
// blocks the calling thread. Connections and the answers of name look-ups
// are kept between calls, per event loop, so no libcurl handle is ever used
// by two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

struct HttpReply {
  std::string status;  // of the final status line: the code, one blank, the reason phrase ("200 OK")
  std::string body;    // the whole body
};

// Prepares the client library, at start before any loop serves requests; later calls do nothing.
void InitHttpClient();

// POSTs body with the header "Content-Type: contentType" to url, an http or
// https URL, following up to 10 redirects to such URLs, through the proxy
// that the environment names for it (http_proxy, https_proxy, all_proxy,
// no_proxy). Host names are looked up as the C library would, /etc/hosts
// first. The reply when the whole call, look-ups and redirects included,
// ended within timeoutMs (no limit of its own when 0 or less) with the whole
// body read: all of its Content-Length, or up to its last chunk, and at most
// maxBody bytes. Else the error, by its kind: kInvalid for a bad URL (or a
// redirect to one, or more than 10 redirects) and for a reply cut short or
// over maxBody, kNotFound for a host name not found, kTimeout for the
// deadline, kUnavailable for a connection that failed.
Result<HttpReply> HttpPost(const std::string& url, std::string_view contentType, std::string_view body,
                           int64_t timeoutMs, size_t maxBody);

}  // namespace platform
