// The overlay documents: one NonLinear creative over the publisher's video,
// an image when the overlay format says so and a click area otherwise.
#include "adDelivery/ads/tracking.h"
#include "adDelivery/ads/vast.h"
#include "adDelivery/helper/helper.h"
#include "logger/logger.h"
#include "platform/xml.h"

namespace adDelivery::ads {

namespace {

// The last n characters of a UTF-8 text, the whole text when it is shorter.
// A character starts at every byte that is not a continuation byte, so a
// name is never cut inside a character.
std::string lastCharacters(std::string_view s, int n) {
  // Steps back byte by byte and counts a character only on reaching its first byte. For "aé", the
  // bytes 61 C3 A9, and n = 1, A9 is passed over as a continuation byte, C3 brings n to 0, and the
  // result is "é". An empty text or n = 0 gives an empty result.
  size_t at = s.size();
  while (at > 0 && n > 0) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) --n;
  }
  return std::string(s.substr(at));
}

// "image/" and the subtype, from the stored creative type or else the file
// name's last three characters; a shorter name is taken whole.
std::string creativeType(const VideoAd& v, const AdDetails& ad) {
  std::string subtype = v.Vast_creative_type.String;
  if (subtype.empty()) {
    logger::Out("len of s " + ad.Filename);
    subtype = lastCharacters(ad.Filename, 3);
    // Three characters cut "photo.jpeg" down to "peg". It is restored to "jpeg" here and then
    // shortened to "jpg" below, so the result is "image/jpg". A stored "jpeg" takes that last step
    // as well.
    if (subtype == "peg") subtype = "jpeg";
  }
  if (subtype == "jpeg") subtype = "jpg";
  return helper::ToLower("image/" + subtype);
}

// Both overlay forms share the click lines built first. Either line can be missing: the
// click-through needs a landing address, while third-party tracking is written whenever it is
// stored, even without one.
std::string nonLinear(const VastParts& p, const VideoAd& v, const AdDetails& ad) {
  std::string clicks;
  if (!ad.Url.empty()) {
    // The viewer is sent through the click script with banner and zone, not straight to the
    // landing address.
    const std::string url = VideoClickUrl(p.adId, p.zoneId, ad.Url);
    clicks += Line(7, "<NonLinearClickThrough>" + Cdata(url) + "</NonLinearClickThrough>");
  }
  if (!v.Vast_thirdparty_clicktracking.String.empty())
    clicks += Line(7, "<NonLinearClickTracking>" + Cdata(v.Vast_thirdparty_clicktracking.String) +
                          "</NonLinearClickTracking>");
  // Without an image the element holds only the clicks and has no size or resource.
  // OverlayDocument makes the same comparison to choose between InLine and Wrapper, so the two
  // tests have to stay in step.
  if (v.Vast_overlay_format.String != "image_overlay")
    return Line(6, "<NonLinear id=\"overlay\">") + clicks + Line(6, "</NonLinear>");

  // Width and height are written even when they are 0. The suggested duration appears only when
  // stored, and for the expanded sizes 0 counts as not set.
  std::string attrs = " id=\"overlay\" width=\"" + std::to_string(v.Vast_overlay_width.Int64) + "\" height=\"" +
                      std::to_string(v.Vast_overlay_height.Int64) +
                      "\" maintainAspectRatio=\"true\" scalable=\"true\"";
  if (!v.Vast_overlay_expandedminduration.String.empty())
    attrs += " minSuggestedDuration=\"" + platform::XmlAttr(v.Vast_overlay_expandedminduration.String) + "\"";
  if (v.Vast_overlay_expanded_width.Int64 != 0)
    attrs += " expandedWidth=\"" + std::to_string(v.Vast_overlay_expanded_width.Int64) + "\"";
  if (v.Vast_overlay_expanded_height.Int64 != 0)
    attrs += " expandedHeight=\"" + std::to_string(v.Vast_overlay_expanded_height.Int64) + "\"";
  return Line(6, "<NonLinear" + attrs + ">") +
         Line(7, "<StaticResource creativeType=\"" + platform::XmlAttr(creativeType(v, ad)) + "\">" +
                     Cdata(ImagesBase() + "/" + ad.Filename) + "</StaticResource>") +
         clicks + Line(6, "</NonLinear>");
}

// As in the linear tables, the first name goes into the document and the second is reported in the
// tracking URL.
const std::vector<VastEvent> kEvents20 = {{"creativeView", "creativeView"},
                                          {"expand", "expand"},
                                          {"collapse", "collapse"},
                                          {"acceptInvitation", "acceptInvitation"},
                                          {"close", "close"}};
