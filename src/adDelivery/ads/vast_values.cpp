// The values and fragments the VAST documents share. Stored values go in
// through the XML escaping helpers, so a name with "&" or "<", or a CDATA value
// with "]]>", leaves every document well-formed; values that need nothing
// come out as stored.

#include <cstdio>

#include "adDelivery/ads/tracking.h"
#include "adDelivery/ads/vast.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "platform/xml.h"

namespace adDelivery::ads {

namespace {

using configuration::GetConfig;
using platform::XmlAttr;
using platform::XmlText;

std::string num(int64_t n) { return std::to_string(n); }

// Always four decimals, so 2.5 becomes "2.5000". snprintf never writes past the buffer; a number
// too long for it would be cut to 63 characters.
std::string pricingText(double revenue) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", revenue);
  return buf;
}

// Only the codes "1" and "2" have an element. Any other code, including an empty one, yields
// nothing, so that entry drops out.
std::string verification(std::string_view kind, std::string_view url) {
  std::string element;
  if (kind == "1") element = "JavaScriptResource";
  else if (kind == "2") element = "FlashResource";
  else return "";
  return Line(4, "<Verification>") + Line(5, "<" + element + ">" + Cdata(url) + "</" + element + ">") +
         Line(4, "</Verification>");
}

std::string adVerifications(const VideoAd& v) {
  if (v.Vast4_verificationurl1.String.empty() && v.Vast4_verificationurl2.String.empty()) return "";
  const std::string inner = verification(v.Vast4_adverificationtype1.String, v.Vast4_verificationurl1.String) +
                            verification(v.Vast4_adverificationtype2.String, v.Vast4_verificationurl2.String);
  // A URL can be stored with a type code that verification doesn't know. This second test keeps an
  // AdVerifications element with nothing in it out of the document.
  if (inner.empty()) return "";
  return Line(3, "<AdVerifications>") + inner + Line(3, "</AdVerifications>");
}

// The size is fixed at 640 by 480 and delivery is shared by all files of the banner. Only bitrate,
// type and address differ from call to call. The address goes in last and gets its CDATA section
// here, so callers pass it as stored.
std::string mediaFile(const VideoAd& v, std::string_view bitrate, std::string_view type, std::string_view url) {
  return Line(7, "<MediaFile delivery=\"" + XmlAttr(v.Vast_video_delivery.String) + "\" bitrate=\"" + XmlAttr(bitrate) +
                     "\" width=\"640\" height=\"480\" type=\"" + XmlAttr(type) +
                     "\" scalable=\"true\" maintainAspectRatio=\"true\">" + CdataSpaced(url) + "</MediaFile>");
}

// Needs the flag set to 1 and then a usable source. Source 1 is a local file and needs a file
// name, source 2 takes the stored address as it is, and any other value writes nothing.
std::string mezzanine(const VideoAd& v) {
  if (v.Is_mezzininefile.Int64 != 1) return "";
  std::string url;
  if (v.Mezzanine_en.Int64 == 1 && !v.Internal_file.String.empty()) {
    // The three pieces are joined with no separator, so any slash between them must already be in
    // the configured values or the file name.
    url = GetConfig("protocol", "webpath") + GetConfig("mezzanine", "webpath") + v.Internal_file.String;
  } else if (v.Mezzanine_en.Int64 == 2) {
    url = v.Url_file.String;
  } else {
    return "";
  }
  return Line(7, "<Mezzanine>" + Cdata(url) + "</Mezzanine>");
}

// Each row serves two independent lookups, one by type code and one by language code. The type and
// the language in a row do not belong together.
struct captionCode {
  std::string_view code, type, language;
};
constexpr captionCode kCaptionCodes[] = {
    {"1", "text/srt", "en"}, {"2", "text/vtt", "zh-TW"}, {"3", "application/ttml+xml", "zh-CH"}};

// A file takes its type from its type code and its language from its language
// code; an unknown code gives an empty attribute.
std::string captionFile(std::string_view url, std::string_view typeCode, std::string_view languageCode) {
  std::string_view type, language;
  // There is no early exit because the two codes may match different rows: type code "1" with
  // language code "2" gives text/srt from the first row and zh-TW from the second.
  for (const captionCode& c : kCaptionCodes) {
    if (c.code == typeCode) type = c.type;
    if (c.code == languageCode) language = c.language;
  }
  return Line(8, "<ClosedCaptionFile type='" + std::string(type) + "' language='" + std::string(language) + "'>" +
                     Cdata(url) + "</ClosedCaptionFile>");
}

std::string closedCaptions(const VideoAd& v) {
  // The first caption file decides for all of them. When it is empty, the second and third are not
  // looked at.
  if (v.Vast_4_1_url.String.empty()) return "";
  std::string files = captionFile(v.Vast_4_1_url.String, v.Vast_4_1_type_file.String, v.Vast_4_1_language.String);
  if (!v.Vast_4_1_url_1.String.empty())
    files += captionFile(v.Vast_4_1_url_1.String, v.Vast_4_1_type_file_1.String, v.Vast_4_1_language_1.String);
  if (!v.Vast_4_1_url_2.String.empty())
    files += captionFile(v.Vast_4_1_url_2.String, v.Vast_4_1_type_file_2.String, v.Vast_4_1_language_2.String);
  return Line(7, "<ClosedCaptionFiles>") + files + Line(7, "</ClosedCaptionFiles>");
}

// The text between the first and the second "." of the last path element.
std::string iconExtension(std::string_view file) {
  const size_t slash = file.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const size_t dot = last.find('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view rest = last.substr(dot + 1);
  // Without a second dot find returns npos and the whole rest is taken, so "a/star.png" gives
  // "png", while "a/star.big.png" gives "big". Dots in directory names don't count, because only
  // the part after the last slash is searched.
  return std::string(rest.substr(0, rest.find('.')));
}

// Reads parts.trackingUrl, so PrepareVastParts must have run before. Without an icon file the
// whole Icons element is left out.
std::string icon(const VastParts& parts, const VideoAd& v) {
  const std::string& file = v.Vast_icon_filename.String;
  if (file.empty()) return "";
  const std::string ext = iconExtension(file);
  // The comparison is case-sensitive, and the file value is used as the address in both branches
  // without a host in front.
  const std::string resource = ext == "jpg" || ext == "jpeg"
                                   ? "<StaticResource creativeType=\"image/jpeg\">" + Cdata(file) + "</StaticResource>"
                                   : "<HTMLResource>" + Cdata(file) + "</HTMLResource>";
  std::string clicks;
  // Click elements appear only with a click address, whereas the view tracking further down is
  // written for every icon.
  if (!v.Icon_click_url.String.empty()) {
    clicks = Line(8, "<IconClicks>") +
             Line(9, "<IconClickThrough>" + Cdata(v.Icon_click_url.String) + " </IconClickThrough>") +
             Line(9, "<IconClickTracking>" + Cdata(parts.trackingUrl + "&event=icontrack") + "</IconClickTracking>") +
             Line(8, "</IconClicks>");
  }
  return Line(6, "<Icons>") +
         Line(7, "<Icon program=\"\" height= \"" + num(v.Vast_icon_height.Int64) + "\" width= \"" +
                     num(v.Vast_icon_width.Int64) + "\" xPosition= \"" + num(v.Vast_icon_xposition.Int64) +
                     "\" yPosition= \"" + num(v.Vast_icon_yposition.Int64) + "\" apiFramework=\"\" offset= \"" +
                     XmlAttr(v.Vast_icon_offset.String) + "\" duration= \"" + XmlAttr(v.Vast_icon_duration.String) +
                     "\">") +
         Line(8, resource) + clicks +
         Line(8, "<IconViewTracking>" + Cdata(parts.trackingUrl + "&event=iconimpression") + "</IconViewTracking>") +
         Line(7, "</Icon>") + Line(6, "</Icons>");
}

}  // namespace

std::string Cdata(std::string_view value) { return platform::XmlCdata(value); }
// The two spaces are inside the CDATA section and so belong to the value a player reads.
std::string CdataSpaced(std::string_view value) {
  std::string spaced = " ";
  spaced.append(value).append(" ");
  return platform::XmlCdata(spaced);
}
// depth must not be negative: the cast would turn -1 into a huge length and the string constructor
// would throw.
std::string Tabs(int depth) { return std::string(static_cast<size_t>(depth), '\t'); }
// Every fragment is built from such lines, each ending in a newline. That is why fragments can be
// joined with plain + and why an empty one leaves no blank line.
std::string Line(int depth, std::string_view text) { return Tabs(depth) + std::string(text) + "\n"; }
// The landing address comes last, behind its own marker, so any query string it has stays after
// the script's own parameters.
std::string VideoClickUrl(std::string_view bannerId, std::string_view zoneId, std::string_view landing) {
  return DeliveryBase() + "/cl.php?kqparams=2&bannerid=" + std::string(bannerId) + "&zoneid=" + std::string(zoneId) +
         "___kqdest=" + std::string(landing);
}
std::string FcPath() { return GetConfig("protocol", "webpath") + GetConfig("root", "webpath") + "/fc.php"; }

// The URL sits on its own line inside the CDATA section, so the newlines and tabs around it are
// part of the value. event and reported are inserted as given, which suits the fixed names in the
// event tables; attrs must bring its own leading space.
std::string TrackingEvent(const VastParts& parts, std::string_view event, std::string_view reported,
                          std::string_view attrs) {
  std::string url = "\n";
  url.append(Tabs(8)).append(parts.trackingUrl).append("&event=").append(reported).append("\n").append(Tabs(7));
  std::string element = "<Tracking event=\"";
  element.append(event).append("\"").append(attrs).append(">").append(Cdata(url)).append("</Tracking>");
  return Line(7, element);
}

// Fills what linear and overlay documents have in common. The ids come first because the click,
// tracking and serving values below are built from them. Fields without a stored value stay empty,
// and the document builders rely on that to leave elements out.
VastParts PrepareVastParts(const AdDetails& ad, const VideoAd& v, int64_t zoneId, LookupReport report) {
  VastParts p;
  p.adId = num(v.Banner_id);
  p.zoneId = num(zoneId);
  // An empty clickurl later switches off the click-through, tracking and custom click lines of a
  // linear document.
  if (!v.Vast_video_clickthrough_url.String.empty()) {
    p.clickurl = VideoClickUrl(num(ad.Ad_id), p.zoneId, v.Vast_video_clickthrough_url.String);
  }
  // A base address only. Each user appends "&event=" and a name, so it must keep ending in a
  // parameter.
  p.trackingUrl = FcPath() + "?script=tqvideoAds:tqvastEvent&bannerid=" + p.adId + "&zoneid=" + p.zoneId;
  // The random token makes the id differ from one call to the next, even for the same banner.
  p.adservingid = helper::Md5Hex(helper::RandToken(5) + p.adId);

  // This one record supplies the name, the expiry and the revenue used for Pricing, so it is
  // loaded before those fields are set.
  const Advertiser a = LoadAdvertiser(ad.Placement_id, report);
  p.advertiser = Line(3, "<Advertiser id=\"" + num(a.Clientid) + "\">" + XmlText(a.Clientname) + "</Advertiser>");
  if (!a.Clientexp.String.empty()) p.expiretime = Line(3, "<Expires>" + XmlText(a.Clientexp.String) + "</Expires>");

  // The server's own impression is written in every case, and a third-party one follows it as a
  // second element.
  p.impression = Line(3, "<Impression>" + Cdata(ImpressionUrl(ad.Ad_id, ad.Placement_id, zoneId, "&")) + "</Impression>");
  if (!v.Vast_thirdparty_impression.empty())
    p.impression += Line(3, "<Impression>" + Cdata(v.Vast_thirdparty_impression) + "</Impression>");
  p.adVerifications = adVerifications(v);
  // The three outcomes report to the same tracking address and differ only in the event name.
  p.viewableImpression =
      Line(3, "<ViewableImpression id=\"" + num(helper::RandNumber(10)) + "\">") +
      Line(4, "<Viewable>" + Cdata(p.trackingUrl + "&event=viewable") + "</Viewable>") +
      Line(4, "<NotViewable>" + Cdata(p.trackingUrl + "&event=notviewable") + "</NotViewable>") +
      Line(4, "<ViewUndetermined>" + Cdata(p.trackingUrl + "&event=viewundetermined") + "</ViewUndetermined>") +
      Line(3, "</ViewableImpression>");
  p.iabcategory = IabCategoryElements(v.Iabcategory.String);
  p.pricing = Line(3, "<Pricing model=\"CPM\" currency=\"USD\">" + Cdata(pricingText(a.Revenue.Float64)) +
                          "</Pricing>");
  // Any stored value other than 1, including an unset 0, gives "false".
  p.conditionalAd = v.Is_conditionalad.Int64 == 1 ? "true" : "false";
  // The leading space is part of the value, because linearAd appends it directly to the <Linear
  // tag name.
  if (!v.Vast_video_skip_duration.String.empty())
    p.skip = " skipoffset=\"" + XmlAttr(v.Vast_video_skip_duration.String) + "\"";
  if (!v.Vast_video_skip_progress_duration.String.empty())
    p.skipProgress = " offset=\"" + XmlAttr(v.Vast_video_skip_progress_duration.String) + "\"";

  // Ready for the document from here on: adSystem and adTitle as CDATA, description as escaped
  // text. headElement adds only the tags.
  p.adSystem = CdataSpaced(GetConfig("name", "app"));
  p.adTitle = CdataSpaced(ad.Name);
  p.description = XmlText(ad.Name);
  p.duration = helper::SecondsToTime(v.Vast_video_duration.Int64);
  // Only 1 means audio. Every other value, 0 included, is written as video.
  p.adType = v.Ad_type.Int64 == 1 ? "audio" : "video";
  p.wrapperFlags = " fallbackOnNoAd=\"" + num(v.Vast_wrapper_fallbacknoads) + "\" allowMultipleAds=\"" +
                   num(v.Vast_wrapper_allowmultipleads) + "\" followAdditionalWrappers=\"" +
                   num(v.Vast_wrapper_followadditional) + "\"";
  return p;
}

// Must run after PrepareVastParts, since it reads clickurl here and trackingUrl through icon.
void PrepareLinearParts(VastParts& p, const VideoAd& v) {
  // Without a landing address all three click fields stay empty, even when third-party click
  // tracking is stored.
  if (!p.clickurl.empty()) {
    if (!v.Vast_thirdparty_clicktracking.String.empty())
      p.clickTracking = Line(7, "<ClickTracking>" + Cdata(v.Vast_thirdparty_clicktracking.String) + "</ClickTracking>");
    if (!v.Vast_thirdparty_clickcustom.String.empty())
      p.customClick = Line(7, "<CustomClick>" + Cdata(v.Vast_thirdparty_clickcustom.String) + "</CustomClick >");
    // Copies clickTracking and customClick into the block, so both have to be set before this
    // line. The separate fields are still needed, because the DAAST form puts its block together
    // itself.
    p.videoClicksVast = Line(6, "<VideoClicks>") +
                        Line(7, "<ClickThrough>" + Cdata(p.clickurl) + "</ClickThrough>") + p.clickTracking +
                        p.customClick + Line(6, "</VideoClicks>");
  }
  // A stored video is served from the image host.
  std::string mainUrl = v.Vast_video_outgoing_filename.String;
  // Only the main file can be a local one. The two alternates below are written with their
  // addresses as stored.
  if (v.Vid_upload_type.String == "Internal") mainUrl = ImagesBase() + "/" + mainUrl;
  p.mediafile = mediaFile(v, v.Vast_video_bitrate.String, v.Vast_video_type.String, mainUrl);
  // An alternate is written only when it has a file name, and takes its own bitrate and type.
  // Otherwise its field stays empty and mediaFiles adds nothing for it.
  if (!v.Vast_video_outgoing_filename1.String.empty())
    p.mediafile1 = mediaFile(v, v.Vast_video_bitrate_1.String, v.Vast_video_type_1.String,
                             v.Vast_video_outgoing_filename1.String);
  if (!v.Vast_video_outgoing_filename2.String.empty())
    p.mediafile2 = mediaFile(v, v.Vast_video_bitrate_2.String, v.Vast_video_type_2.String,
                             v.Vast_video_outgoing_filename2.String);
  if (!v.Interactive_mediafile.String.empty())
    p.interactivemediafile =
        Line(7, "<InteractiveCreativeFile>" + Cdata(v.Interactive_mediafile.String) + "</InteractiveCreativeFile>");
  // These three decide for themselves whether there is anything to write and return an empty text
  // if not. Which of them a document uses is up to its shape: captions, for example, are read only
  // for Media::Vast41.
  p.mezzaninefile = mezzanine(v);
  p.closedcaption = closedCaptions(v);
  p.icon = icon(p, v);
}

}  // namespace adDelivery::ads
