// The two queries of internal ads, a zone's candidates and one banner's details,
// and the candidate lists' room kept across requests (up to 64 MB), so that a zone
// of thousands of banners does not fault a fresh list's pages in at every request.
#include "adDelivery/ads/linked.h"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "adDelivery/ads/ads.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/fiber.h"
#include "redisClient/redisClient.h"

namespace adDelivery::ads {

namespace {

redisClient::RedisClient* redisClients = nullptr;  // set once at start

// The VAST element a video or audio request asks for: element type, inline (1)
// or wrapper (2), and whether only audio elements qualify. A value we do not
// know asks for the elements stored with type and kind 0.
struct vastFilter {
  int vastType = 0;
  int kind = 0;
  bool audioOnly = false;
};

vastFilter vastFilterOf(std::string_view vast) {
  struct entry {
    std::string_view value;
    vastFilter filter;
  };
  static constexpr entry kTable[] = {
      {"vast2", {1, 1, false}},         {"vast3", {2, 1, false}},         {"vast4", {3, 1, false}},
      {"vast4_1", {4, 1, false}},       {"daast_1", {4, 1, true}},        {"vast2_wrapper", {1, 2, false}},
      {"vast3_wrapper", {2, 2, false}}, {"vast4_wrapper", {3, 2, false}}, {"vast4_1_wrapper", {4, 2, false}},
  };
  for (const entry& e : kTable)
    if (e.value == vast) return e.filter;
  return {};
}

// The candidate query in two parts, before and after the zone id, so that it
// is traced with the id written in and run with a "?" bound to it. Only
// integers we write ourselves enter the text: the zone id and the VAST codes
// (the request's vast value is mapped onto the table, never copied).
struct candidateQuery {
  std::string head, tail;
};

candidateQuery candidateQueryOf(const structure::OutputData& o) {
  const std::string p = configuration::GetConfig("prefix", "table");
  std::string q =
      "SELECT d.bannerid AS ad_id, d.campaignid AS placement_id, c.clientid AS clientid, d.status AS status, "
      "d.width AS width, IFNULL(d.ext_bannertype, '') AS ext_bannertype, d.height AS height, "
      "d.storagetype AS type, d.weight AS weight, d.adserver AS adserver, d.block AS block_ad, "
      "d.capping AS cap_ad, d.session_capping AS session_cap_ad, d.compiledlimitation AS compiledlimitation, "
      "IFNULL(d.acl_plugins, '') AS acl_plugins, d.alt_filename AS alt_filename, az.priority AS priority, "
      "az.priority_factor AS priority_factor, az.to_be_delivered AS to_be_delivered, "
      "c.campaignid AS campaign_id, c.priority AS campaign_priority, c.weight AS campaign_weight, "
      "c.companion AS campaign_companion, c.block AS block_campaign, c.capping AS cap_campaign, "
      "c.session_capping AS session_cap_campaign, c.show_capped_no_cookie AS show_capped_no_cookie, "
      "c.clientid AS client_id, IFNULL(c.expire_time, '') AS expire_time, c.revenue_type AS revenue_type, "
      "c.ecpm_enabled AS ecpm_enabled, IFNULL(c.ecpm, 0.00) AS ecpm, IFNULL(ct.status, 0) AS tracker_status "
      "FROM " + p + "banners AS d "
      "INNER JOIN " + p + "ad_zone_assoc AS az ON d.bannerid = az.ad_id "
      "INNER JOIN " + p + "campaigns AS c ON c.campaignid = d.campaignid "
      "LEFT JOIN " + p + "clients AS cl ON cl.clientid = c.clientid "
      "LEFT JOIN " + p + "campaigns_trackers AS ct ON ct.campaignid = c.campaignid";
  std::string vastConditions;
  if ((o.Tag_type == "video" || o.Tag_type == "audio") && o.R) {
    const std::string vast = helper::GetUrlParam(*o.R, "vast");
    if (!vast.empty()) {
      const vastFilter f = vastFilterOf(vast);
      q += " INNER JOIN " + p + "kelpbanner_vast_element AS vast ON d.bannerid = vast.banner_id";
      vastConditions = " AND vast.vast_type = " + std::to_string(f.vastType) +
                       " AND vast.get_third_internal_type = " + std::to_string(f.kind);
      if (f.audioOnly) vastConditions += " AND vast.ad_type = 1";
    }
  }
  q += " WHERE az.zone_id = ";
  return {std::move(q), " AND d.status <= 0 AND c.status <= 0" + vastConditions};
}

// Run with the banner id bound to its "?".
std::string detailsQuery() {
  const std::string p = configuration::GetConfig("prefix", "table");
  return "SELECT d.bannerid AS ad_id, d.campaignid AS placement_id, d.status AS status, d.description AS name, "
         "d.storagetype AS type, d.contenttype AS contenttype, d.pluginversion AS pluginversion, "
         "d.filename AS filename, d.imageurl AS imageurl, d.htmltemplate AS htmltemplate, "
         "d.htmlcache AS htmlcache, d.width AS width, d.height AS height, d.weight AS weight, d.seq AS seq, "
         "d.target AS target, d.url AS url, d.alt AS alt, d.statustext AS statustext, "
         "d.bannertext AS bannertext, d.adserver AS adserver, d.block AS block_ad, d.capping AS cap_ad, "
         "d.session_capping AS session_cap_ad, d.compiledlimitation AS compiledlimitation, "
         "d.acl_plugins AS acl_plugins, d.prepend AS prepend, d.append AS append, d.bannertype AS bannertype, "
         "d.alt_filename AS alt_filename, d.alt_imageurl AS alt_imageurl, d.alt_contenttype AS alt_contenttype, "
         "d.parameters AS parameters, d.transparent AS transparent, "
         "IFNULL(d.ext_bannertype, '') AS ext_bannertype, d.iframe_friendly AS iframe_friendly, "
         "c.campaignid AS campaign_id, c.block AS block_campaign, c.capping AS cap_campaign, "
         "c.session_capping AS session_cap_campaign, c.show_capped_no_cookie AS show_capped_no_cookie, "
         "m.clientid AS client_id, c.clickwindow AS clickwindow, c.viewwindow AS viewwindow, "
         "m.advertiser_limitation AS advertiser_limitation, m.agencyid AS agency_id, "
         "c.status AS campaign_status "
         "FROM " + p + "banners AS d, " + p + "campaigns AS c, " + p + "clients AS m "
         "WHERE d.campaignid = c.campaignid AND m.clientid = c.clientid AND d.bannerid = ?";
}

// Fewer candidates than this cost little to make or give back on the loop.
constexpr size_t kLargeResult = 1024;

// The rooms given back, of any thread, at most kRoomBytes of them.
struct candidateRooms {
  static constexpr size_t kRoomBytes = 64 << 20;
  static constexpr size_t kLeast = kLargeResult;  // a smaller list costs little to make afresh
  std::mutex mu;
  std::vector<std::vector<AdLinkedZone>> kept;
  size_t bytes = 0;
};

candidateRooms& rooms() {
  static candidateRooms* const made = new candidateRooms;  // never destroyed: loops use it to the end
  return *made;
}

size_t roomBytes(const std::vector<AdLinkedZone>& list) { return list.capacity() * sizeof(AdLinkedZone); }

}  // namespace

std::vector<AdLinkedZone> CandidateRoom() {
  candidateRooms& r = rooms();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.kept.empty()) return {};
  std::vector<AdLinkedZone> list = std::move(r.kept.back());
  r.kept.pop_back();
  r.bytes -= roomBytes(list);
  return list;
}