const std::vector<VastEvent> kEvents30 = {
    {"creativeView", "creativeView"}, {"expand", "expand"}, {"collapse", "collapse"}};
// Some document names change in version 4 while the reported ones do not: adExpand still reports
// expand and adCollapse still reports collapse, as in the older tables. minimize is reported as
// exitfullscreen.
const std::vector<VastEvent> kEvents4 = {{"creativeView", "creativeView"},
                                         {"adExpand", "expand"},
                                         {"adCollapse", "collapse"},
                                         {"acceptInvitation", "acceptInvitation"},
                                         {"close", "close"},
                                         {"overlayViewDuration", "overlayViewDuration"},
                                         {"otherAdInteraction", "otherAdInteraction"},
                                         {"minimize", "exitfullscreen"}};

struct OverlayShape {
  VastFrame frame;
  bool universalAdId;
  const std::vector<VastEvent>* events;
};

using H = VastHead;
// The first index is the version, in the order 2.0, 3.0, 4.0, 4.1. The second is the form: 0 for
// an image as InLine, 1 for the rest as Wrapper with an AdTagUri. OverlayDocument computes both
// indexes, so rows and columns can't be reordered without changing it.
const OverlayShape kShapes[4][2] = {
    {{{"VAST", "2.0", VastAdAttrs::None, false, false, false, {H::AdSystem, H::AdTitle, H::Impression}},
      false, &kEvents20},
     {{"VAST", "2.0", VastAdAttrs::None, true, false, false, {H::AdSystem, H::AdTitle, H::Impression, H::AdTagUri}},
      false, &kEvents20}},
    {{{"VAST", "3.0", VastAdAttrs::None, false, false, false, {H::AdSystem, H::AdTitle, H::Pricing, H::Impression}},
      false, &kEvents30},
     {{"VAST", "3.0", VastAdAttrs::None, true, false, false,
       {H::AdSystem, H::AdTitle, H::Pricing, H::Impression, H::AdTagUri}},
      false, &kEvents30}},
    {{{"VAST", "4.0", VastAdAttrs::None, false, false, false,
       {H::AdSystem, H::AdTitle, H::Verifications, H::Viewable, H::Categories, H::Pricing, H::Impression}},
      true, &kEvents4},
     {{"VAST", "4.0", VastAdAttrs::Conditional, true, true, true,
       {H::AdSystem, H::Viewable, H::Categories, H::Pricing, H::Impression, H::AdTagUri}},
      false, &kEvents4}},
    {{{"VAST", "4.1", VastAdAttrs::None, false, false, false,
       {H::AdSystem, H::AdTitle, H::AdServingId, H::Advertiser, H::Description, H::Expires, H::Verifications,
        H::Viewable, H::Categories, H::Pricing, H::Impression}},
      true, &kEvents4},
     {{"VAST", "4.1", VastAdAttrs::Conditional, true, true, true,
       {H::AdSystem, H::AdServingId, H::Advertiser, H::Description, H::Expires, H::Viewable, H::Categories,
        H::Pricing, H::Impression, H::AdTagUri}},
      false, &kEvents4}},
};

}  // namespace

std::string OverlayDocument(const VastParts& p, const VideoAd& v, const AdDetails& ad) {
  // Values 1 to 3 map to rows 0 to 2. Anything else, such as 4, 0 or a negative number, uses the
  // 4.1 row, which keeps the index inside the table.
  const int version = v.Vast_type >= 1 && v.Vast_type <= 3 ? static_cast<int>(v.Vast_type) - 1 : 3;
  const OverlayShape& s = kShapes[version][v.Vast_overlay_format.String == "image_overlay" ? 0 : 1];
  // The tracking events come before NonLinear inside NonLinearAds. No offset is passed because
  // none of the overlay tables has a progress event.
  const std::string creative = Line(4, "<Creative id=\"" + p.adId + "\" sequence=\"1\">") +
                               (s.universalAdId ? Line(5, kUniversalAdId) : "") + Line(5, "<NonLinearAds>") +
                               TrackingEvents(p, *s.events, "") + nonLinear(p, v, ad) + Line(5, "</NonLinearAds>") +
                               Line(4, "</Creative>");
  // Here the companions follow the overlay creative, whereas a linear document puts them first.
  // The tag address comes from the overlay's own wrapper field, not from Vast_wrapper_url.
  return VastDocument(s.frame, p, v.Vast_overlay_wrapper.String, creative + p.companions);
}

}  // namespace adDelivery::ads
