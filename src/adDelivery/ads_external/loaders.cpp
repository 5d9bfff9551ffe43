// Cache first, then the database; what the database gave is cached for 120
// seconds. Every id reaches SQL as a bound argument, and each call builds its
// own statement text.
#include "adDelivery/ads_external/loaders.h"

#include <charconv>
#include <functional>
#include <optional>

#include "adDelivery/ads_external/ads_external.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/http_client.h"
#include "platform/phpserial.h"
#include "platform/trace.h"

namespace adDelivery::ads_external {

std::string table_prefix;

namespace {

redisClient::RedisClient* client = nullptr;  // set once by Init

struct AdminConfig {
  double Buffer_amount = 0;
  int64_t Rtb_responsetime = 0;
};
SSP_RECORD(AdminConfig, SSP_FIELD(Buffer_amount), SSP_FIELD(Rtb_responsetime))

// The deal matching of one zone; In is 1 once it has run, also when nothing matched.
struct Cache_DealsDetails {
  int64_t In = 0;
  std::optional<std::vector<DealsDetails>> MatchedDeals;  // null when empty
};
SSP_RECORD(Cache_DealsDetails, SSP_FIELD(In), SSP_FIELD(MatchedDeals))

void printScanError(const platform::Error& err) {
  if (err) logger::Out("Failed to run query " + err.Text());
}

// The first row as copied: one copied in part is still what the database
// holds, and scan says what could not be copied.
struct copiedRow {
  platform::Error scan;
};

// Runs statement and copies its first row with scan; the query's error when
// it failed, kNotFound when it found no row.
platform::Result<copiedRow> firstRow(const std::string& statement, const db::Args& args,
                                     const std::function<platform::Error(const db::Rows&)>& scan) {
  db::Rows rows;
  if (platform::Error err = db::DbQuery(statement, args, rows)) return err;
  if (!rows.Next()) {
    rows.Close();
    return platform::Error(platform::Error::kNotFound, "sql: no rows in result set");
  }
  copiedRow out{scan(rows)};
  rows.Close();
  return out;
}

// The members of a PHP-serialised array; none for anything else, a broken text included.
std::vector<std::pair<platform::PhpValue, platform::PhpValue>> phpArray(std::string_view text) {
  platform::PhpValue v;
  if (platform::PhpUnserialize(text, v) || v.kind != platform::PhpValue::Kind::Array) return {};
  return std::move(v.items);
}

bool isText(const platform::PhpValue& v, std::string_view want) {
  return v.kind == platform::PhpValue::Kind::String && v.s == want;
}

// Whether one of the deal's sizes fits the zone; every size looked at is printed.
bool sizeFits(const DealsDetails& deal, int64_t width, int64_t height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  for (const auto& [key, size] : phpArray(deal.Adsize)) {
    logger::Out("164 " + size.Text());
    if (size.kind != platform::PhpValue::Kind::String) continue;
    if (size.s == "any") return true;
    if (size.s == "custom") {
      if (width < 1 || height < 1) return true;
      if (deal.Cus_height == h && deal.Cus_width == w) return true;
      continue;
    }
    if (size.s == w + "x" + h) return true;
  }
  return false;
}

// Whether the deal's zone list names the zone (as a text) and one of its sizes fits.
bool dealApplies(const DealsDetails& deal, int64_t zone_id, int64_t width, int64_t height) {
  const std::string zone = std::to_string(zone_id);
  for (const auto& [key, value] : phpArray(deal.Zones)) {
    if (isText(value, zone)) return sizeFits(deal, width, height);
  }
  return false;
}

// The buyer id as a number when its text is a whole decimal integer. The
// list comes from stored data; anything else names no partner and never
// reaches a query.
std::optional<int64_t> buyerId(std::string_view text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

redisClient::RedisClient& redisClients() { return client ? *client : redisClient::Shared(); }

void Init() {
  client = &redisClient::Initialize();
  table_prefix = configuration::GetConfig("prefix", "table");
  platform::InitHttpClient();
}

AdExchangeZone getZoneOpenRtbParams(int64_t zone_id) {
  const std::string key = "zonexchange" + std::to_string(zone_id);
  AdExchangeZone zone;
  if (!redisClients().GetRecord(key, zone, &AdExchangeZone::Zoneid, zone_id)) {
    logger::Out("Getting zonexchange details from redis");
    return zone;
  }
  const auto row = firstRow("SELECT * FROM " + table_prefix + "exchange_zone_assoc WHERE zoneid = ?", {zone_id},
                      [&](const db::Rows& rows) { return helper::Scan(zone, rows); });
  if (!row) return zone;
  logger::Out("Getting zonexchange details from Mysql");
  redisClients().SetKey(key, zone);
  printScanError(row->scan);
  return zone;
}

std::pair<double, int64_t> getAdminDetails() {
  const std::string key = "admin_config";
  AdminConfig admin;
  // The read's own reply says whether the record is there: a key written by
  // another request after this read cannot stand for a record it did not get.
  const bool hit = !redisClients().GetRecord(key, admin);
  logger::Out(hit ? "value 1" : "value 0");
  if (hit) {
    logger::Out("Getting admin_config details from redis");
    return {admin.Buffer_amount, admin.Rtb_responsetime};
  }
  const auto row = firstRow("SELECT ssp_second_buffer, rtb_response_time FROM " + table_prefix + "kp_admin_configuration",
                      {}, [&](const db::Rows& rows) {
                        return rows.Scan({&admin.Buffer_amount, &admin.Rtb_responsetime});
                      });
  if (!row) return {admin.Buffer_amount, admin.Rtb_responsetime};
  logger::Out("Getting admin_config details from mysql");
  redisClients().SetKey(key, admin);
  printScanError(row->scan);
  return {admin.Buffer_amount, admin.Rtb_responsetime};
}

SiteObjects__pub getZonePublisherDetails(int64_t zone_id, int64_t affiliateid) {
  const std::string key = "zonepub" + std::to_string(zone_id);
  SiteObjects__pub pub;
  if (!redisClients().GetRecord(key, pub, &SiteObjects__pub::Id, std::to_string(affiliateid))) {
    logger::Out("Getting zonepub details from redis");
    return pub;
  }
  const auto row = firstRow("SELECT CAST(affiliateid AS CHAR) AS Id, name AS Name, website AS Domain FROM " +
                          table_prefix + "affiliates WHERE affiliateid = ?",
                      {affiliateid}, [&](const db::Rows& rows) {
                        logger::Out("Getting zonepub details from mysql");
                        return helper::Scan(pub, rows);
                      });
  if (!row) return pub;
  redisClients().SetKey(key, pub);
  printScanError(row->scan);
  return pub;
}

std::vector<DealsDetails> getZoneMatechedDeals(int64_t zone_id, int64_t width, int64_t height) {
  const std::string key = "is_deals" + std::to_string(zone_id);
  Cache_DealsDetails cached;
  if (!redisClients().GetRecord(key, cached, &Cache_DealsDetails::In, 1)) {
    logger::Out("Getting is_deals details from redis");
    return cached.MatchedDeals.value_or(std::vector<DealsDetails>{});
  }
  std::vector<DealsDetails> matched;
  db::Rows rows;
  if (!db::DbQuery("SELECT dealid, dealid_token, auction_type, floor_price, zones, adsize, whitelist, cus_width, "
                   "cus_height FROM " + table_prefix + "dealid WHERE is_pause = 0 AND is_expire = 0 AND is_delete = 0",
                   {}, rows)) {
    while (rows.Next()) {
      DealsDetails deal;
      if (platform::Error err = helper::Scan(deal, rows)) {
        logger::Out("149");
        printScanError(err);
        continue;
      }
      logger::Out("152 " + platform::Trace(deal) + " " + std::to_string(zone_id) + " " + std::to_string(height) +
                  " " + std::to_string(width));
      if (dealApplies(deal, zone_id, width, height)) matched.push_back(std::move(deal));
    }
    rows.Close();
  }
  Cache_DealsDetails result{1, std::nullopt};
  if (!matched.empty()) result.MatchedDeals = matched;
  redisClients().SetKey(key, result);
  logger::Out("Getting is_deals details from mysql");
  return matched;
}

std::vector<ExchangeDetails> getZoneBuyerDetails(int64_t, std::string_view ssp_buyer) {
  std::vector<ExchangeDetails> partners;
  for (const auto& [entry, value] : phpArray(ssp_buyer)) {
    logger::Out("key " + entry.Text());
    const std::string text = value.Text();
    logger::Out("buyer_id " + text);
    const std::optional<int64_t> id = buyerId(text);
    if (!id) continue;
    const std::string key = "buyer" + text;
    ExchangeDetails cached;
    if (!redisClients().GetRecord(key, cached, &ExchangeDetails::Exchange_id, *id)) {
      logger::Out("Getting buyer details from redis");
      partners.push_back(std::move(cached));
      continue;
    }
    db::Rows rows;
    if (db::DbQuery("SELECT exchange_id AS Exchange_id, exchange_name AS Exchange_name, open_rtb_version AS "
                    "Open_rtb_version, status AS Status, ping_url AS Ping_url, auction_currency AS Auction_currency, "
                    "auction_type AS Auction_type, digital_signature AS Digital_signature, gzip AS Gzip FROM " +
                        table_prefix + "kp_ad_exchange WHERE exchange_id = ?",
                    {*id}, rows))
      continue;
    while (rows.Next()) {
      ExchangeDetails partner;
      if (platform::Error err = helper::Scan(partner, rows)) {
        printScanError(err);
        continue;
      }
      logger::Out("Getting buyer details from mysql");
      redisClients().SetKey(key, partner);
      partners.push_back(std::move(partner));
    }
    rows.Close();
  }
  return partners;
}

}  // namespace adDelivery::ads_external
