// Times the per-request codecs of a cached "/ajs": scanning the 20 rows of a
// candidate query by column name, decoding the cached zone and banner records
// from their JSON, printing a record in trace form, and writing a request's
// worth of trace lines (about 23 KB). Run with standard output sent away:
//   ./build/codec_bench [rounds] >/dev/null
// The figures go to standard error.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adDelivery/ads/records.h"
#include "adDelivery/helper/helper.h"
#include "adDelivery/structure/structure.h"
#include "db/db.h"
#include "logger/logger.h"
#include "platform/json.h"
#include "platform/trace.h"
#include "timing.h"

namespace {

// The columns of the candidate query, as the server names them.
const std::vector<std::string> kCandidateColumns = {
    "ad_id", "placement_id", "clientid", "status", "width", "ext_bannertype", "height", "type", "weight",
    "adserver", "block_ad", "cap_ad", "session_cap_ad", "compiledlimitation", "acl_plugins", "alt_filename",
    "priority", "priority_factor", "to_be_delivered", "campaign_id", "campaign_priority", "campaign_weight",
    "campaign_companion", "block_campaign", "cap_campaign", "session_cap_campaign", "show_capped_no_cookie",
    "client_id", "expire_time", "revenue_type", "ecpm_enabled", "ecpm", "tracker_status"};

db::Rows candidateRows() {
  std::vector<std::vector<db::Cell>> rows;
  for (int i = 0; i < 20; ++i) {
    std::vector<db::Cell> row;
    for (const std::string& c : kCandidateColumns) {
      if (c == "ext_bannertype" || c == "type" || c == "adserver" || c == "alt_filename" ||
          c == "expire_time") {
        row.push_back({false, c == "type" ? "html" : ""});
      } else if (c == "compiledlimitation") {
        row.push_back({false, i % 2 ? "MAX_checkGeo_Country('GBR', '=~')" : ""});
      } else if (c == "acl_plugins") {
        row.push_back({false, i % 2 ? "Geo:Country" : ""});
      } else if (c == "priority" || c == "ecpm") {
        row.push_back({false, "0.5"});
      } else {
        row.push_back({false, std::to_string(100 + i)});
      }
    }
    rows.push_back(std::move(row));
  }
  return db::Rows(kCandidateColumns, std::move(rows));
}

std::string zoneText() {
  adDelivery::structure::ZoneDetails z;
  z.Zoneid = 4;
  z.Affiliateid = 1;
  z.Zonename = "Bench zone";
  z.Description = "A zone of the bench, cached in Redis";
  z.Delivery = "0";
  z.Category = "news";
  z.Width = 300;
  z.Height = 250;
  z.Chain = "";
  z.Prepend = "<div class=\"ad\">";
  z.Append = "</div>";
  z.Comments = "a:1:{s:8:\"app_type\";i:3;}";
  z.Updated = "2024-01-02 03:04:05";
  z.What = "zone:4";
  z.Pricing = "CPM";
  z.Ext_adselection = "internal";
  z.Ssp_buyer = "1,2,3";
  z.Passbacktag = "<script src=\"https://ads.example.com/passback.js\"></script>";
  z.Affiliate_name = "Bench publisher";
  z.Rate = 1.5;
  return *platform::EncodeJson(z);
}

std::string bannerText() {
  adDelivery::ads::AdDetails a;
  a.Ad_id = 101;
  a.Placement_id = 11;
  a.Name = "Bench candidate 1";
  a.Type = "html";
  a.Contenttype = "html";
  a.Htmltemplate = "<a href=\"{clickurl}\" target=\"{target}\"><img src=\"https://cdn.example.com/b/101.png\" "
                   "width=\"300\" height=\"250\" alt=\"Bench candidate\"></a>" + std::string(600, 'x');
  a.Htmlcache = a.Htmltemplate;
  a.Width = 300;
  a.Height = 250;
  a.Weight = 1;
  a.Url = "https://advertiser.example.com/landing?utm_source=ssp&utm_medium=banner";
  a.Compiledlimitation = "MAX_checkGeo_Country('GBR', '=~')";
  a.Acl_plugins = {"Geo:Country", true};
  a.Campaign_id = 11;
  a.Client_id = 3;
  return *platform::EncodeJson(a);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 100000;

  {
    // Each round scans a result of its own, made beforehand, as each request does.
    const int scans = std::min(rounds, 5000);
    std::vector<db::Rows> results(static_cast<size_t>(scans) + 1000, candidateRows());
    size_t next = 0;
    timeIt("scan of 20 candidate rows", scans, [&] {
      db::Rows& rows = results[next++];
      size_t n = 0;
      while (rows.Next()) {
        adDelivery::ads::AdLinkedZone ad;
        if (!adDelivery::helper::Scan(ad, rows)) n += static_cast<size_t>(ad.Ad_id);
      }
      return n;
    });
  }

  const std::string zone = zoneText(), banner = bannerText();
  std::fprintf(stderr, "zone record %zu bytes, banner record %zu bytes of JSON\n", zone.size(), banner.size());
  timeIt("decode of the zone record", rounds, [&] {
    adDelivery::structure::ZoneDetails z;
    return platform::DecodeJson(zone, z) ? 0u : static_cast<size_t>(z.Zoneid);
  });
  timeIt("decode of the banner record", rounds, [&] {
    adDelivery::ads::AdDetails a;
    return platform::DecodeJson(banner, a) ? 0u : static_cast<size_t>(a.Ad_id);
  });

  // The same through the parsed document, the path of text the decoder leaves
  // to it, and the parse alone.
  timeIt("  (the banner record through the document)", rounds, [&] {
    adDelivery::ads::AdDetails a;
    platform::Json j;
    return platform::ParseJson(banner, j) || platform::FromJson(j, a) ? 0u : static_cast<size_t>(a.Ad_id);
  });
  timeIt("  (parsing the banner record alone)", rounds, [&] {
    platform::Json j;
    return platform::ParseJson(banner, j) ? 0u : j.size();
  });

  adDelivery::structure::ZoneDetails z;
  (void)platform::DecodeJson(zone, z);
  timeIt("trace of the zone record", rounds, [&] { return platform::Trace(z).size(); });

  // A request's trace: lines of records and statements, about 23 KB.
  std::vector<std::string> lines;
  size_t bytes = 0;
  while (bytes < 23000) {
    lines.push_back("adDetails " + platform::Trace(z));
    lines.push_back("Ad_id 101 weight 1 priority 0.5\twith a tab");
    lines.push_back("");
    for (size_t i = lines.size() - 3; i < lines.size(); ++i) bytes += lines[i].size() + 1;
  }
  timeIt("23 KB of trace lines", rounds, [&] {
    logger::OutBatch batch;
    for (const std::string& l : lines) logger::Out(l);
    return lines.size();
  });
  return 0;
}
