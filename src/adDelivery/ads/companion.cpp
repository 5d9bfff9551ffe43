// The companion creative: a display banner shown beside the player, written
// as HTML inside an HTMLResource, with click and impression URLs for zone 0.
#include "adDelivery/ads/linked.h"
#include "adDelivery/ads/tracking.h"
#include "adDelivery/ads/vast.h"
#include "adDelivery/helper/helper.h"
#include "platform/xml.h"

namespace adDelivery::ads {

namespace {

// Companions of the "web" and "url" types carry this beacon id instead of a drawn one.
constexpr std::string_view kFixedBeacon = "c5a0d3e41e";

// The HTML of the companion banner by its storage type; "" for an unknown type.
std::string resourceHtml(const AdDetails& c) {
  const std::string w = std::to_string(c.Width), h = std::to_string(c.Height);
  // Drawn for every type, though the "web" and "url" branches use the fixed id instead.
  const std::string rand1 = helper::RandToken(5);
  // An empty Url leaves the click URL empty, and both link tags are then built from that empty
  // text.
  const std::string clickurl = c.Url.empty() ? "" : ClickUrl(c.Ad_id, c.Placement_id, 0, c.Url);
  const std::string clickStart = ClickTagStart(clickurl), clickEnd = ClickTagEnd(clickurl);
  const std::string impurl = ImpressionUrl(c.Ad_id, c.Placement_id, 0);
  const auto img = [&](std::string_view src) { return CreativeImg(src, c.Width, c.Height); };
  if (c.Type == "web")
    return " " + clickStart + img(ImagesBase() + "/" + c.Filename) + clickEnd + BeaconDiv(kFixedBeacon, impurl) + " ";
  if (c.Type == "sql")
    return clickStart + " " + img(StoredImageUrl(c.Filename, c.Contenttype)) + clickEnd + BeaconDiv(rand1, impurl) +
           " ";
  if (c.Type == "url") return clickStart + " " + img(c.Imageurl) + clickEnd + BeaconDiv(kFixedBeacon, impurl) + " ";
  if (c.Type == "txt") return " " + clickStart + c.Bannertext + clickEnd + BeaconDiv(rand1, impurl) + " ";
  // Has to stand before the plain "html" branch, which would otherwise take a banner with a file
  // as well and write its Htmltemplate instead of the frame.
  if (c.Type == "html" && !c.Filename.empty())
    return " " + clickStart + "<iframe id='cv-h5-" + rand1 + "' name='cv-h5-" + rand1 + "' src='" + ImagesBase() +
           "/" + c.Filename + "/index.html?CkT={CRL}'  \"marginwidth='0' marginheight='0' scrolling='no'  " +
           "frameborder='0' width='" + w + "' height='" + h + "' style='width: " + w + "px; height: " + h +
           "px; border: 0'></iframe>" + clickEnd + " ";
  // The template is written without the click link that the other types get; only the beacon is
  // added to it.
  if (c.Type == "html") return " <div>" + c.Htmltemplate + BeaconDiv(rand1, impurl) + "</div>  ";
  return "";
}

}  // namespace

// Builds one Creative element from three sources: v gives the VAST version and the optional
// companion settings, video only its size, and c the banner to show. Attributes and child elements
// are gathered first, then wrapped from the inside out.
std::string CompanionCreative(const VideoAd& v, const AdDetails& video, const AdDetails& c) {
  // Only VAST 2.0 and 3.0 write the short form; any other version gets the
  // VAST 4 form, so that the companion stays a balanced element.
  const bool vast23 = v.Vast_type == 1 || v.Vast_type == 2;
  // The short form has a fixed id, the VAST 4 form the banner's own: banner 42 of 300 by 250 gives
  // id="42" width="300" height="250" there, and id="companion" with the same size in the short
  // form.
  std::string attrs = " id=\"" + (vast23 ? std::string("companion") : std::to_string(c.Ad_id)) + "\" width=\"" +
                      std::to_string(c.Width) + "\" height=\"" + std::to_string(c.Height) + "\"";
  // Zero counts as not set and writes no attribute. Each attribute brings its own leading space,
  // so they can be appended in a row.
  auto numberAttr = [&](std::string_view name, int64_t n) {
    if (n != 0) attrs.append(" ").append(name).append("=\"").append(std::to_string(n)).append("\"");
  };
  numberAttr("assetWidth", v.Vast_thirdparty_companion_assetwidth.Int64);
  numberAttr("assetHeight", v.Vast_thirdparty_companion_assetheight.Int64);
  numberAttr("expandedWidth", v.Vast_thirdparty_companion_expandedwidth);
  numberAttr("expandedHeight", v.Vast_thirdparty_companion_expandedheight);
  // The ratio is stored as text, unlike the numbers above, so it is escaped before it enters the
  // quoted attribute.
  if (!v.Vast_thirdparty_companion_pxratio.String.empty())
    attrs += " pxRatio=\"" + platform::XmlAttr(v.Vast_thirdparty_companion_pxratio.String) + "\"";
  // The size tested is the video's, not the companion's, and both sides must be -2.
  if (vast23 && video.Width == -2 && video.Height == -2) attrs += " scalable=\"true\" maintainAspectRatio=\"true\"";

  const std::string html = resourceHtml(c);
  // A type that resourceHtml does not know drops only this element; the companion around it is
  // still written.
  std::string children = html.empty() ? "" : Line(7, "<HTMLResource>" + Cdata(html) + "</HTMLResource>");
  if (!v.Vast_thirdparty_companion_alttext.String.empty())
    children += Line(7, "<AltText>" + CdataSpaced(v.Vast_thirdparty_companion_alttext.String) + "</AltText>");
  // The query's bare ampersands can stand here because the URL goes through Cdata.
  children += Line(7, "<TrackingEvents>") +
              Line(8, "<Tracking event=\"creativeView\">" +
                          Cdata(FcPath() + "?script=tqvideoAds:tqvastEvent&bannerid=" + std::to_string(c.Ad_id) +
                                "&zoneid=0&event=creativeView") +
                          "</Tracking>") +
              Line(7, "</TrackingEvents>");
  if (!v.Vast_thirdparty_companion_clicktracking.empty())
    children += Line(7, "<CompanionClickTracking>" + Cdata(v.Vast_thirdparty_companion_clicktracking) +
                            "</CompanionClickTracking>");
  // This is the stored destination itself, whereas the link inside the HTML goes through ClickUrl.
  if (!c.Url.empty()) children += Line(7, "<CompanionClickThrough>" + Cdata(c.Url) + "</CompanionClickThrough>");

  return Line(4, "<Creative sequence=\"1\">") + Line(5, vast23 ? "<CompanionAds>" : "<CompanionAds required=\"any\">") +
         Line(6, "<Companion" + attrs + ">") + children + Line(6, "</Companion>") + Line(5, "</CompanionAds>") +
         (vast23 ? "" : Line(5, "<UniversalAdId idRegistry=\"unknown\">unknown</UniversalAdId>")) +
         Line(4, "</Creative>");
}

// Banner id 0 means that the video has no companion, and the answer is then empty text with no
// look-up made.
std::string Companions(const VideoAd& v, const AdDetails& video) {
  if (v.Vast_companion_banner_id == 0) return "";
  // GetAd hands the empty record back when its query fails or finds no row.
  return CompanionCreative(v, video, GetAd(v.Vast_companion_banner_id, AdDetails{}));
}

}  // namespace adDelivery::ads
