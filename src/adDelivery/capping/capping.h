// Frequency capping by the visitor's capping cookies (read, never written).
// Each kind has three cookies, a total count, a session count and the block
// time that opens the session window, each a list of "id.value" entries
// joined by "_". Keeps no state; safe from many threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace adDelivery::capping {

// True when the zone, banner or campaign id may be shown again (types "zone", "banner", else campaign).
bool CheckCaping(const platform::HttpRequest& r, int64_t id, int64_t Block, int64_t Capping,
                 int64_t Session_capping, std::string_view types);
// The value of the first request cookie named name; "" when absent or name is empty.
std::string CookieValue(const platform::HttpRequest& r, std::string_view name);
// The value of the last entry for id in a capping cookie value; "0" when there is none.
std::string EntryValue(std::string_view cookie, int64_t id);

}  // namespace adDelivery::capping
