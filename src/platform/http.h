// The HTTP request and response as handlers see them. The server fills a
// HttpRequest from the wire and writes a HttpResponse back; handlers, entry
// functions and the visitor profile read the request and never keep it past
// the call. Both are plain values, safe to use from one thread at a time (a
// request's first reader of the query or the profile fills its memo).
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;       // "GET", "POST", ...
  std::string target;       // the request-target as received ("/ajs?zoneid=5")
  std::string path;         // the target's path, percent-decoded
  std::string raw_path;     // the target's path as received
  std::string raw_query;    // the text after the first "?", without it
  std::string proto;        // "HTTP/1.1"
  std::string host;         // the Host header (or the authority of an absolute target)
  std::string remote_addr;  // the peer as "host:port" ("[::1]:5000" for IPv6)
  bool tls = false;         // arrived on the TLS listener
  HeaderList headers;       // in arrival order, names as sent

  // The first value of the header name (matched without regard to case), "" when absent.
  std::string Header(std::string_view name) const;
  // Every value of the header name, in arrival order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The URL text of the request: path and, when present, "?" and the query.
  std::string URLString() const;
  // The pairs of the query in order, as ParseQuery gives them; parsed on the first call only.
  const std::vector<std::pair<std::string, std::string>>& Query() const;

  // What is derived from the request alone and read many times while it is
  // served, computed by its first reader and kept for the rest of the request:
  // the parsed query, and the visitor profile (whose type only its own layer
  // knows). The request is complete before a handler sees it and nothing
  // changes it afterwards, so a kept value never goes stale; a request is
  // served on one thread (its parts' fibers too, which take turns only where
  // they wait) and filling them never waits, so it takes no lock.
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_memo;
  mutable std::any profile_memo;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // in the order the handler set them
  std::string body;
  bool wrote_header = false;

  // Replaces every header of the name with one header holding value.
  void Set(std::string_view name, std::string value);
  // Adds one more header of the name.
  void Add(std::string_view name, std::string value);
  // The first value of the header name, "" when absent.
  std::string Get(std::string_view name) const;
  // True when a header of the name was set.
  bool Has(std::string_view name) const;
  // Appends to the body.
  void Write(std::string_view data) { body.append(data); }
  // Appends to the body; the first write takes data's bytes over, so that a
  // large body is not copied.
  template <class S>
    requires std::same_as<S, std::string>
  void Write(S&& data) {
    if (body.empty()) {
      body = std::move(data);
    } else {
      body.append(data);
    }
  }
};

// The value of the first cookie named name in the request's Cookie headers,
// read after RFC 6265 (surrounding double quotes removed; a value holding a
// byte a cookie may not hold does not count). "" when absent or name is empty.
std::string RequestCookie(const HttpRequest& r, std::string_view name);
// The same cookie's value, nullopt when the request carries none of that name (an empty value counts).
std::optional<std::string> FindCookie(const HttpRequest& r, std::string_view name);

// Case-insensitive ASCII comparison of two header names.
bool EqualFold(std::string_view a, std::string_view b);

// unix_seconds as an HTTP date in GMT ("Mon, 02 Jan 2006 15:04:05 GMT"); a time
// before 1601 or after 9999 gives the first or last date that can be written.
std::string HttpDate(int64_t unix_seconds);

}  // namespace platform
