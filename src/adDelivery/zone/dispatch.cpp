// Inventory dispatch: internal ads and external demand in the order the
// zone's inventory type sets, then the fallback.
#include "adDelivery/ads/ads.h"
#include "adDelivery/ads_external/ads_external.h"
#include "adDelivery/zone/zone.h"
#include "logger/logger.h"

namespace adDelivery::zone {

namespace {

// Neither source filled the zone. A house ad that internal selection kept is
// what the publisher booked for exactly this case, so its document (already
// rendered for the zone's kind: banner, native, outstream page or VAST; for
// SDK outstream its map is already in HtmlInterface) is served; without one,
// or when it rendered to nothing, the zone's passback tag is.
void applyFallback(structure::OutputData& o) {
  const structure::HouseAd& house = o.House_ad;
  o.Ad_id = house.Ad_id;
  o.Placement_id = house.Placement_id;
  o.Imp_url = house.Imp_url;
  o.Click_url = house.Click_url;
  o.Internal_ad = true;
  o.Html = (house.Ad_id != 0 && !house.Html.empty()) ? house.Html : o.Zone_details.Passbacktag;
}

}  // namespace

void GetBannerDetails(structure::OutputData& outputData) {
  const int64_t inventory = outputData.Zone_details.Inventory_type;
  logger::Out("inventory type " + std::to_string(inventory));
  switch (inventory) {
    case 2:
      ads_external::GetExernalAds(outputData);
      break;
    case 3:
      ads_external::GetExernalAds(outputData);
      if (!outputData.External_ad) ads::GetInternalAds(outputData);
      break;
    case 4:
      ads::GetInternalAds(outputData);
      if (!outputData.Internal_ad) ads_external::GetExernalAds(outputData);
      break;
    default:
      ads::GetInternalAds(outputData);
      break;
  }
  if (outputData.Internal_ad || outputData.External_ad) return;
  applyFallback(outputData);
}

}  // namespace adDelivery::zone