void GiveCandidateRoom(std::vector<AdLinkedZone>& list) {
  std::vector<AdLinkedZone> room = std::move(list);
  list.clear();
  // Called from a destructor, maybe while an exception unwinds the stack: the
  // fiber must not switch then, as the thread's record of the exceptions in
  // flight would be another fiber's meanwhile. The room goes here, at once.
  if (std::uncaught_exceptions() > 0) return;
  // Thousands of candidates, each with texts of its own, take a good part of
  // a slice to destroy: from the back, in slices.
  helper::Slicer slicer;
  while (!room.empty()) {
    room.pop_back();
    slicer.Next();
  }
  if (room.capacity() < candidateRooms::kLeast) return;
  candidateRooms& r = rooms();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.bytes + roomBytes(room) <= candidateRooms::kRoomBytes) {
      r.bytes += roomBytes(room);
      r.kept.push_back(std::move(room));
      return;
    }
  }
  // Megabytes given back cost the allocator a millisecond or two, most of a
  // slice: on the blocking pool, while the loop serves others.
  (void)platform::fiber::Blocking([&room] { std::vector<AdLinkedZone>().swap(room); },
                                  std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

void Init() { redisClients = &redisClient::Initialize(); }

platform::Result<db::Rows> InternalAdSelect(const structure::OutputData& outputData) {
  const int64_t zone = outputData.Zone_details.Zoneid;
  const candidateQuery q = candidateQueryOf(outputData);
  const std::string query = q.head + std::to_string(zone) + q.tail;
  for (std::string_view line : std::initializer_list<std::string_view>{"", "", "adquery", query, "", ""})
    logger::Out(line);
  // The same statement with the id bound: prepared once per connection, it is
  // not parsed again at every request.
  db::Rows rows;
  if (platform::Error err = db::DbQuery(q.head + "?" + q.tail, {zone}, rows)) {
    logger::Out("Failed to run query " + err.Text());
    return err;
  }
  return rows;
}

AdClasses LinkedAd(const structure::OutputData& outputData) {
  AdClasses classes{{"xAds", {}}, {"lAds", {}}, {"eAds", {}}, {"ads", {}}};
  platform::Result<db::Rows> rows = InternalAdSelect(outputData);
  if (!rows) return classes;
  std::vector<AdLinkedZone>& xAds = classes["xAds"];
  std::vector<AdLinkedZone>& lAds = classes["lAds"];
  std::vector<AdLinkedZone>& eAds = classes["eAds"];
  std::vector<AdLinkedZone>& ads = classes["ads"];
  helper::RowScanner<AdLinkedZone> scanner(*rows);
  // Each row is scanned straight into its place in its class's list, which
  // its campaign's priority, read first, names: thousands of candidates are
  // then written once, with no record moved.
  const std::optional<size_t> priorityColumn = scanner.ColumnOf("campaign_priority");
  helper::Slicer slicer;
  while (rows->Next()) {
    slicer.Next();
    int64_t priority = 0;
    if (priorityColumn) {
      if (platform::Error err = rows->ScanColumn(*priorityColumn, &priority)) {
        // The row's scan fails as well, maybe at an earlier column, which is
        // the one its error names.
        AdLinkedZone failed;
        logger::Out("Failed to run query " + scanner.Scan(failed).Text());
        continue;
      }
    }
    std::vector<AdLinkedZone>& into = [&]() -> std::vector<AdLinkedZone>& {
      switch (priority) {
        case -1: return xAds;
        case 0: return lAds;
        case -2: return eAds;
        default: return ads;
      }
    }();
    if (into.capacity() == 0) {
      // Room for every row at once: a list of thousands that grows by
      // doubling moves them all and faults a fresh copy in, in one item.
      into = CandidateRoom();
      into.reserve(rows->Count());
    }
    if (platform::Error err = scanner.Scan(into.emplace_back())) {
      into.pop_back();
      logger::Out("Failed to run query " + err.Text());
    }
  }
  // The stored result of a large zone is megabytes for the allocator to take
  // back, most of a slice: on the blocking pool, while the loop serves others.
  if (rows->Count() < kLargeResult ||
      platform::fiber::Blocking([&] { rows->Close(); }, std::chrono::steady_clock::now() + std::chrono::seconds(1)))
    rows->Close();
  return classes;
}

AdDetails GetAd(int64_t ad_id, const AdDetails& adDetails) {
  const std::string key = "adid" + std::to_string(ad_id);
  AdDetails cached = adDetails;
  if (redisClients && !redisClients->GetRecord(key, cached, &AdDetails::Ad_id, ad_id)) return cached;

  db::Rows rows;
  if (platform::Error err = db::DbQuery(detailsQuery(), {ad_id}, rows)) {
    logger::Out("Failed to run query " + err.Text());
    return adDetails;
  }
  AdDetails details = adDetails;
  while (rows.Next()) {
    const platform::Error err = helper::Scan(details, rows);
    // A row copied only in part is still what the database holds for the banner.
    if (redisClients) redisClients->SetKey(key, details);
    if (err) logger::Out("Failed to run query " + err.Text());
  }
  rows.Close();
  return details;
}

}  // namespace adDelivery::ads
