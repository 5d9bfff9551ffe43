// The exchange with the bidder service for one zone: load the zone's exchange
// settings, assemble the request of the zone's kind, post it, and wrap the
// winning markup for the tag. Nothing is kept between calls.
#include "adDelivery/ads_external/ads_external.h"

#include <utility>

#include "adDelivery/ads_external/bidder.h"
#include "adDelivery/ads_external/loaders.h"
#include "adDelivery/ads_external/native_external.h"
#include "adDelivery/ads_external/outstream_external.h"
#include "adDelivery/ads_external/request.h"
#include "adDelivery/globalvariables/globalvariables.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/xml.h"

namespace adDelivery::ads_external {

namespace {

// The winning ad under "ads" then "1" of the bidder's reply.
struct ExternalResponse__ads__1 {
  std::string ID;
  std::string Bidid;
  std::string Cur;
  std::string Seat;
  std::string Imp;
  std::string Adid;
  std::string Cid;
  std::string Adm;
  int64_t Price = 0;
  std::string Burl;
};
SSP_RECORD(ExternalResponse__ads__1, SSP_FIELD_JSON(ID, "id"), SSP_FIELD_JSON(Bidid, "bidid"),
           SSP_FIELD_JSON(Cur, "cur"), SSP_FIELD_JSON(Seat, "seat"), SSP_FIELD_JSON(Imp, "imp"),
           SSP_FIELD_JSON(Adid, "adid"), SSP_FIELD_JSON(Cid, "cid"), SSP_FIELD_JSON(Adm, "adm"),
           SSP_FIELD_JSON(Price, "price"), SSP_FIELD_JSON(Burl, "burl"))

struct ExternalResponse__ads {
  ExternalResponse__ads__1 Num1;
};
SSP_RECORD(ExternalResponse__ads, SSP_FIELD_JSON(Num1, "1"))

struct ExternalResponse {
  ExternalResponse__ads Ads;
};
SSP_RECORD(ExternalResponse, SSP_FIELD_JSON(Ads, "ads"))

enum class Assembler { Img, VideoAudio, Audio, NativeImage, NativeVideo };

struct Selection {
  Assembler assembler;
  std::string selection_type;
};

// The request kind of the zone: its size markers first, then the tag.
Selection selectionOf(const structure::ZoneDetails& zn, const std::string& tag) {
  if (zn.Width == -12 && zn.Height == -12) return {Assembler::NativeImage, "native_image"};
  if (zn.Width == -22 && zn.Height == -22) return {Assembler::NativeVideo, "native_video"};
  for (int64_t outstream : {-21, -23, -24, -25, -26, -27}) {
    if (zn.Width == outstream) return {Assembler::VideoAudio, "outstream"};
  }
  if (tag == "video") return {Assembler::VideoAudio, "video"};
  if (tag == "audio") return {Assembler::Audio, "video"};
  if (tag == "outstream") return {Assembler::VideoAudio, "outstream"};
  return {Assembler::Img, "image"};
}

// The JSON request of the chosen kind; a kInvalid error when it cannot be encoded.
platform::Result<std::string> assemble(Assembler kind, const structure::OutputData& outputData,
                                    const structure::ZoneDetails& zn, const AdExchangeZone& zoneExtra,
                                    const SiteObjects__pub& pub, const std::vector<DealsDetails>& deals,
                                    const std::vector<ExchangeDetails>& buyers,
                                    const structure::GlobalVariables& profile) {
  switch (kind) {
    case Assembler::NativeImage:
      return platform::EncodeJson(
          GenerateNativeImageObjects(outputData, zn, zoneExtra, pub, deals, buyers, profile));
    case Assembler::NativeVideo:
      return platform::EncodeJson(
          GenerateNativeVideoObjects(outputData, zn, zoneExtra, pub, deals, buyers, profile));
    case Assembler::VideoAudio:
      return platform::EncodeJson(GenerateVideoAudioObjects(outputData, zn, zoneExtra, pub, deals, buyers, profile));
    case Assembler::Audio:
      return platform::EncodeJson(GenerateAudioObjects(outputData, zn, zoneExtra, pub, deals, buyers, profile));
    case Assembler::Img:
      break;
  }
  return platform::EncodeJson(GenerateImgObjects(outputData, zn, zoneExtra, pub, deals, buyers, profile));
}

// The deadline of the bidder call. The admin settings give it; where they
// give none, ssp_maxwait still bounds the wait, so a bidder that never
// answers cannot hold a request for good.
int64_t deadlineMs(int64_t responseTime) {
  if (responseTime > 0) return responseTime;
  return helper::PositiveOr(configuration::GetConfig("maxwait", "ssp"), 5000);
}

std::string cdata(const std::string& text) { return platform::XmlCdata(" " + text + " "); }

// The VAST 4.1 wrapper served for a video request of zone 6 that the bidder
// left without markup; its ad server's URLs are settings.
std::string sampleDocument() {
  std::string tracking;
  const std::string trackingUrl = configuration::GetConfig("tracking", "samplevast");
  for (const char* event : {"start", "firstQuartile", "midpoint", "thirdQuartile", "complete", "pause", "mute",
                            "fullscreen", "unmute", "creativeView", "acceptInvitation", "rewind", "resume"}) {
    tracking += std::string("<Tracking event=\"") + event + "\">" + cdata(trackingUrl + event) + "</Tracking>";
  }
  return "<VAST version=\"4.1\"><Ad id=\"51:0.0-0\"><Wrapper><AdSystem>" + cdata("Tessel SSP Server") +
         "</AdSystem><Impression>" + cdata(configuration::GetConfig("impression", "samplevast")) +
         "</Impression><Impression>" + cdata(configuration::GetConfig("billing", "samplevast")) +
         "</Impression><VASTAdTagURI>" + cdata(configuration::GetConfig("tag", "samplevast")) +
         "</VASTAdTagURI><Creatives><Creative><Linear><Duration></Duration><TrackingEvents>" + tracking +
         "</TrackingEvents></Linear></Creative></Creatives></Wrapper></Ad></VAST>";
}

// Stands in for the HTTP request of a record made without one (never so in serving).
const platform::HttpRequest noRequest{};

std::string billingImage(const std::string& burl) { return "<img width=0 height=0 src='" + burl + "'>"; }

// The reply's id goes into the player page's script, the "/vastxml" URL and
// the cache key of the VAST: only a short id of letters, digits, ".", "_" and
// "-" is safe in all three, and an empty one would give every reply one key.
bool usableReplyId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

}  // namespace

void GetExernalAds(structure::OutputData& outputData) {
  structure::ZoneDetails zn = outputData.Zone_details;
  const int64_t zoneId = outputData.Zone_id;
  const std::string zoneText = std::to_string(zoneId);
  const AdExchangeZone zoneExtra = getZoneOpenRtbParams(zoneId);
  const SiteObjects__pub pub_details = getZonePublisherDetails(zoneId, zn.Affiliateid);
  const std::vector<DealsDetails> matchedDeals = getZoneMatechedDeals(zoneId, zn.Width, zn.Height);
  const std::vector<ExchangeDetails> buyer_details = getZoneBuyerDetails(zoneId, zn.Ssp_buyer);
  const auto [buffer, responseTime] = getAdminDetails();
  structure::GlobalVariables profile;
  if (outputData.R) profile = globalvariables::SetAllGrobalVariables(*outputData.R);
  zn.SeconBidBuffer = buffer;

  const Selection choice = selectionOf(zn, outputData.Tag_type);
  const platform::Result<std::string> request =
      assemble(choice.assembler, outputData, zn, zoneExtra, pub_details, matchedDeals, buyer_details, profile);
  if (!request) return;
  logger::Out("");
  logger::Out("Request ", *request);
  logger::Out("");

  platform::Result<platform::HttpReply> reply =
      postToBidder(configuration::GetConfig("mainpath", "ssp"), *request, deadlineMs(responseTime));
  if (!reply || reply->status != "200 OK") return;
  logger::Out("");
  logger::Out("Response ", reply->body);
  logger::Out("");
  ExternalResponse response;
  platform::DecodeJson(reply->body, response);
  // The reply may be as large as the bidder's limit allows: once read into
  // its record it is not kept, and its markup is moved on, not copied.
  std::string().swap(reply->body);
  ExternalResponse__ads__1& ad = response.Ads.Num1;
  const std::string& selection_type = choice.selection_type;

  // An outstream page names its VAST by the reply's id; without a usable id the reply is no ad.
  const bool outstreamPage = selection_type == "outstream" && outputData.Tag_type != "sdk";
  if (ad.Adm.empty() || (outstreamPage && !usableReplyId(ad.ID))) {
    logger::Out("141 " + selection_type + " " + zoneText);
    if (selection_type == "video" && zoneId == 6) {
      outputData.Html = sampleDocument();
      outputData.External_ad = true;
    }
    return;
  }
  logger::Out("99");
  if (selection_type == "native_image") {
    outputData.Html = ExtenalAdRenderNativeImage(zoneExtra, ad.Adm) + billingImage(ad.Burl);
  } else if (selection_type == "outstream" && outputData.Tag_type == "sdk") {
    outputData.HtmlInterface = AdRenderOutstreamVideoAdSDK(ad.Adm, outputData.R ? *outputData.R : noRequest, zn);
  } else if (outstreamPage) {
    // The player fetches the VAST from this server's "/vastxml", which reads it back from the cache.
    redisClients().SetKey("vidxml" + ad.ID, ad.Adm);
    const std::string vastUrl = configuration::GetConfig("protocol", "webpath") +
                                configuration::GetConfig("host", "app") + configuration::GetConfig("port", "app") +
                                "/vastxml?xmlkey=vidxml" + ad.ID;
    outputData.Html = AdRenderOutstreamVideoAd_external(vastUrl, zn.Vidtype);
  } else if (selection_type == "video") {
    logger::Out("zone_id " + zoneText);
    outputData.Html = std::move(ad.Adm);
  } else {
    outputData.Html = std::move(ad.Adm);
    outputData.Html += billingImage(ad.Burl);
  }
  outputData.External_ad = true;
}

}  // namespace adDelivery::ads_external
