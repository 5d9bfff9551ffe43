// External demand: one JSON request to the bidder service per zone, and the
// returned ad wrapped for the tag. Safe from many threads once Init has run.
#pragma once

#include "adDelivery/structure/structure.h"

namespace adDelivery::ads_external {

// Obtains this directory's cache client, reads the table prefix and prepares
// the HTTP client, once at start before any request is served.
void Init();
// Asks the bidder service; sets External_ad with Html (or HtmlInterface) when an ad comes back.
void GetExernalAds(structure::OutputData& outputData);

}  // namespace adDelivery::ads_external
