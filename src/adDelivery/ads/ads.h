// Internal ads: the banners booked for a zone, selected and rendered into the
// request record. Safe from many threads; each call works on its own record.
#pragma once

#include "adDelivery/structure/structure.h"

namespace adDelivery::ads {

// Makes this directory's cache client at start (the process's one shared client).
void Init();
// Fills the record with an internal ad when one is found (Internal_ad set), or
// remembers a house ad in House_ad (Is_house_ad set); leaves it untouched when
// no banner is drawn. Always true: the record says what was found.
bool GetInternalAds(structure::OutputData& outputData);

}  // namespace adDelivery::ads
