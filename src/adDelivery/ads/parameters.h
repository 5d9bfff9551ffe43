// A banner's own settings, stored by the ad-management application as a
// PHP-serialised map in the banner's parameters. Safe from many threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace adDelivery::ads {

// Text keys to text values, read from the serialised parameters.
using BannerParameters = std::map<std::string, std::string, std::less<>>;

// The parameters as texts (numbers in decimal, nested maps as ""); empty when
// the text does not decode as a whole serialised map.
BannerParameters ReadBannerParameters(std::string_view parameters);
// The value under key; "" when absent.
std::string Parameter(const BannerParameters& parameters, std::string_view key);

}  // namespace adDelivery::ads
