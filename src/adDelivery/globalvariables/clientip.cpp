// The visitor's address: X-Real-IP, else the first address in X-Forwarded-For, else the peer's.
#include <arpa/inet.h>

#include <cstring>

#include "adDelivery/globalvariables/globalvariables.h"

namespace adDelivery::globalvariables {

namespace {

// Longer than any IPv6 text form ("ffff:...:255.255.255.255" is 45 bytes).
constexpr size_t kMaxAddressText = 64;

}  // namespace

bool isIPAddress(std::string_view text) {
  // inet_pton takes a terminated string; anything longer cannot be an
  // address, which also keeps a huge header entry from costing more.
  if (text.empty() || text.size() >= kMaxAddressText) return false;
  char buf[kMaxAddressText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char out[16];
  // glibc's inet_pton refuses octets with leading zeros and zone suffixes,
  // as the address syntax of our peers does.
  return inet_pton(AF_INET, buf, out) == 1 || inet_pton(AF_INET6, buf, out) == 1;
}

platform::Result<std::string> getIP(const platform::HttpRequest& r) {
  std::string real = r.Header("X-REAL-IP");
  if (isIPAddress(real)) return real;

  // Entries are taken as written: one with a blank in front does not parse.
  std::string forwarded = r.Header("X-FORWARDED-FOR");
  std::string_view rest = forwarded;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (isIPAddress(entry)) return std::string(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  std::string host, port;
  if (platform::Error err = platform::SplitHostPort(r.remote_addr, host, port)) return err;
  if (isIPAddress(host)) return host;
  return platform::Error(platform::Error::kNotFound, "No valid ip found");
}

}  // namespace adDelivery::globalvariables
