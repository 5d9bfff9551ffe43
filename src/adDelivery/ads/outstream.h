// Outstream video: a video ad shown in the publisher's page rather than in a
// video player. For web tags the answer is a player page (HTML and script
// around the companion application's HTML5 player) whose player fetches its
// VAST from the companion application; for the mobile SDK it is a map of the
// banner's own VAST document and its tracking URLs, shaped by the zone's
// video type. External demand builds the same pages and maps around a
// bidder's markup. Every function here is safe from many threads: each works
// on its own values; ids and tokens come from the shared random source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adDelivery/ads/parameters.h"
#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/record.h"

namespace adDelivery::ads {

// webpath_protocol + webpath_admin + "/plugins/Outstream": where the
// companion application keeps the player assets and the VAST responders.
std::string OutstreamBase();
// The companion application's placeholder video.
std::string OutstreamPlaceholderVideo();

// The five ways a player page can sit in the publisher's page.
enum class OutstreamLayout { None, InArticle, NativeCard, Interstitial, InFeed, InBanner };

// Everything one player page is built from; the two sources of pages
// (booked banners and bidder markup) differ only in these values.
struct OutstreamPage {
  OutstreamLayout Layout = OutstreamLayout::None;
  std::string VastTag;      // the URL the player fetches its VAST from
  std::string VideoSource;  // the placeholder video the player replaces
  std::string EventUrl;     // event names are appended; empty: events are not sent
  bool LeadStyle = false;   // interstitial only: one more style element before the page
  BannerParameters Parameters;  // native card and in-banner texts
  std::string ZoneSize;     // in-banner size, the zone_size query value
};

// The page for page.Layout; "" for OutstreamLayout::None.
std::string OutstreamPlayerPage(const OutstreamPage& page);

// The native member of an SDK answer (in-article and in-feed video); each
// key is left out when empty.
struct OutstreamSDKNv_ad {
  std::string Ad_type;
  std::string Video;
  std::vector<std::string> Imptracker;
  std::string Clktracker;
};
SSP_RECORD(OutstreamSDKNv_ad, SSP_FIELD_OMIT(Ad_type, "ad_type"), SSP_FIELD_OMIT(Video, "video"),
           SSP_FIELD_OMIT(Imptracker, "imptracker"), SSP_FIELD_OMIT(Clktracker, "clktracker"))

// Everything one SDK answer is built around.
struct OutstreamSdkAd {
  std::string Video;      // the VAST document, or a bidder's markup
  std::string Imp_url;
  std::string Click_url;
  // Booked banners have a native video form (type 2) and an impression URL in
  // the interstitial's ad tag; bidder markup has neither and keys its rewards by index.
  bool External = false;
  BannerParameters Parameters;  // the native video form's texts
};

// The SDK answer for the zone's video type, or its slot positions when the
// request's position value is "true".
platform::Json OutstreamSdkMap(const OutstreamSdkAd& ad, const platform::HttpRequest& r,
                               const structure::ZoneDetails& zn);

// The banner's outstream VAST 3.0 document: inline for vid_type "Internal",
// wrapper for "External", "" otherwise.
std::string vastXml(const AdDetails& adDetails, const structure::ZoneDetails& zn);
// Writes the banner's player page into adDetails.Html ("" when its ad_type
// names no layout); Imp_url and Click_url are left as they are.
void AdRenderOutstreamVideoAd(AdDetails& adDetails, const platform::HttpRequest& r,
                              const structure::ZoneDetails& zn);
// The SDK answer for the banner; writes its VAST, impression and click URLs
// into adDetails (Html, Imp_url, Click_url).
platform::Json AdRenderOutstreamVideoAdSDK(AdDetails& adDetails, const platform::HttpRequest& r,
                                           const structure::ZoneDetails& zn);

}  // namespace adDelivery::ads
