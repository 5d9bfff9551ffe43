// Frequency capping by the visitor's capping cookies (read, never written).
// Keeps no state; safe from many threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http.h"

namespace adDelivery::capping {

// True when the zone, banner or campaign id may be shown again (types "zone", "banner", else campaign).
bool CheckCaping(const platform::HttpRequest& r, int64_t id, int64_t Block, int64_t Capping,
                 int64_t Session_capping, std::string_view types);

}  // namespace adDelivery::capping
