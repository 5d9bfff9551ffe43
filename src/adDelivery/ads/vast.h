// The pieces of the VAST and DAAST documents, shared by the video renderers of
// this directory. A VastParts is made once per rendered ad and then only read;
// each fragment is a whole element text (with its line end) or "" when absent,
// so a document places fragments without testing them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adDelivery/ads/records.h"
#include "adDelivery/ads/video.h"

namespace adDelivery::ads {

struct VastParts {
  std::string adId;         // Banner_id of the element row, decimal
  std::string zoneId;
  std::string trackingUrl;  // event URL up to "&event="
  std::string adSystem, adTitle, description, duration;
  std::string conditionalAd;  // "true" or "false"
  std::string adType;         // "audio" or "video"
  std::string wrapperFlags;   // attribute text of a VAST 4 Wrapper
  std::string clickurl;
  std::string adservingid;
  std::string advertiser, expiretime;
  std::string impression, adVerifications, viewableImpression, iabcategory, pricing;
  std::string skip, skipProgress;  // attribute texts, each with its leading blank
  std::string companions;
  // Linear documents only (PrepareLinearParts).
  std::string clickTracking, customClick, videoClicksVast;
  std::string mediafile, mediafile1, mediafile2, interactivemediafile, mezzaninefile, closedcaption, icon;
};

// Loads the advertiser and categories and builds the fragments every document
// shares (all but companions).
VastParts PrepareVastParts(const AdDetails& ad, const VideoAd& v, int64_t zoneId, LookupReport report);
// Adds the fragments of linear documents: clicks, media files, captions, icons.
void PrepareLinearParts(VastParts& parts, const VideoAd& v);
// One Tracking element (depth of a TrackingEvents child) reporting reported.
std::string TrackingEvent(const VastParts& parts, std::string_view event, std::string_view reported,
                          std::string_view attrs = "");
// The companion Creative of the video banner v for the companion's details.
std::string CompanionCreative(const VideoAd& v, const AdDetails& video, const AdDetails& companion);
// The companion Creative of v, its banner loaded by id; "" when v names none.
std::string Companions(const VideoAd& v, const AdDetails& video);

// The elements a document writes under InLine or Wrapper, before Creatives.
enum class VastHead {
  AdSystem, AdTitle, AdServingId, Advertiser, Description, Expires,
  Verifications, Viewable, Categories, Pricing, Impression, AdTagUri
};
// The attributes of the Ad element besides its id.
enum class VastAdAttrs { None, Conditional, AdType };

// The frame of one document: root, Ad, InLine or Wrapper and what precedes Creatives.
struct VastFrame {
  std::string_view root;  // "VAST" or "DAAST"
  std::string_view version;
  VastAdAttrs adAttrs;
  bool wrapper;        // Wrapper in place of InLine
  bool wrapperFlags;   // the Wrapper carries the VAST 4 wrapper flags
  bool systemVersion;  // AdSystem carries the document's version
  std::vector<VastHead> head;
};

// A VAST event name and the name reported to the event script.
struct VastEvent {
  std::string_view event, reported;
};

// The whole document of frame f around the content of Creatives; tagUri is the
// VASTAdTagURI value and afterCreatives what follows Creatives in the ad.
std::string VastDocument(const VastFrame& f, const VastParts& parts, std::string_view tagUri,
                         std::string_view creatives, std::string_view afterCreatives = "");
// The TrackingEvents element of a list; offsetAttrs goes on the progress event.
std::string TrackingEvents(const VastParts& parts, const std::vector<VastEvent>& events,
                           std::string_view offsetAttrs);
// The UniversalAdId element of a main creative.
extern const std::string_view kUniversalAdId;

// The Ad element (from "<Ad" to "</Ad>") of frame f around the content of Creatives.
std::string AdElement(const VastFrame& f, const VastParts& parts, std::string_view adAttrs, std::string_view tagUri,
                      std::string_view creatives, std::string_view afterCreatives);
// The root element with the standard attributes around content.
std::string VastRoot(std::string_view root, std::string_view version, std::string_view content);
// The sequenced Ad element of a linear banner in an ad pod; "" for a form a pod leaves out.
std::string PodAd(const VastParts& parts, const VideoAd& v, int64_t sequence);

// The linear document (-3 by -3 banners) that v's version, form and ad type choose.
std::string LinearDocument(const VastParts& parts, const VideoAd& v);
// The overlay document (-2 by -2 banners) that v's version and overlay format choose.
std::string OverlayDocument(const VastParts& parts, const VideoAd& v, const AdDetails& ad);

// Pieces of element text used by every builder above.
// A CDATA section of value (split where value holds "]]>"), without blanks
// inside, or with one blank each side.
std::string Cdata(std::string_view value);
std::string CdataSpaced(std::string_view value);
std::string Tabs(int depth);
std::string Line(int depth, std::string_view text);  // an element on a line of its own
// The click script URL of a video ad (no campaign) that goes on to landing.
std::string VideoClickUrl(std::string_view bannerId, std::string_view zoneId, std::string_view landing);
// The event script of the companion application, read afresh at each call.
std::string FcPath();

}  // namespace adDelivery::ads
