#include "adDelivery/ads/ads.h"

#include "redisClient/redisClient.h"

namespace adDelivery::ads {

namespace {
redisClient::RedisClient* redisClients = nullptr;  // set once at start
}

void Init() { redisClients = &redisClient::Initialize(); }

// Internal selection is not built yet: no zone finds an internal ad.
bool GetInternalAds(structure::OutputData&) { return false; }

}  // namespace adDelivery::ads
