#include "adDelivery/ads_external/ads_external.h"

#include "configuration/configuration.h"
#include "redisClient/redisClient.h"

namespace adDelivery::ads_external {

namespace {
redisClient::RedisClient* redisClients = nullptr;  // set once at start
std::string tablePrefix;                           // read once at start
}  // namespace

void Init() {
  redisClients = &redisClient::Initialize();
  tablePrefix = configuration::GetConfig("prefix", "table");
}

// External demand is not built yet: no zone finds an external ad.
bool GetExernalAds(structure::OutputData&) { return false; }

}  // namespace adDelivery::ads_external
