// A video banner's look-ups (its VAST element, its advertiser, its IAB category
// names), cache first, then one SQL row each; and the one document of a single
// linear or overlay banner.
#include "adDelivery/ads/video.h"

#include "adDelivery/ads/vast.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "db/db.h"
#include "logger/logger.h"
#include "redisClient/redisClient.h"

namespace adDelivery::ads {

namespace {

// Table names cannot be bound as SQL parameters, so this prefix is joined into the statement text.
// The category query below does not use it.
std::string tablePrefix() { return configuration::GetConfig("prefix", "table"); }

}  // namespace

// The report argument changes only what is logged; the record returned and the cache write are the
// same for both kinds.
VideoAd LoadVideoAd(int64_t adId, LookupReport report) {
  redisClient::RedisClient& cache = redisClient::Shared();
  const std::string key = "advast" + std::to_string(adId);
  VideoAd v;
  // A cached zero record (a banner without an element row) is a miss.
  if (!cache.GetRecord(key, v, &VideoAd::Banner_id, adId) && v.Banner_vast_element_id != 0) {
    if (report == LookupReport::Single) logger::Out("Getting vast elements from redis");
    return v;
  }
  // The cache read may have left fields in v, so the row is scanned into a fresh record.
  v = VideoAd{};
  const std::string statement =
      "SELECT * from " + tablePrefix() + "kelpbanner_vast_element where banner_id = " + std::to_string(adId);
  const platform::Error err =
      db::DbQueryRow(statement).ScanWith([&](const db::Rows& row) { return helper::Scan(v, row); });
  // Pod passes both branches silently, whether the row is missing or the query failed.
  if (report == LookupReport::Single && err.Is(platform::Error::kNotFound)) {
    logger::Out("No rows found.");
  } else if (report == LookupReport::Single && err) {
    logger::Out("Error " + err.Text());
  }
  // This also runs after a failed or empty query. A zero record stored here fails the element id
  // test above, so the next call asks SQL again.
  cache.SetKey(key, v);
  return v;
}

// The key is the campaign's id, not the client's, because expiry and revenue belong to the
// campaign.
Advertiser LoadAdvertiser(int64_t campaignId, LookupReport report) {
  redisClient::RedisClient& cache = redisClient::Shared();
  const std::string key = "client_" + std::to_string(campaignId);
  Advertiser a;
  if (!cache.GetRecord(key, a) && a.Clientid != 0) return a;
  a = Advertiser{};
  const std::string p = tablePrefix();
  // The four selected columns must keep the order of the Scan targets below, which are matched by
  // position.
  const std::string statement =
      "select cl.clientid as clientid,cl.clientname as name,c.expire_time as expire_time,c.revenue as revenue "
      "from " + p + "clients as cl," + p + "campaigns as c where c.clientid=cl.clientid and c.campaignid=?";
  const platform::Error err =
      db::DbQueryRow(statement, {campaignId}).Scan({&a.Clientid, &a.Clientname, &a.Clientexp, &a.Revenue});
  // Unlike the element look-up, a missing row is logged for Pod too; report only picks the stream
  // for other errors.
  if (err.Is(platform::Error::kNotFound)) {
    logger::Out("No rows found.");
  } else if (err && report == LookupReport::Single) {
    logger::Err(err.Text());
  } else if (err) {
    logger::Out(err.Text());
  }
  cache.SetKey(key, a);
  return a;
}

// For "IAB1,IAB2" the first pass takes characters 0 to 3 and sets start to 5; the second finds no
// comma, takes the rest and ends the loop.
std::string IabCategoryElements(std::string_view codes) {
  if (codes.empty()) return "";
  redisClient::RedisClient& cache = redisClient::Shared();
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = codes.find(',', start);
    const std::string code(codes.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const std::string key = "iabcategory" + code;
    std::string name;
    // An empty cached name counts as a miss, so a code without a name is queried again each time.
    if (cache.GetKey(key, name) || name.empty()) {
      platform::NullString found;
      db::DbQueryRow("select category_name from `kelp_site_categories` where value=?", {code}).Scan({&found});
      name = found.String;
      cache.SetKey(key, name);
    }
    // Written even when no name was found, which keeps one element per code.
    out += Line(3, "<Category authority='http://www.iabtechlab.com/categoryauthority'>" + Cdata(name) + "</Category>");
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The size pairs are markers, not pixels, and both sides must match: -3 by -2 leaves Html as it
// was. The look-ups run before the size is tested.
void VideoAdRender(AdDetails& adDetails, structure::ZoneDetails zn) {
  const VideoAd v = LoadVideoAd(adDetails.Ad_id);
  VastParts parts = PrepareVastParts(adDetails, v, zn.Zoneid, LookupReport::Single);
  parts.companions = Companions(v, adDetails);
  if (adDetails.Width == -3 && adDetails.Height == -3) {
    // Must come before LinearDocument, which is built from the same parts.
    PrepareLinearParts(parts, v);
    adDetails.Html = LinearDocument(parts, v);
  } else if (adDetails.Width == -2 && adDetails.Height == -2) {
    adDetails.Html = OverlayDocument(parts, v, adDetails);
  }
}

}  // namespace adDelivery::ads
