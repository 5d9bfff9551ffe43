#include "adDelivery/ads_external/ads_external.h"

namespace adDelivery::ads_external {

// External demand is not built yet: no zone finds an external ad.
bool GetExernalAds(structure::OutputData&) { return false; }

}  // namespace adDelivery::ads_external
