// The bidder's VAST in the outstream player page of the zone's video type, or in
// the SDK map; ads/outstream*.cpp write both, as for a booked banner.
#include "adDelivery/ads_external/outstream_external.h"

#include "adDelivery/ads/outstream.h"

namespace adDelivery::ads_external {

std::string AdRenderOutstreamVideoAd_external(std::string_view vastTagUrl, int64_t vidtype) {
  using ads::OutstreamLayout;
  ads::OutstreamPage page;
  if (vidtype == 1) page.Layout = OutstreamLayout::InArticle;
  else if (vidtype == 3) page.Layout = OutstreamLayout::Interstitial;
  else if (vidtype == 4) page.Layout = OutstreamLayout::InFeed;
  else return "";
  page.VastTag = std::string(vastTagUrl);
  page.VideoSource = ads::OutstreamPlaceholderVideo();
  // No banner of ours is behind the page, so it leaves EventUrl empty and
  // sends our event script nothing to count.
  page.LeadStyle = page.Layout == OutstreamLayout::Interstitial;
  return ads::OutstreamPlayerPage(page);
}

platform::Json AdRenderOutstreamVideoAdSDK(std::string_view markup, const platform::HttpRequest& r,
                                           const structure::ZoneDetails& zn) {
  ads::OutstreamSdkAd ad;
  ad.Video = std::string(markup);
  ad.External = true;
  return ads::OutstreamSdkMap(ad, r, zn);
}

}  // namespace adDelivery::ads_external
