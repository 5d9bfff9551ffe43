// The one HTTP exchange with the bidder service: a JSON POST with a deadline,
// over the process's HTTP client (platform/http_client.h). Safe from many
// threads; inside a request's fiber the exchange suspends only that fiber.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace adDelivery::ads_external {

// POSTs body to url with the one header "Content-Type: application/json".
// The reply when a whole one, of at most ssp_maxreply bytes, came back
// within timeoutMs (no limit of its own when 0 or less); else the error, as
// HttpPost gives it.
platform::Result<platform::HttpReply> postToBidder(const std::string& url, std::string_view body, int64_t timeoutMs);

}  // namespace adDelivery::ads_external
