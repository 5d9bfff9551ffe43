// Feeds arbitrary capping cookies to the capping reader: the first bytes
// choose the id, caps and kind, the rest is the Cookie header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "adDelivery/capping/capping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const kinds[] = {"zone", "banner", "campaign", "Zone"};
  const int64_t id = data[0] % 16;
  const int64_t block = static_cast<int64_t>(data[1]) * 100;
  const int64_t cap = data[2] % 4;
  const int64_t session = (data[3] >> 2) % 4;
  const char* kind = kinds[data[3] & 3];
  platform::HttpRequest r;
  const std::string cookies(reinterpret_cast<const char*>(data) + 4, size - 4);
  r.headers = {{"Cookie", cookies}};
  adDelivery::capping::CheckCaping(r, id, block, cap, session, kind);
  adDelivery::capping::EntryValue(cookies, id);
  return 0;
}
