// The SDK outstream answer: the video and its tracking URLs, shaped by the
// zone's video type, or the zone's slot positions.
#include <string_view>
#include <vector>

#include "adDelivery/ads/outstream.h"
#include "adDelivery/ads/tracking.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"

namespace adDelivery::ads {

namespace {

using platform::Json;

// Every piece between separators, empty ones included: "" gives one empty piece.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Moving start past the separator in the loop header lets two neighbouring separators yield an
  // empty piece: "a,,b" gives "a", "", "b". The result has one piece more than the text has
  // separators.
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + 1) {
    out.emplace_back(text.substr(start, at - start));
  }
  out.emplace_back(text.substr(start));
  return out;
}

// {"repeating": {"interval": ...}, "fixed": {"0": {"position": ...}, ...}}
Json slotPositions(const std::string& interval, const std::string& positions) {
  Json fixed = Json::object();
  const std::vector<std::string> each = split(positions, ',');
  // Keys are the piece's index as text and positions stay text too: "3,7" becomes "0" with
  // position "3" and "1" with position "7". An empty list still yields slot "0" with an empty
  // position.
  for (size_t i = 0; i < each.size(); ++i) fixed[std::to_string(i)] = Json{{"position", each[i]}};
  return Json{{"repeating", Json{{"interval", interval}}}, {"fixed", fixed}};
}

// One {"amount", "name"} per reward name; an amount missing at a reward's
// place reads as "". Bidder answers key them by index instead of listing them.
Json rewards(const structure::ZoneDetails& zn, bool byIndex) {
  const std::vector<std::string> names = split(zn.Reward, '|');
  const std::vector<std::string> amounts = split(zn.Amount, '|');
  // The container kind has to be settled before the loop, which either assigns by key or appends.
  // Names lead: with names "coin|gem" and amounts "5", gem gets an empty amount, while amounts
  // beyond the last name are dropped.
  Json out = byIndex ? Json::object() : Json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    Json reward{{"amount", i < amounts.size() ? amounts[i] : std::string()}, {"name", names[i]}};
    if (byIndex) out[std::to_string(i)] = std::move(reward);
    else out.push_back(std::move(reward));
  }
  return out;
}

// Every key is written even if its setting is absent, since Parameter then returns "". The
// settings come from ad.Parameters, which AdRenderOutstreamVideoAdSDK fills for video type 2
// alone, so a further caller of this function needs that map filled first.
Json nativeVideo(const OutstreamSdkAd& ad) {
  const BannerParameters& p = ad.Parameters;
  return Json{{"ad_type", "M_NAT_VID"},
              {"title", Parameter(p, "title")},
              {"ctatext", Parameter(p, "cta_text")},
              {"iconimage", Parameter(p, "icon_url")},
              {"mainimage", configuration::GetConfig("mainimage", "outstream")},
              {"text", Parameter(p, "text_description")},
              {"imptracker", Json::array({ad.Imp_url})},
              {"click_url", ad.Click_url},
              {"video", ad.Video},
              {"clktracker", ""},
              {"clk", ""}};
}

