// The outstream VAST 3.0 document of one banner, for the mobile SDK.
#include <array>
#include <span>
#include <string_view>

#include "adDelivery/ads/outstream.h"
#include "adDelivery/ads/tracking.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "platform/xml.h"

namespace adDelivery::ads {

namespace {

using configuration::GetConfig;
using helper::IntToString;
using platform::XmlAttr;
using platform::XmlCdata;
using platform::XmlText;

// One Tracking element: the event attribute and the event name the
// companion application's event script counts it under.
struct trackedEvent {
  // The two spellings can differ: "firstQuartile" goes into the attribute, "firstquartile" ends
  // the tracking URL. The views do not own their text, so entries need string literals or other
  // storage that outlives the tables.
  std::string_view attribute;
  std::string_view name;
  std::string_view offset;  // "" for none
};

// Both documents open their tracking list with these events.
constexpr std::array<trackedEvent, 9> kPlaybackEvents{{
    {"start", "start", ""},
    {"firstQuartile", "firstquartile", ""},
    {"midpoint", "midpoint", ""},
    {"thirdQuartile", "thirdquartile", ""},
    {"complete", "complete", ""},
    {"pause", "pause", ""},
    {"mute", "mute", ""},
    {"fullscreen", "fullscreen", ""},
    {"unmute", "unmute", ""},
}};

// Only an entry with an offset gets the offset attribute, here progress at ten seconds. The array
// size must follow the number of entries: one too large compiles, and adds a Tracking element with
// an empty event name.
constexpr std::array<trackedEvent, 7> kInlineEvents{{
    {"closeLinear", "closeLinear", ""},
    {"acceptInvitationLinear", "acceptInvitationLinear", ""},
    {"skip", "skip", ""},
    {"progress", "progress", "00:00:10"},
    {"exitFullscreen", "exitfullscreen", ""},
    {"rewind", "rewind", ""},
    {"resume", "resume", ""},
}};

// Differs from the inline list in carrying creativeView; the playback events are not repeated here
// because trackingEvents puts them in front of either list.
constexpr std::array<trackedEvent, 8> kWrapperEvents{{
    {"creativeView", "creativeView", ""},
    {"acceptInvitationLinear", "acceptInvitationLinear", ""},
    {"closeLinear", "closeLinear", ""},
    {"skip", "skip", ""},
    {"progress", "progress", ""},
    {"exitFullscreen", "exitfullscreen", ""},
    {"rewind", "rewind", ""},
    {"resume", "resume", ""},
}};

// The values both documents are made of.
struct vastValues {
  std::string zoneId;
  // Ends in "&event=", so a name can be added directly.
  std::string eventBase;  // event names are appended
  std::string clickUrl;   // "" when the banner has no landing URL
  std::string impUrl;
  // The inline document uses this as its media file, the wrapper as the address of the next VAST
  // document.
  std::string videoUrl;
  std::string delivery;
  std::string mimeType;
  std::string skip;
};

// Gathers the values for either document. The wrapper does not read delivery, mimeType or skip, so
// changes to those affect the inline document only.
vastValues valuesOf(const AdDetails& ad, const BannerParameters& params, const structure::ZoneDetails& zn) {
  vastValues v;
  v.zoneId = IntToString(zn.Zoneid);
  const std::string bannerId = IntToString(ad.Ad_id);
  v.eventBase = OutstreamBase() + "/delivery/fc.php?script=tqvideoAds:tqvastEvent&bannerid=" + bannerId +
                "&zoneid=" + v.zoneId + "&event=";
  if (!ad.Url.empty()) {
    // Not the same URL as the SDK answer's Click_url: this one carries no campaign id.
    v.clickUrl = DeliveryBase() + "/ck.php?kqparams=2__bannerid=" + bannerId + "__zoneid=" + v.zoneId +
                 "__cb=7834046c99__kqdest=" + ad.Url;
  }
  // Inside CDATA the impression URL takes its script form, with plain "&".
  v.impUrl = ImpressionUrl(ad.Ad_id, ad.Placement_id, zn.Zoneid, "&");
  const std::string upload = Parameter(params, "vid_upload_type");
  // "vid_upload_type" picks where the video comes from, independently of "vid_type", which picks
  // the document in vastXml. An absent or unknown value gets the placeholder video.
  if (upload == "External") {
    v.videoUrl = Parameter(params, "video_url");
  } else if (upload == "Internal") {
    v.videoUrl = ImagesBase() + "/" + Parameter(params, "tq_video");
  } else {
    v.videoUrl = OutstreamPlaceholderVideo();
  }
  // Delivery and MIME type must change together, so one flag sets both. Anything but the exact
  // text "HLS", an absent setting included, means a progressive MP4.
  const bool hls = Parameter(params, "extension_type") == "HLS";
  v.delivery = hls ? "streaming" : "progressive";
  v.mimeType = hls ? "application/x-mpegURL" : "video/mp4";
  v.skip = Parameter(params, "skip");
  // Absent and blank settings both arrive as "", and both give a skip offset of thirty seconds.
  if (v.skip.empty()) v.skip = "00:00:30";
  return v;
}

// The TrackingEvents element: the playback events, then the document's own.
std::string trackingEvents(std::span<const trackedEvent> own, const vastValues& v, char quote) {
  std::string out = "<TrackingEvents>";
  // Spans let arrays of different lengths share one loop. The nine playback events come first, so
  // the inline document lists 16 events and the wrapper 17.
  for (std::span<const trackedEvent> events : {std::span<const trackedEvent>(kPlaybackEvents), own}) {
    for (const trackedEvent& e : events) {
      out += "<Tracking event=";
      // The caller passes the quote its document uses around attributes: double for inline, single
      // for the wrapper.
      out += quote;
      out += e.attribute;
      out += quote;
      if (!e.offset.empty()) {
        out += " offset=";
        out += quote;
        out += e.offset;
        out += quote;
      }
      out += '>';
      // Appends to a copy, because v.eventBase is shared by all events; for "start" the URL ends
      // in "&event=start". CDATA allows its plain "&".
      out += XmlCdata(std::string(v.eventBase).append(e.name));
      out += "</Tracking>";
    }
  }
  return out + "</TrackingEvents>";
}

// skip can come from the banner's parameters, so it goes through XmlAttr; zoneId, delivery and
// mimeType are digits or fixed texts and are inserted directly. A new attribute fed from the
// parameters needs XmlAttr too. An empty clickUrl leaves an empty ClickThrough element in place.
std::string inlineDocument(const vastValues& v) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><VAST version=\"3.0\"><Ad id=\"" + v.zoneId +
         "\"><InLine><AdSystem>" + XmlCdata(GetConfig("name", "app")) + "</AdSystem><AdTitle>" +
         XmlCdata("Vast 3.0") + "</AdTitle><Pricing><model>" + XmlCdata("CPM") + "</model><currency>" + XmlCdata("USD") +
         "</currency></Pricing><Impression>" + XmlCdata(v.impUrl) +
         "</Impression><Creatives><Creative><Linear skipoffset=\"" + XmlAttr(v.skip) + "\">" +
         trackingEvents(kInlineEvents, v, '"') + "<VideoClicks><ClickThrough>" + XmlText(v.clickUrl) +
         "</ClickThrough></VideoClicks><MediaFiles><MediaFile delivery=\"" + v.delivery +
         "\" bitrate=\"400\" width=\"640\" height=\"480\" type=\"" + v.mimeType +
         "\" scalable=\"true\" maintainAspectRatio=\"true\">" + XmlCdata(v.videoUrl) +
         "</MediaFile></MediaFiles></Linear></Creative></Creatives></InLine></Ad></VAST>";
}

// Holds no media file: VASTAdTagURI sends the player on to another VAST document, and this one
// adds its own impression, events and click tracker.
std::string wrapperDocument(const vastValues& v) {
  // A wrapper's Linear takes no ClickThrough; the click is counted as the
  // wrapper's click tracker, which players request when the ad is clicked.
  const std::string clicks = v.clickUrl.empty()
                                 ? std::string()
                                 : "<VideoClicks><ClickTracking>" + XmlCdata(v.clickUrl) + "</ClickTracking></VideoClicks>";
  return "<VAST xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' version='3.0' "
         "xsi:noNamespaceSchemaLocation='vast.xsd'><Ad id='" +
         v.zoneId + "'><Wrapper><AdSystem>" + XmlCdata(" Corvane Adserver ") + "</AdSystem><AdTitle>" +
         XmlCdata(" inline thirdparty ") + "</AdTitle><Impression>" + XmlCdata(v.impUrl) + "</Impression><VASTAdTagURI>" +
         XmlCdata(v.videoUrl) + "</VASTAdTagURI><Creatives><Creative><Linear><Duration></Duration>" +
         trackingEvents(kWrapperEvents, v, '\'') + clicks + "</Linear></Creative></Creatives></Wrapper></Ad></VAST>";
}

}  // namespace

std::string vastXml(const AdDetails& adDetails, const structure::ZoneDetails& zn) {
  const BannerParameters params = ReadBannerParameters(adDetails.Parameters);
  const std::string type = Parameter(params, "vid_type");
  // The match is exact and happens before any values are built. Parameters that fail to decode
  // give an empty map, so they too end in the empty text below.
  if (type == "Internal") return inlineDocument(valuesOf(adDetails, params, zn));
  if (type == "External") return wrapperDocument(valuesOf(adDetails, params, zn));
  return "";
}

}  // namespace adDelivery::ads
