// Banner HTML: the creative of a display banner by its storage type, wrapped
// in the companion application's click link and followed by its invisible
// impression beacon. Settings are read at each use; values enter the markup as
// stored, unescaped, in single-quoted attributes. Safe from many threads (the
// beacon token comes from the shared random source).
#pragma once

#include <string_view>

#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"

namespace adDelivery::ads {

// Writes the banner's Html, Imp_url and Click_url for the zone and tag type.
void NormalAdRender(AdDetails& adDetails, const structure::ZoneDetails& zn, std::string_view adDeliveryType);

}  // namespace adDelivery::ads
