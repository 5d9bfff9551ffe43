// The frame every VAST and DAAST document shares, and the linear documents.
// Each document is a row of a table: which header elements, which events,
// and which parts of the Linear element it writes.
#include "adDelivery/ads/vast.h"

namespace adDelivery::ads {

// Bare element with no indent or newline. Both the linear and the overlay documents pass it
// through Line at depth 5, just inside Creative.
const std::string_view kUniversalAdId =
    "<UniversalAdId idRegistry=\"unknown\" idValue=\"unknown\">unknown</UniversalAdId>";

namespace {

// Entries come in two kinds. AdSystem, AdTitle, AdServingId, Description and AdTagUri are wrapped
// here in their tag at depth 3. The others are returned as they stand, because PrepareVastParts
// has already built them as complete lines. An optional part that was left empty, such as
// expiretime without an expiry, therefore adds nothing. The title, system and description values
// are already escaped, so escaping them here would do it twice.
std::string headElement(VastHead h, const VastFrame& f, const VastParts& p, std::string_view tagUri) {
  switch (h) {
    case VastHead::AdSystem: {
      // The document's own version is repeated on AdSystem, so a 4.1 frame with systemVersion set
      // gives <AdSystem version="4.1">.
      const std::string version = f.systemVersion ? " version=\"" + std::string(f.version) + "\"" : "";
      return Line(3, "<AdSystem" + version + ">" + p.adSystem + "</AdSystem>");
    }
    case VastHead::AdTitle: return Line(3, "<AdTitle>" + p.adTitle + "</AdTitle>");
    case VastHead::AdServingId: return Line(3, "<AdServingId>" + p.adservingid + "</AdServingId>");
    case VastHead::Advertiser: return p.advertiser;
    case VastHead::Description: return Line(3, "<Description>" + p.description + "</Description>");
    case VastHead::Expires: return p.expiretime;
    case VastHead::Verifications: return p.adVerifications;
    case VastHead::Viewable: return p.viewableImpression;
    case VastHead::Categories: return p.iabcategory;
    case VastHead::Pricing: return p.pricing;
    case VastHead::Impression: return p.impression;
    // Unlike the values in p, the tag address arrives as stored, so it gets its CDATA section
    // here.
    case VastHead::AdTagUri: return Line(3, "<VASTAdTagURI>" + CdataSpaced(tagUri) + "</VASTAdTagURI>");
  }
  return "";
}

// Vast2 writes only a ClickThrough, Vast3 the block prepared with third-party tracking, and Daast
// a VideoClicks element that is present even without a landing address.
enum class Clicks { Vast2, Vast3, Daast };
// None leaves out the MediaFiles element altogether, Vast2 writes the main file alone, Vast4 adds
// the alternates, the interactive file and the mezzanine, and Vast41 also puts closed captions in
// front.
enum class Media { None, Vast2, Vast4, Vast41 };
// What follows Creatives: nothing, or (DAAST) a CompanionAds element, empty
// or holding the companion creative once more (pod ads).
enum class Trailing { None, EmptyCompanionAds, CompanionAds };

// What a linear document writes around its frame.
struct LinearShape {
  VastFrame frame;
  bool universalAdId;
  bool skip;      // skipoffset on Linear
  bool duration;
  // Not owned. It points to one of the event tables below and must not be null, since linearAd
  // dereferences it without a check.
  const std::vector<VastEvent>* events;
  // Whether the progress event carries the stored offset. It has no effect on a table without a
  // progress entry.
  bool progressOffset;
  Clicks clicks;
  Media media;
  bool icon;
  Trailing trailing;
};

// In each pair the first name goes into the document's event attribute and the second into the
// tracking URL, so firstQuartile is reported as event=firstquartile. The order of a table is the
// order of the Tracking elements written.
const std::vector<VastEvent> kEvents20 = {
    {"start", "start"}, {"firstQuartile", "firstquartile"}, {"midpoint", "midpoint"},
    {"thirdQuartile", "thirdquartile"}, {"complete", "complete"}, {"pause", "pause"}, {"mute", "mute"},
    {"fullscreen", "fullscreen"}, {"unmute", "unmute"}, {"rewind", "rewind"}, {"resume", "resume"}};
const std::vector<VastEvent> kEvents30Inline = {
    {"start", "start"}, {"firstQuartile", "firstquartile"}, {"midpoint", "midpoint"},
    {"thirdQuartile", "thirdquartile"}, {"complete", "complete"}, {"pause", "pause"}, {"mute", "mute"},
    {"fullscreen", "fullscreen"}, {"unmute", "unmute"}, {"closeLinear", "closeLinear"},
    {"acceptInvitationLinear", "acceptInvitationLinear"}, {"skip", "skip"}, {"progress", "progress"},
    {"exitFullscreen", "exitfullscreen"}, {"rewind", "rewind"}, {"resume", "resume"}};
// Holds the same sixteen events as the inline table, but with acceptInvitationLinear ahead of
// closeLinear. Merging the two would change the element order of one form.
const std::vector<VastEvent> kEvents30Wrapper = {
    {"start", "start"}, {"firstQuartile", "firstquartile"}, {"midpoint", "midpoint"},
    {"thirdQuartile", "thirdquartile"}, {"complete", "complete"}, {"pause", "pause"}, {"mute", "mute"},
    {"fullscreen", "fullscreen"}, {"unmute", "unmute"}, {"acceptInvitationLinear", "acceptInvitationLinear"},
    {"closeLinear", "closeLinear"}, {"skip", "skip"}, {"progress", "progress"},
    {"exitFullscreen", "exitfullscreen"}, {"rewind", "rewind"}, {"resume", "resume"}};
// Shared by the 4.0, 4.1 and DAAST shapes. Against the 3.0 tables it has no fullscreen,
// exitFullscreen or closeLinear, and it adds timeSpentViewing, otherAdInteraction, playerExpand
// and playerCollapse.
const std::vector<VastEvent> kEvents4 = {
    {"start", "start"}, {"firstQuartile", "firstquartile"}, {"midpoint", "midpoint"},
    {"thirdQuartile", "thirdquartile"}, {"complete", "complete"}, {"pause", "pause"}, {"mute", "mute"},
    {"unmute", "unmute"}, {"acceptInvitationLinear", "acceptInvitationLinear"}, {"skip", "skip"},
    {"progress", "progress"}, {"rewind", "rewind"}, {"resume", "resume"},
    {"timeSpentViewing", "timeSpentViewing"}, {"otherAdInteraction", "otherAdInteraction"},
    {"playerExpand", "playerExpand"}, {"playerCollapse", "playerCollapse"}};

using H = VastHead;
// The order here is the order in the document. Shapes below read this vector in their own
// initializers, and the objects of one source file are initialised from top to bottom, so it must
// stay above them.
const std::vector<VastHead> kHead41 = {H::AdSystem, H::AdServingId, H::Advertiser, H::Description, H::Expires,
                                       H::AdTitle, H::Verifications, H::Viewable, H::Categories, H::Pricing,
                                       H::Impression};

// After the frame the values follow the field order of LinearShape. Here false, false, true mean
// no UniversalAdId, no skipoffset and a Duration. The initializers are positional, so a new field
// in the struct has to be added at the same place in every row.
const LinearShape kVast20Inline = {{"VAST", "2.0", VastAdAttrs::None, false, false, false,
                                    {H::AdSystem, H::AdTitle, H::Impression}},
                                   false, false, true, &kEvents20, false, Clicks::Vast2, Media::Vast2, false, Trailing::None};
// Differs from the inline form in its container, the added AdTagUri and Media::None, since a
// wrapper names another document instead of carrying files.
const LinearShape kVast20Wrapper = {{"VAST", "2.0", VastAdAttrs::None, true, false, false,
                                     {H::AdSystem, H::AdTitle, H::Impression, H::AdTagUri}},
                                    false, false, true, &kEvents20, false, Clicks::Vast2, Media::None, false, Trailing::None};
// Compared with 2.0 inline this adds Pricing, the skipoffset attribute, the offset on progress and
// third-party click tracking.
const LinearShape kVast30Inline = {{"VAST", "3.0", VastAdAttrs::None, false, false, false,
                                    {H::AdSystem, H::AdTitle, H::Pricing, H::Impression}},
                                   false, true, true, &kEvents30Inline, true, Clicks::Vast3, Media::Vast2, false,
                                   Trailing::None};
// Its event table contains progress, but progressOffset is false, so that event is written without
// an offset.
const LinearShape kVast30Wrapper = {{"VAST", "3.0", VastAdAttrs::None, true, false, false,
                                     {H::AdSystem, H::AdTitle, H::Pricing, H::Impression, H::AdTagUri}},
                                    false, false, true, &kEvents30Wrapper, false, Clicks::Vast3, Media::None, false,
                                    Trailing::None};
// Brings in conditionalAd on the Ad element, UniversalAdId, the extra media files and Icons.
const LinearShape kVast40Inline = {{"VAST", "4.0", VastAdAttrs::Conditional, false, false, true,
                                    {H::AdSystem, H::AdTitle, H::Verifications, H::Viewable, H::Categories,
                                     H::Pricing, H::Impression}},
                                   true, true, true, &kEvents4, true, Clicks::Vast3, Media::Vast4, true, Trailing::None};
// Has neither Duration nor AdTitle, and still writes tracking events, clicks and the icon.
const LinearShape kVast40Wrapper = {{"VAST", "4.0", VastAdAttrs::Conditional, true, true, true,
                                     {H::AdSystem, H::Viewable, H::Pricing, H::Impression, H::AdTagUri}},
                                    false, false, false, &kEvents4, false, Clicks::Vast3, Media::None, true, Trailing::None};
// Carries adType in place of conditionalAd, and is the one shape whose MediaFiles begin with
// closed captions.
const LinearShape kVast41Inline = {{"VAST", "4.1", VastAdAttrs::AdType, false, false, true, kHead41},
                                   true, true, true, &kEvents4, true, Clicks::Vast3, Media::Vast41, true, Trailing::None};
const LinearShape kVast41Wrapper = {{"VAST", "4.1", VastAdAttrs::Conditional, true, true, true,
                                     {H::AdSystem, H::AdServingId, H::Advertiser, H::Description, H::Expires,
                                      H::Viewable, H::Pricing, H::Impression, H::AdTagUri}},
                                    false, false, false, &kEvents4, false, Clicks::Vast3, Media::None, true, Trailing::None};
// Matches the 4.1 inline shape in head and events. It differs in the root name, the DAAST click
// block, the lack of captions and the CompanionAds element after Creatives.
const LinearShape kDaastInline = {{"DAAST", "4.1", VastAdAttrs::AdType, false, false, true, kHead41},
                                  true, true, true, &kEvents4, true, Clicks::Daast, Media::Vast4, true, Trailing::EmptyCompanionAds};
const LinearShape kDaastWrapper = {{"DAAST", "4.1", VastAdAttrs::AdType, true, false, true, kHead41},
                                   true, true, true, &kEvents4, true, Clicks::Daast, Media::Vast4, true, Trailing::EmptyCompanionAds};

// A pod's VAST 3.0 wrapper carries the wrapper flags and a versioned AdSystem;
// its DAAST ad repeats the companion after Creatives.
const LinearShape kPodVast30Wrapper = {{"VAST", "3.0", VastAdAttrs::None, true, true, true,
                                        {H::AdSystem, H::AdTitle, H::Pricing, H::Impression, H::AdTagUri}},
                                       false, false, true, &kEvents30Wrapper, false, Clicks::Vast3, Media::None,
                                       false, Trailing::None};
// The frame asks for no Ad attributes, and a pod would not read that setting anyway: PodAd writes
// the attributes itself and linearAd passes them on unchanged.
const LinearShape kPodDaastInline = {{"DAAST", "4.1", VastAdAttrs::None, false, false, true, kHead41},
                                     true, true, true, &kEvents4, true, Clicks::Daast, Media::Vast4, true,
                                     Trailing::CompanionAds};

// For Vast_type 1 to 3 the version and the inline flag decide alone. Any other value goes on to
// the ad type: Vast_type 4 with Ad_type 2 and internal type 1 gives kVast41Inline, and the same
// with Ad_type 1 gives kDaastInline.
const LinearShape& linearShape(const VideoAd& v) {
  const bool inlineForm = v.Get_third_internal_type.Int64 == 1;
  switch (v.Vast_type) {
    case 1: return inlineForm ? kVast20Inline : kVast20Wrapper;
    case 2: return inlineForm ? kVast30Inline : kVast30Wrapper;
    case 3: return inlineForm ? kVast40Inline : kVast40Wrapper;
  }
  if (v.Ad_type.Int64 == 2) return inlineForm ? kVast41Inline : kVast41Wrapper;
  if (v.Ad_type.Int64 == 1 && inlineForm) return kDaastInline;
  return kDaastWrapper;
}

// The form of a pod's Ad for the banner; none for the combinations a pod skips.
const LinearShape* podShape(const VideoAd& v) {
  // For Vast_type 2 and 3 only the value 1 means inline and everything else is a wrapper. For
  // Vast_type 4 the value must be exactly 1 or 2 to match a case.
  const int64_t kind = v.Get_third_internal_type.Int64;
  switch (v.Vast_type) {
    case 2: return kind == 1 ? &kVast30Inline : &kPodVast30Wrapper;
    case 3: return kind == 1 ? &kVast40Inline : &kVast40Wrapper;
    case 4:
      if (v.Ad_type.Int64 == 2 && kind == 1) return &kVast41Inline;
      // Ad_type 0 is accepted beside 2 for the wrapper only. With kind 1 and Ad_type 0 the banner
      // falls through to nullptr.
      if ((v.Ad_type.Int64 == 2 || v.Ad_type.Int64 == 0) && kind == 2) return &kVast41Wrapper;
      if (v.Ad_type.Int64 == 1 && kind == 1) return &kPodDaastInline;
      return nullptr;
  }
  // Vast_type 1 ends here too, so a 2.0 banner adds no Ad to a pod.
  return nullptr;
}

std::string videoClicks(Clicks c, const VastParts& p) {
  switch (c) {
    case Clicks::Vast2:
      // No landing address means no VideoClicks element at all.
      if (p.clickurl.empty()) return "";
      return Line(6, "<VideoClicks>") + Line(7, "<ClickThrough>" + Cdata(p.clickurl) + "</ClickThrough>") +
             Line(6, "</VideoClicks>");
    // PrepareLinearParts builds this block only when there is a click URL, so it is empty
    // otherwise and needs no test here.
    case Clicks::Vast3: return p.videoClicksVast;
    case Clicks::Daast: {
      const std::string through =
          p.clickurl.empty() ? "" : Line(7, "<ClickThrough>" + Cdata(p.clickurl) + "</ClickThrough>");
      // The tracking and custom click lines are filled only together with clickurl, so without a
      // landing address this writes an opening and a closing VideoClicks tag with nothing between
      // them.
      return Line(6, "<VideoClicks>") + through + p.clickTracking + p.customClick + Line(6, "</VideoClicks>");
    }
  }
  return "";
}

// Joins lines that were prepared earlier. A file that was not stored is an empty string and simply
// disappears, so only the choice of Media needs testing here.
std::string mediaFiles(Media m, const VastParts& p) {
  if (m == Media::None) return "";
  std::string files = m == Media::Vast41 ? p.closedcaption : "";
  files += p.mediafile;
  if (m != Media::Vast2) files += p.mediafile1 + p.mediafile2 + p.interactivemediafile + p.mezzaninefile;
  return Line(6, "<MediaFiles>") + files + Line(6, "</MediaFiles>");
}

}  // namespace

// offsetAttrs is a ready attribute with its leading space, such as offset="5" after a blank. It is
// attached to the progress event alone, and passing an empty text writes that event without an
// offset.
std::string TrackingEvents(const VastParts& parts, const std::vector<VastEvent>& events,
                           std::string_view offsetAttrs) {
  std::string out = Line(6, "<TrackingEvents>");
  for (const VastEvent& e : events)
    out += TrackingEvent(parts, e.event, e.reported, e.event == "progress" ? offsetAttrs : "");
  return out + Line(6, "</TrackingEvents>");
}

// Glues finished fragments together without escaping anything. adAttrs must begin with its own
// space, and creatives and afterCreatives must be whole lines ending in a newline. The result
// starts at <Ad without a tab and ends at </Ad> without a newline, so whoever places it under a
// root supplies both.
std::string AdElement(const VastFrame& f, const VastParts& p, std::string_view adAttrs, std::string_view tagUri,
                      std::string_view creatives, std::string_view afterCreatives) {
  const std::string container = f.wrapper ? "Wrapper" : "InLine";
  std::string out = "<Ad" + std::string(adAttrs) + ">\n" +
                    Line(2, "<" + container + (f.wrapperFlags ? p.wrapperFlags : "") + ">");
  // The frame's list alone decides which header elements appear and in what order. tagUri may be
  // passed for an inline frame, where it goes unused unless the list has AdTagUri.
  for (VastHead h : f.head) out += headElement(h, f, p, tagUri);
  out += Line(3, "<Creatives>") + std::string(creatives) + Line(3, "</Creatives>") + std::string(afterCreatives);
  return out + Line(2, "</" + container + ">") + Tabs(1) + "</Ad>";
}

// content is inserted untouched right after the opening tag, so the line breaks around it are the
// caller's job. The same root name opens and closes the document, which is how VAST and DAAST
// share this code.
std::string VastRoot(std::string_view root, std::string_view version, std::string_view content) {
  std::string out = "<";
  out.append(root).append(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"").append(version);
  out.append("\" xsi:noNamespaceSchemaLocation=\"vast.xsd\">").append(content).append("</").append(root).append(">");
  return out;
}

namespace {

// A document of the one Ad element, on a line of its own under the root.
std::string oneAdDocument(const VastFrame& f, std::string_view ad) {
  // The leading newline and tab put <Ad on its own line at depth 1, and the newline after it puts
  // the closing root tag at the start of a line.
  std::string content = "\n";
  content.append(Tabs(1)).append(ad).append("\n");
  return VastRoot(f.root, f.version, content).append("\n");
}

}  // namespace

// For creatives that are already built, as the overlay's are. The id is always written; the frame
// then selects conditionalAd, adType or neither.
std::string VastDocument(const VastFrame& f, const VastParts& p, std::string_view tagUri,
                         std::string_view creatives, std::string_view afterCreatives) {
  // Each attribute starts with a space because AdElement appends the text directly to <Ad.
  std::string adAttrs = " id=\"" + p.adId + "\"";
  if (f.adAttrs == VastAdAttrs::Conditional) adAttrs += " conditionalAd=\"" + p.conditionalAd + "\"";
  if (f.adAttrs == VastAdAttrs::AdType) adAttrs += " adType=\"" + p.adType + "\"";
  const std::string ad = AdElement(f, p, adAttrs, tagUri, creatives, afterCreatives);
  return oneAdDocument(f, ad);
}

namespace {

// The Ad element of a linear banner in shape s with the Ad attributes given.
std::string linearAd(const LinearShape& s, const VastParts& p, const VideoAd& v, std::string_view adAttrs) {
  // Two conditions must hold for a skipoffset: the shape allows it, and p.skip is not empty, which
  // depends on a stored skip duration. p.skip brings its own leading space.
  std::string linear = Line(5, "<Linear" + (s.skip ? p.skip : "") + ">");
  if (s.duration) linear += Line(6, "<Duration>" + p.duration + "</Duration>");
  linear += TrackingEvents(p, *s.events, s.progressOffset ? p.skipProgress : "");
  linear += videoClicks(s.clicks, p) + mediaFiles(s.media, p) + (s.icon ? p.icon : "") + Line(5, "</Linear>");
  const std::string creative = Line(4, "<Creative>") + (s.universalAdId ? Line(5, kUniversalAdId) : "") + linear +
                               Line(4, "</Creative>");
  // A CompanionAds shape without companions takes the second branch and writes the empty element,
  // the same as EmptyCompanionAds. With Trailing::None the text stays empty.
  std::string trailing;
  if (s.trailing == Trailing::CompanionAds && !p.companions.empty())
    trailing = Line(3, "<CompanionAds>") + p.companions + Line(3, "</CompanionAds>");
  else if (s.trailing != Trailing::None)
    trailing = Line(3, "<CompanionAds></CompanionAds>");
  // Companion creatives go in front of the linear one inside Creatives. In a CompanionAds shape
  // the same text is therefore written a second time by way of trailing.
  return AdElement(s.frame, p, adAttrs, v.Vast_wrapper_url.String, p.companions + creative, trailing);
}

}  // namespace

// Expects parts that went through PrepareVastParts and then PrepareLinearParts. Without the second
// call the media files, the icon and the Vast3 click block would all be empty. The Ad attributes
// are chosen by the same rules as in VastDocument.
std::string LinearDocument(const VastParts& p, const VideoAd& v) {
  const LinearShape& s = linearShape(v);
  std::string adAttrs = " id=\"" + p.adId + "\"";
  if (s.frame.adAttrs == VastAdAttrs::Conditional) adAttrs += " conditionalAd=\"" + p.conditionalAd + "\"";
  if (s.frame.adAttrs == VastAdAttrs::AdType) adAttrs += " adType=\"" + p.adType + "\"";
  return oneAdDocument(s.frame, linearAd(s, p, v, adAttrs));
}

// Returns a bare Ad element without a root, so several can be joined under one VastRoot. An empty
// string means the banner has no form in a pod.
std::string PodAd(const VastParts& p, const VideoAd& v, int64_t sequence) {
  const LinearShape* s = podShape(v);
  if (!s) return "";
  // Every pod Ad gets sequence and conditionalAd, whatever its frame says about attributes. Banner
  // 7 in second place gives id="7", sequence="2" and its conditionalAd value.
  return linearAd(*s, p, v,
                  " id=\"" + p.adId + "\"  sequence=\"" + std::to_string(sequence) + "\"  conditionalAd=\"" +
                      p.conditionalAd + "\"");
}

}  // namespace adDelivery::ads
