// A banner's parameters as a map of texts; a map cut short counts as none.
#include "adDelivery/ads/parameters.h"

#include "platform/phpserial.h"

namespace adDelivery::ads {

BannerParameters ReadBannerParameters(std::string_view parameters) {
  platform::PhpValue value;
  // Half a map is not trusted: the settings that were cut off could be the
  // ones that decide what the banner shows.
  if (platform::PhpUnserialize(parameters, value) || value.kind != platform::PhpValue::Kind::Array) return {};
  BannerParameters out;
  // A key repeated in the data keeps its last value, as PHP reads it.
  for (const auto& [key, item] : value.items) out[key.Text()] = item.Text();
  return out;
}

std::string Parameter(const BannerParameters& parameters, std::string_view key) {
  auto it = parameters.find(key);
  return it == parameters.end() ? std::string() : it->second;
}

}  // namespace adDelivery::ads
