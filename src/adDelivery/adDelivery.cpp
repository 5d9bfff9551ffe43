// The tag entry functions: each reads its parameters, runs the zone gate and
// the dispatch, and shapes the answer of its tag type.
#include "adDelivery/adDelivery.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "adDelivery/helper/helper.h"
#include "adDelivery/structure/structure.h"
#include "adDelivery/zone/zone.h"
#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/fiber.h"
#include "platform/json.h"
#include "redisClient/redisClient.h"

namespace adDelivery {

namespace {

using helper::GetUrlParam;
using helper::StringToInt;
using structure::OutputData;

// The SDK answers. Their top level is a map, so the keys are written in
// sorted order: the fields below stand in that order.
struct sdkSuccess {
  Sdk_AdDelivery ads;
  std::string response;
};
SSP_RECORD(sdkSuccess, SSP_FIELD(ads), SSP_FIELD(response))

struct sdkFailure {
  Sdk_Error error;
  std::string response;
};
SSP_RECORD(sdkFailure, SSP_FIELD(error), SSP_FIELD(response))

constexpr int64_t kNoZoneOrBanner = 102;

OutputData newRecord(const platform::HttpRequest& r, const char* tagType, int64_t zoneId) {
  OutputData o;
  o.R = &r;
  o.Tag_type = tagType;
  o.Affliate_type = o.Tag_type == "sdk" ? '1' : '3';
  o.Zone_id = zoneId;
  return o;
}

// Runs the gate and, for an accepted zone, the dispatch; true when accepted.
bool fill(OutputData& o) {
  if (!zone::GetZoneDetails(o)) return false;
  zone::GetBannerDetails(o);
  return true;
}

// The Html of a single-zone tag.
std::string singleZone(const platform::HttpRequest& r, const char* tagType) {
  OutputData o = newRecord(r, tagType, StringToInt(GetUrlParam(r, "zoneid")));
  fill(o);
  return o.Html;
}

std::string sdkError(const char* description) {
  return platform::EncodeJson(sdkFailure{Sdk_Error{kNoZoneOrBanner, description}, "Error"}).value_or("");
}

// The asynchronous tag's bounds. A page asks for one element per placeholder
// and names its keys with a short prefix; past that a request only costs work:
// each element a zone look-up, a candidate query and maybe a bidder call, each
// key a copy of the prefix.
size_t asyncMaxZones() {
  return static_cast<size_t>(helper::PositiveOr(configuration::GetConfig("maxzones", "async"), 100));
}
size_t asyncMaxPrefix() {
  return static_cast<size_t>(helper::PositiveOr(configuration::GetConfig("maxprefix", "async"), 64));
}
// Every element may carry a bidder's reply, and the markup of all of them is
// held until the answer is written: the bound on the bytes of that markup.
size_t asyncMaxBytes() {
  return static_cast<size_t>(helper::PositiveOr(configuration::GetConfig("maxbytes", "async"), 4194304));
}

bool isPodVast(const std::string& vast) {
  for (const char* v : {"vast3", "vast4", "vast4_1", "vast3_wrapper", "vast4_wrapper", "vast4_1_wrapper"})
    if (vast == v) return true;
  return false;
}

}  // namespace

std::string AjsTag(platform::HttpResponse&, const platform::HttpRequest& r) {
  const std::string script = zone::ConvertJs(singleZone(r, "ajs"));
  logger::Out("outputData.Html ", script);
  return script;
}

std::string AsyncTag(platform::HttpResponse&, const platform::HttpRequest& r) {
  const std::string zones = GetUrlParam(r, "zones");
  const std::string prefix = GetUrlParam(r, "prefix");
  // Too long a prefix answers the empty map; too many elements, the first ones.
  const size_t maxZones = prefix.size() <= asyncMaxPrefix() ? asyncMaxZones() : 0;
  std::vector<int64_t> elements;
  for (size_t start = 0; elements.size() < maxZones;) {
    const size_t bar = zones.find('|', start);
    elements.push_back(StringToInt(
        std::string_view(zones).substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // The zones are filled side by side, so that the page waits for its slowest
  // zone rather than for all of them in turn; each zone's trace still comes
  // out whole and in element order.
  std::vector<std::string> html(elements.size());
  std::vector<logger::OutPart> trace(elements.size());
  const platform::Error failed = platform::fiber::Together(elements.size(), [&](size_t index) {
    trace[index].Gather([&] {
      OutputData o = newRecord(r, "async", elements[index]);
      fill(o);
      html[index] = std::move(o.Html);
    });
  });
  // An element that could not be made (no memory) fails the whole request, which then gets no answer.
  if (failed) return std::string();
  for (logger::OutPart& part : trace) part.Write();
  // Past the bound on the markup of all elements, the elements that follow
  // in element order keep their keys with no markup.
  size_t room = asyncMaxBytes();
  std::map<std::string, AsyncTagOutput> out;
  for (size_t index = 0; index < elements.size(); ++index) {
    std::string& h = html[index];
    if (h.size() > room) {
      room = 0;
      std::string().swap(h);
    } else {
      room -= h.size();
    }
    out[prefix + std::to_string(index)] = AsyncTagOutput{std::move(h), 0, 0, false};
  }
  const std::string json = platform::EncodeJson(out).value_or("");
  logger::Out("ASYNC JS RETURN :", json);
  return json;
}

std::string IframeTag(platform::HttpResponse&, const platform::HttpRequest& r) {
  OutputData o = newRecord(r, "iframe", StringToInt(GetUrlParam(r, "zoneid")));
  fill(o);
  // Demand from outside arrives as a bare fragment; it gets a block of its own.
  return o.External_ad ? "<div>" + o.Html + "</div>" : o.Html;
}

std::string VideoTag(platform::HttpResponse&, const platform::HttpRequest& r) {
  logger::Out("VIDEO TAG");
  OutputData o = newRecord(r, "video", StringToInt(GetUrlParam(r, "zoneid")));
  if (GetUrlParam(r, "format") == "vast_pod") {
    if (!isPodVast(GetUrlParam(r, "vast"))) {
      logger::Out("110");
      return "";
    }
    logger::Out("106");
    o.VideoAdPod = 1;
    o.VideoAdPod_limit = StringToInt(GetUrlParam(r, "limit"));
  }
  fill(o);
  logger::Out("outputData.Html ", o.Html);
  return o.Html;
}

std::string AudioTag(platform::HttpResponse&, const platform::HttpRequest& r) { return singleZone(r, "audio"); }

std::string Outstream(platform::HttpResponse&, const platform::HttpRequest& r) {
  return zone::ConvertJs(singleZone(r, "outstream"));
}

std::string Request_sdk(platform::HttpResponse&, const platform::HttpRequest& r) {
  OutputData o = newRecord(r, "sdk", StringToInt(GetUrlParam(r, "zoneid")));
  if (!fill(o)) return sdkError("There is no zone exists for your current request");
  if (!o.Internal_ad && !o.External_ad) return sdkError("There is no banner exists for your current request");
  const std::string& delivery = o.Zone_details.Delivery;
  if (delivery == "0" || delivery == "3") {
    Sdk_AdDelivery ads;
    ads.Ad_type = "Floating HTML";
    ads.Ad_tag = o.Html;
    return platform::EncodeJson(sdkSuccess{ads, "success"}).value_or("");
  }
  return platform::EncodeJson(o.HtmlInterface).value_or("");
}

std::string Vastxml(platform::HttpResponse&, const platform::HttpRequest& r) {
  // Only the keys external demand writes for this route may be read back
  // through it; any other key of the cache stays private.
  const std::string key = GetUrlParam(r, "xmlkey");
  if (key.rfind("vidxml", 0) != 0) return "";
  std::string text;
  if (redisClient::Shared().GetKey(key, text)) return "";
  return text;
}

std::string AsyncJs(platform::HttpResponse&, const platform::HttpRequest&) { return zone::LoadAsyncjs(); }

}  // namespace adDelivery
