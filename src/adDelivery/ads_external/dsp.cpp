// The request id and the demand-partner entries of a bidder request, with each publisher's supply chain.
#include <chrono>

#include "adDelivery/ads_external/request.h"
#include "adDelivery/ads_external/request_parts.h"

namespace adDelivery::ads_external {

namespace {

// The publisher id times this is the ads.txt proof sent with every partner entry.
constexpr int64_t adsTxtFactor = 7919;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string versionOf(std::string_view code) {
  if (code == "1" || code == "2" || code == "3" || code == "4") return "2.5";
  if (code == "5") return "3.0";
  return "";
}

// The supply chain of the zone's publisher; zero when the publisher comments name no app type.
DspObjects__source_ext_schain schainOf(std::string_view rid, const structure::ZoneDetails& zninfo,
                                       const AdExchangeZone& znextra, const SiteObjects__pub& pub) {
  DspObjects__source_ext_schain chain;
  const platform::PhpValue comments = phpArray(zninfo.Comments);
  const platform::PhpValue* appType = comments.Find("app_type");
  if (!appType || appType->IsNull()) return chain;
  chain.Complete = !znextra.Site_page.empty() || !znextra.App_url.empty() ? 1 : 0;
  chain.Scversion = "1.0";
  chain.Scnodes.Nodes_asi = appType->Text() == "3" ? pub.Domain : phpText(comments, "app_url");
  chain.Scnodes.Nodes_sid = pub.Id;
  chain.Scnodes.Nodes_rid = std::string(rid);
  chain.Scnodes.Nodes_hp = 1;
  return chain;
}

}  // namespace

std::string GetId() { return std::to_string(nowMillis()); }

std::vector<DspObjects> GetDspObj(const structure::OutputData& outputData, std::string_view rid,
                                  const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                  const std::vector<ExchangeDetails>& buyer_details,
                                  const SiteObjects__pub& pub_details) {
  std::vector<DspObjects> out;
  out.reserve(buyer_details.size());
  for (const ExchangeDetails& partner : buyer_details) {
    DspObjects dsp;
    dsp.Id = partner.Exchange_id;
    if (outputData.R) {
      dsp.Buyer_id = platform::RequestCookie(*outputData.R, "DSP_COOK" + std::to_string(partner.Exchange_id));
    }
    dsp.Ver = versionOf(partner.Open_rtb_version);
    if (partner.Auction_currency == 0) dsp.Cur = std::vector<std::string>{"USD"};
    dsp.Ping_url = partner.Ping_url;
    dsp.At = partner.Auction_type;
    dsp.Gzip = partner.Gzip;
    dsp.SeconBidBuffer = zninfo.SeconBidBuffer;
    dsp.Source.Ts = nowMillis();
    dsp.Source.Ds = partner.Digital_signature;
    dsp.Source.Ext.Schain = schainOf(rid, zninfo, znextra, pub_details);
    dsp.Ext.Ads_txt.Status = 1;
    dsp.Ext.Ads_txt.Pub_id = std::to_string(zninfo.Affiliateid);
    // A 64-bit product that wraps, so no publisher id can overflow it.
    dsp.Ext.Ads_txt.Auth_id = std::to_string(static_cast<int64_t>(
        static_cast<uint64_t>(zninfo.Affiliateid) * static_cast<uint64_t>(adsTxtFactor)));
    out.push_back(std::move(dsp));
  }
  return out;
}

}  // namespace adDelivery::ads_external
