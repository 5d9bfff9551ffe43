// The bidder's terms on the process's HTTP client: the JSON content type and the
// reply's size bound (ssp_maxreply). The exchange itself is platform::HttpPost.
#include "adDelivery/ads_external/bidder.h"

#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"

namespace adDelivery::ads_external {

namespace {

// The longest reply taken, in bytes: real ad markup is a few hundred
// kilobytes at most, and a runaway reply must not take the process's memory.
size_t maxReplyBytes() {
  return static_cast<size_t>(helper::PositiveOr(configuration::GetConfig("maxreply", "ssp"), 1 << 20));
}

}  // namespace

platform::Result<platform::HttpReply> postToBidder(const std::string& url, std::string_view body, int64_t timeoutMs) {
  return platform::HttpPost(url, "application/json", body, timeoutMs, maxReplyBytes());
}

}  // namespace adDelivery::ads_external