// The "ads" map of the zone's video type; empty for a type without one.
Json adsOf(const OutstreamSdkAd& ad, const structure::ZoneDetails& zn) {
  switch (zn.Vidtype) {
    case 1:
      return Json{{"imp_url", ad.Imp_url},
                  {"click_url", ad.Click_url},
                  {"ad_type", "IN_ART_VID"},
                  {"ad_tag", "NAT_INART"},
                  {"Native_ad", platform::JsonOfRecord(OutstreamSDKNv_ad{"IN_ART_VID", ad.Video, {}, ""})}};
    case 2:
      // An external ad leaves the switch here and ends at the empty object below, so
      // OutstreamSdkMap still answers "success" but with empty "ads".
      if (ad.External) break;
      return Json{{"click_url", ad.Click_url},
                  {"imp_url", ad.Imp_url},
                  {"ad_type", "M_NAT_VID"},
                  {"ad_tag", "NAT_CONSTM"},
                  {"Native_ad", nativeVideo(ad)}};
    case 3: {
      Json tag{{"HTML_response", ad.Video}, {"click_url", ad.Click_url}, {"layout", zn.Layout}, {"ad_type", "M_INT_VID"}};
      // The impression URL is repeated inside the tag only for ads that are not external; the
      // outer "imp_url" is there in both cases.
      if (!ad.External) tag["imp_url"] = ad.Imp_url;
      return Json{{"imp_url", ad.Imp_url}, {"ad_type", "M_INT_VID"}, {"ad_tag", tag}};
    }
    case 4:
      return Json{{"imp_url", ad.Imp_url},
                  {"click_url", ad.Click_url},
                  {"ad_type", "IN_FEED_VID"},
                  {"ad_tag", "NAT_FEED"},
                  {"Native_ad", platform::JsonOfRecord(OutstreamSDKNv_ad{"IN_FEED_VID", ad.Video, {ad.Imp_url}, ad.Click_url})}};
    case 6:
      // Unlike the other types, the URLs sit only inside "ad_tag" here, not beside it. External
      // also picks the shape of the rewards: an object keyed by index instead of an array.
      return Json{{"ad_type", "REWARDED_VID"},
                  {"ad_tag", Json{{"rewarded_val", Json{{"rewards", rewards(zn, ad.External)}}},
                                  {"HTML_response", ad.Video},
                                  {"imp_url", ad.Imp_url},
                                  {"click_url", ad.Click_url},
                                  {"layout", zn.Layout},
                                  {"ad_type", "REWARDED_VID"}}}};
    default:
      break;
  }
  return Json::object();
}

}  // namespace

Json OutstreamSdkMap(const OutstreamSdkAd& ad, const platform::HttpRequest& r, const structure::ZoneDetails& zn) {
  // This test comes first because a slot answer replaces the whole result, without "response" or
  // "ads". Only the exact text "true" counts, and zones of other types fall through to the normal
  // answer. Type 4 gives its slots for external ads too, type 2 does not.
  if (helper::GetUrlParam(r, "position") == "true") {
    if (zn.Vidtype == 4) return slotPositions(zn.Infeedads, zn.Infeedpos);
    if (zn.Vidtype == 2 && !ad.External) return slotPositions(zn.Adinterval, zn.Adposition);
  }
  return Json{{"response", "success"}, {"ads", adsOf(ad, zn)}};
}

// Builds the URLs and the VAST text once, stores them in adDetails for the caller as well, then
// lets OutstreamSdkMap shape the answer. adDetails is therefore changed even when the request
// asked for slot positions and the answer carries none of these values.
Json AdRenderOutstreamVideoAdSDK(AdDetails& adDetails, const platform::HttpRequest& r,
                                 const structure::ZoneDetails& zn) {
  using helper::IntToString;
  OutstreamSdkAd ad;
  // Without a landing URL Click_url stays empty, and the answers carry it as an empty text.
  if (!adDetails.Url.empty()) {
    ad.Click_url = DeliveryBase() + "/ck.php?kqparams=2__bannerid=" + IntToString(adDetails.Ad_id) +
                   "__campaignid=" + IntToString(adDetails.Placement_id) + "__zoneid=" + IntToString(zn.Zoneid) +
                   "__kqdest=" + adDetails.Url;
  }
  ad.Imp_url = ImpressionUrl(adDetails.Ad_id, adDetails.Placement_id, zn.Zoneid);
  // The text is empty when the banner's "vid_type" is neither "Internal" nor "External"; the
  // answer is built all the same, with an empty video.
  ad.Video = vastXml(adDetails, zn);
  // Only nativeVideo reads this map, and adsOf reaches it for type 2 alone. vastXml decodes the
  // parameters for itself, so it does not depend on this line.
  if (zn.Vidtype == 2) ad.Parameters = ReadBannerParameters(adDetails.Parameters);
  adDetails.Imp_url = ad.Imp_url;
  adDetails.Click_url = ad.Click_url;
  adDetails.Html = ad.Video;
  return OutstreamSdkMap(ad, r, zn);
}

}  // namespace adDelivery::ads
