// Pieces shared by the builders of the bidder request; not for other directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adDelivery/ads_external/request.h"
#include "platform/phpserial.h"

namespace adDelivery::ads_external {

// The pieces of a comma-separated setting, cut at every comma without trimming ("" gives one empty piece).
std::vector<std::string> splitComma(std::string_view text);
// The PHP-serialised array in text; an empty array when text is empty, malformed or no array.
platform::PhpValue phpArray(std::string_view text);
// The text form of the value under key in a PHP array; "" when the key is absent.
std::string phpText(const platform::PhpValue& array, std::string_view key);
// The private-marketplace object: the deals attached when the zone sells them,
// each with its seat list when withSeats is set.
ImpObjects__pmp pmpOf(const structure::ZoneDetails& zninfo, const std::vector<DealsDetails>& deals, bool withSeats);
// Every protocol code of the video protocol list, 1 to 12.
std::vector<int64_t> allVideoProtocols();

}  // namespace adDelivery::ads_external
