// The one HTTP exchange with the bidder service: a JSON POST with a deadline.
// Safe from many threads. Inside a request's fiber the exchange suspends only
// that fiber; connections to the service are kept between calls, per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace adDelivery::ads_external {

struct BidderReply {
  bool received = false;  // a status line came back
  std::string status;     // "200 OK": the code, one blank, the reason phrase
  std::string body;       // what was read of the body, cut short on a failure
};

// Prepares the HTTP client library, at start before any request thread;
// later calls do nothing.
void initBidderClient();
// POSTs body to url with the one header "Content-Type: application/json".
// The whole exchange ends after timeoutMs (no own limit when 0 or less).
BidderReply postToBidder(const std::string& url, std::string_view body, int64_t timeoutMs);

}  // namespace adDelivery::ads_external
