// The limitation engine: evaluates a banner's compiled limitation string
// against the visitor profile of the request. Keeps no state; safe from many threads.
#pragma once

#include <string_view>

#include "adDelivery/structure/structure.h"
#include "platform/http.h"

namespace adDelivery::deliveryLimitation {

// True when the banner with this compiled limitation may be shown for the request.
bool CheckAcls(std::string_view Compiledlimitation, const structure::ZoneDetails& zone,
               const platform::HttpRequest& r);

}  // namespace adDelivery::deliveryLimitation
