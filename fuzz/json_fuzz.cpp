// Feeds arbitrary text, as a cached value can be anything, to the JSON
// decoder of the records the cache holds, and encodes what it decoded. The
// decoder must end as the parsed document does (ParseJson, then FromJson):
// with the same error and the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"
#include "platform/json.h"

namespace {

template <class T>
void decodeBothWays(std::string_view text) {
  T streamed, parsed;
  const platform::Error a = platform::DecodeJson(text, streamed);
  platform::Json j;
  platform::Error b = platform::ParseJson(text, j);
  if (!b) b = platform::FromJson(j, parsed);
  if (static_cast<bool>(a) != static_cast<bool>(b) || a.Text() != b.Text() ||
      platform::EncodeJson(streamed).value_or("") != platform::EncodeJson(parsed).value_or(""))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decodeBothWays<adDelivery::structure::ZoneDetails>(text);
  decodeBothWays<adDelivery::structure::HouseAd>(text);
  decodeBothWays<adDelivery::ads::AdDetails>(text);
  decodeBothWays<std::string>(text);
  platform::Json j;
  if (!platform::ParseJson(text, j)) (void)platform::EncodeJson(j);
  return 0;
}
