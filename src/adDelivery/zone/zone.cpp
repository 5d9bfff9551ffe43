// The zone gate: the zone record, cache first, then the database, and whether its
// app type and delivery code fit the tag. Dispatch, query and scripts have files
// of their own.
#include "adDelivery/zone/zone.h"

#include "logger/logger.h"
#include "platform/phpserial.h"
#include "platform/trace.h"
#include "redisClient/redisClient.h"

namespace adDelivery::zone {

namespace {

redisClient::RedisClient* redisClients = nullptr;  // set once at start

bool deliveryIn(const std::string& delivery, std::initializer_list<std::string_view> codes) {
  for (std::string_view c : codes)
    if (delivery == c) return true;
  return false;
}

// Whether a zone of this delivery code serves the tag type.
bool deliveryFitsTag(const std::string& tag, const std::string& delivery) {
  if (tag == "outstream") return delivery == "10";
  if (tag == "video") {
    if (deliveryIn(delivery, {"6", "7"})) return true;
    logger::Out("52");
    return false;
  }
  if (tag == "audio") return delivery == "6";
  if (tag == "sdk") return deliveryIn(delivery, {"0", "3", "10"});
  return true;
}

}  // namespace

void Init() { redisClients = &redisClient::Initialize(); }

structure::ZoneDetails ZoneModel_ZoneInfo(int64_t zoneId) {
  const std::string key = "zone_id_" + std::to_string(zoneId);
  structure::ZoneDetails zone;
  if (redisClients && !redisClients->GetRecord(key, zone, &structure::ZoneDetails::Zoneid, zoneId)) {
    logger::Out("Getting zone details from redis");
    return zone;
  }
  ZoneInfoQuery(zoneId, zone);
  if (zone.Zoneid != 0) {
    logger::Out("Getting zone details from Mysql");
    if (redisClients) redisClients->SetKey(key, zone);
  }
  return zone;
}

bool GetZoneDetails(structure::OutputData& outputData) {
  if (outputData.Zone_id == 0) return false;
  const structure::ZoneDetails zone = ZoneModel_ZoneInfo(outputData.Zone_id);
  outputData.Zone_details = zone;
  logger::Out("30 zone info " + platform::Trace(zone));
  if (zone.Zoneid == 0) return false;

  platform::PhpValue comments;
  if (!zone.Comments.empty()) platform::PhpUnserialize(zone.Comments, comments);
  const platform::PhpValue* appType = comments.Find("app_type");
  if (!appType || appType->IsNull()) return false;
  // Video zones serve players in apps and pages alike.
  if (!deliveryIn(zone.Delivery, {"6", "7"}) && appType->Text() != outputData.Affliate_type) return false;
  if (!deliveryFitsTag(outputData.Tag_type, zone.Delivery)) return false;

  outputData.Zone_details = zone;
  logger::Out("outputData.Zone_details " + platform::Trace(zone));
  logger::Out("");
  return true;
}

}  // namespace adDelivery::zone
