// Feeds arbitrary text, as a cached value can be anything, to the JSON
// decoder of the records the cache holds, and encodes what it decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adDelivery/structure/structure.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  adDelivery::structure::ZoneDetails zone;
  (void)platform::DecodeJson(text, zone);
  (void)platform::EncodeJson(zone);
  adDelivery::structure::HouseAd ad;
  (void)platform::DecodeJson(text, ad);
  (void)platform::EncodeJson(ad);
  std::string s;
  (void)platform::DecodeJson(text, s);
  platform::Json j;
  if (!platform::ParseJson(text, j)) (void)platform::EncodeJson(j);
  return 0;
}
