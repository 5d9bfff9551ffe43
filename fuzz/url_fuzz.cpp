// Feeds arbitrary text to the URL and query parsers and to the request
// helpers built on them: the text is a URL, a query, a host:port and a
// number at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adDelivery/helper/helper.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = platform::ParseUrl(text)) {
    (void)u->String();
    (void)platform::ParseQuery(u->raw_query);
    (void)platform::EscapePath(u->path);
    std::string host, port;
    (void)platform::SplitHostPort(u->host, host, port);
  } else if (!u.Is(platform::Error::kInvalid) || u.err().Text().empty()) {
    __builtin_trap();  // a URL that does not parse says why
  }
  const auto pairs = platform::ParseQuery(text);
  (void)platform::QueryUnescape(text);
  (void)platform::PathUnescape(text);
  (void)platform::EscapePath(text);
  std::string host, port;
  (void)platform::SplitHostPort(text, host, port);

  platform::HttpRequest r;
  r.raw_query = std::string(text);
  const std::string name = pairs.empty() ? "zoneid" : pairs.front().first;
  (void)adDelivery::helper::StringToInt(adDelivery::helper::GetUrlParam(r, name));
  (void)adDelivery::helper::StringToInt(text);
  return 0;
}
