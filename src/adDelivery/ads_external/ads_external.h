// External demand: one JSON request to the bidder service per zone, and the
// returned ad wrapped for the tag. Safe from many threads.
#pragma once

#include "adDelivery/structure/structure.h"

namespace adDelivery::ads_external {

// Makes this directory's cache client and reads the table prefix, once at start.
void Init();
// Asks the bidder service; sets External_ad and Html (or HtmlInterface) when an ad comes back.
bool GetExernalAds(structure::OutputData& outputData);

}  // namespace adDelivery::ads_external
