// URL and query parsing with the rules the server's peers expect (the rules
// of Go's net/url, which the companion application's tags were written for):
// - ParseUrl accepts what net/url.Parse accepts: scheme (lower-cased), an
//   authority after "//" (userinfo, host with optional port, IPv6 in
//   brackets), path, query, fragment; the empty text parses to an empty URL.
// - ParseQuery splits at "&", decodes percent escapes and "+"; a pair holding
//   ";" or a malformed escape is skipped.
// All functions are pure and safe from many threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // for "scheme:opaque" forms without "//"
  std::string userinfo;  // as written, without "@"
  std::string host;      // host with port, as written ("example.com:8443", "[::1]:80")
  std::string path;      // decoded
  std::string raw_path;  // as written, when it differs from the encoded form of path
  std::string raw_query; // without "?"
  bool force_query = false;
  bool omit_host = false;  // "scheme:/path": no "//" is written back
  std::string fragment;

  // The URL re-assembled as net/url's URL.String does.
  std::string String() const;
};

// Parses text as a URL; a kInvalid error saying why when it does not parse
// (bad escape, invalid host or port, control bytes...).
Result<Url> ParseUrl(std::string_view text);
// The pairs of a query text in order, decoded; pairs with ";" or a bad escape left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Decodes percent escapes and "+" (as a blank); a kInvalid error for a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// Decodes percent escapes only ("+" stays); a kInvalid error for a malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// Escapes a path for a Location header as net/url does for URL.Path.
std::string EscapePath(std::string_view path);
// Splits "host:port" / "[v6]:port" as net.SplitHostPort does; a kInvalid error when it cannot.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace platform
