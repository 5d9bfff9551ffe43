// Internal ads: the banners booked for a zone, selected and rendered into the
// request record. Safe from many threads; each call works on its own record.
#pragma once

#include "adDelivery/structure/structure.h"

namespace adDelivery::ads {

// Makes this directory's cache client at start (the process's one shared client).
void Init();
// Fills the record with an internal ad when one is found (Internal_ad set), or
// remembers a house ad in House_ad; true when a paid ad was found.
bool GetInternalAds(structure::OutputData& outputData);

}  // namespace adDelivery::ads
