// Native markup won at the bidder service, turned into the same native
// document that internal native banners get. Safe from many threads.
#pragma once

#include <string>
#include <string_view>

#include "adDelivery/ads_external/records.h"

namespace adDelivery::ads_external {

// The native document for the markup adm, sized by the zone's native settings.
std::string ExtenalAdRenderNativeImage(const AdExchangeZone& znextra, std::string_view adm);

}  // namespace adDelivery::ads_external
