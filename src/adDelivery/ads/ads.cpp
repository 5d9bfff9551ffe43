#include "adDelivery/ads/ads.h"

namespace adDelivery::ads {

// Internal selection is not built yet: no zone finds an internal ad.
bool GetInternalAds(structure::OutputData&) { return false; }

}  // namespace adDelivery::ads
