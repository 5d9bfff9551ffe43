// Feeds arbitrary User-Agent headers to the user-agent parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/useragent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ua = platform::ParseUserAgent(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)platform::VersionString(ua.BrowserVersion);
  (void)platform::VersionString(ua.OSVersion);
  return 0;
}
