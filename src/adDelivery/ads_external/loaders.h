// The exchange-settings loaders of external demand: a zone's exchange
// settings, its publisher, the private deals that fit it, its demand partners
// and the admin settings. Each reads the cache first and, on a miss, the
// database, caching what it found for 120 seconds. None fails: a miss
// everywhere gives the zero record or an empty list. Safe from many threads
// once Init has run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adDelivery/ads_external/records.h"
#include "redisClient/redisClient.h"

namespace adDelivery::ads_external {

// Put in front of every table name; set once by Init, read-only afterwards.
extern std::string table_prefix;
// The module's cache client: the one Init obtained (the shared object before that).
redisClient::RedisClient& redisClients();

// The zone's exchange settings; the zero record when it has none.
AdExchangeZone getZoneOpenRtbParams(int64_t zone_id);
// The second-price buffer and the bidder response time in milliseconds.
std::pair<double, int64_t> getAdminDetails();
// The zone's publisher, looked up by the zone's affiliate id and cached per zone.
SiteObjects__pub getZonePublisherDetails(int64_t zone_id, int64_t affiliateid);
// The live deals whose zone list names the zone and whose sizes fit width by height.
std::vector<DealsDetails> getZoneMatechedDeals(int64_t zone_id, int64_t width, int64_t height);
// The demand partners that the PHP-serialised buyer list names, one per id found.
std::vector<ExchangeDetails> getZoneBuyerDetails(int64_t zone_id, std::string_view ssp_buyer);

}  // namespace adDelivery::ads_external
