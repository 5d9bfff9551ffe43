// Outstream video won from the bidder service: the player page or the SDK map
// of internal outstream ads, built around the bidder's VAST instead of a
// booked banner. Nothing is read from the database or the cache. Safe from
// many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adDelivery/structure/structure.h"
#include "platform/http.h"
#include "platform/json.h"

namespace adDelivery::ads_external {

// The player page whose player fetches its VAST from vastTagUrl, for video
// types 1 (in-article), 3 (interstitial) and 4 (in-feed); "" for any other.
std::string AdRenderOutstreamVideoAd_external(std::string_view vastTagUrl, int64_t vidtype);
// The SDK answer around the bidder's markup, by the zone's video type (or its
// in-feed slot positions); its tracking URLs are empty.
platform::Json AdRenderOutstreamVideoAdSDK(std::string_view markup, const platform::HttpRequest& r,
                                           const structure::ZoneDetails& zn);

}  // namespace adDelivery::ads_external
