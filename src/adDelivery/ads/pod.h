// Video ad pods: several internal video banners of one zone as sequenced Ad
// elements of one VAST or DAAST document. Safe from many threads: each call
// keeps its state to itself and shares only the cache and the random source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"

namespace adDelivery::ads {

// The pod document of at most limit banners (negative: no bound) of AlladDetails;
// "" for limit 0 or when the last banner looked at has no pod root.
std::string VideoAdRenderAdPod(const std::vector<AdDetails>& AlladDetails, structure::ZoneDetails zn, int64_t limit);

}  // namespace adDelivery::ads
