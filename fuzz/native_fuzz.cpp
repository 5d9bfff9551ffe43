// Feeds arbitrary text, as a bidder may send anything, to the native markup
// reader. Text before a first NUL byte stands for the zone's native settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adDelivery/ads_external/native_external.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view adm(reinterpret_cast<const char*>(data), size);
  adDelivery::ads_external::AdExchangeZone zone;
  zone.Native_objects = R"(a:2:{s:10:"img_height";i:250;s:9:"img_width";i:300;})";
  if (size_t nul = adm.find('\0'); nul != std::string_view::npos) {
    zone.Native_objects = adm.substr(0, nul);
    adm.remove_prefix(nul + 1);
  }
  (void)adDelivery::ads_external::ExtenalAdRenderNativeImage(zone, adm);
  return 0;
}
