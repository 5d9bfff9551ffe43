#include "adDelivery/zone/zone.h"

#include "redisClient/redisClient.h"

namespace adDelivery::zone {

namespace {
redisClient::RedisClient* redisClients = nullptr;  // set once at start
}

void Init() { redisClients = &redisClient::Initialize(); }

}  // namespace adDelivery::zone
