// The five assemblers of a bidder request, one per kind of zone, and the protocol codes of video and audio requests.
#include <utility>

#include "adDelivery/ads_external/request.h"
#include "adDelivery/helper/helper.h"

namespace adDelivery::ads_external {

namespace {

// One row of the table below. The view points at a string literal, so a row owns nothing and the
// table can be constexpr.
struct ProtocolName {
  std::string_view vast;
  int64_t code;
};

// The tag's vast values and their OpenRTB protocol codes; the DAAST wrapper
// keeps the spelling the tags have always sent.
constexpr ProtocolName videoProtocols[] = {
    {"vast1", 1},         {"vast2", 2},          {"vast3", 3},    {"vast1_wrapper", 4},
    {"vast2_wrapper", 5}, {"vast3_wrapper", 6},  {"vast4", 7},    {"vast4_wrapper", 8},
    {"daast_1", 9},       {"daast_1_wapper", 10}, {"vast4_1", 11}, {"vast4_1_wrapper", 12}};
// Serves twice: as the fixed answer for an audio tag in a video request, and as the lowest code an
// audio request accepts.
constexpr int64_t daastCode = 9;

// The code of vast among the codes from lowest up; audio requests know only those from DAAST on.
int64_t lookUp(std::string_view vast, int64_t lowest) {
  // The match is exact, case included. With lowest 9, "vast4_1" gives 11, while "vast3" gives 0
  // because its code 3 is under the limit.
  for (const auto& p : videoProtocols) {
    if (p.code >= lowest && p.vast == vast) return p.code;
  }
  // Zero means no known protocol; an absent or empty vast parameter ends here too, as no row has
  // an empty name.
  return 0;
}

// The protocol code of a video request: by tag type and the tag's vast parameter.
int64_t videoProtocol(std::string_view tag_type, std::string_view vast) {
  // Only a "video" tag has its vast parameter looked up. An "audio" tag gets here when the zone's
  // width is an outstream marker, since the caller tests sizes before tags; it then gets 9
  // whatever vast says. Other tags, such as "outstream" and "sdk", get 0.
  if (tag_type == "video") return lookUp(vast, 1);
  if (tag_type == "audio") return daastCode;
  return 0;
}

// The protocol code of an audio request: by the tag's vast parameter alone.
int64_t audioProtocol(std::string_view vast) { return lookUp(vast, daastCode); }

// Without an HTTP request there is no URL to read, so the result is empty and a look-up of it
// gives 0.
std::string vastOf(const structure::OutputData& outputData) {
  return outputData.R ? helper::GetUrlParam(*outputData.R, "vast") : std::string();
}

// Fills every key of a request of any kind in one order; imp is the impression the kind asks for.
template <class Request, class ImpList>
Request assemble(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                 const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                 const std::vector<ExchangeDetails>& buyer_details, const structure::GlobalVariables& glob,
                 ImpList imp) {
  // Request is named by the caller and ImpList is deduced. Every request type used here must
  // therefore have the same member names, and its Imp must accept what the kind's impression
  // builder returns.
  Request request;
  // The id is set first because the Dsp object built on the next line is given it.
  request.Id = GetId();
  request.Dsp = GetDspObj(outputData, request.Id, zn, zoneExtra, buyer_details, pub_details);
  // imp is this function's own copy, so it can be moved into the request instead of copied again.
  request.Imp = std::move(imp);
  // Only one of App and Site is filled, and the other keeps its default value. The tag type
  // decides, not the kind of impression, so an sdk tag gets App for image, video and native
  // requests alike.
  if (outputData.Tag_type == "sdk") {
    request.App = GetAppObj(zn, zoneExtra, glob);
    // Set after GetAppObj, whose result replaces the whole App; an earlier Pub would be
    // overwritten. The Site branch keeps the same order.
    request.App.Pub = pub_details;
  } else {
    request.Site = GetSiteObj(zn, zoneExtra, glob);
    request.Site.Pub = pub_details;
  }
  request.Device = GetDeviceObj(zn, zoneExtra, glob);
  // Geo sits inside Device, so it has to follow the assignment of Device above.
  request.Device.Geo = GetGeoObj(zn, zoneExtra, glob);
  // R is handed over as it is and may be empty, unlike in vastOf, which tests it first.
  request.User = GetUserObj(zn, zoneExtra, glob, outputData.R);
  // This is the zone's own setting. The deadline of the HTTP call is worked out separately by the
  // caller, from the admin settings, so changing one does not change the other.
  request.Tmax = zoneExtra.Req_tmax;
  request.Regs = GetRegObj(zn, zoneExtra, glob);
  request.Restri = GetRestriObj(zn, zoneExtra, glob);
  return request;
}

}  // namespace

// The fallback kind, for zones that no size marker or tag assigns elsewhere. The matched deals go
// only into the impression, which is built as an argument and so before the request has its id.
SspRequestImg GenerateImgObjects(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                                 const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                                 const std::vector<DealsDetails>& matchedDeals,
                                 const std::vector<ExchangeDetails>& buyer_details,
                                 const structure::GlobalVariables& GrobalVariables) {
  return assemble<SspRequestImg>(outputData, zn, zoneExtra, pub_details, buyer_details, GrobalVariables,
                                 GetImpImgObj(zn, zoneExtra, matchedDeals));
}

// Serves video tags and outstream zones; plain audio zones go to GenerateAudioObjects.
SspRequestVideo GenerateVideoAudioObjects(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                                          const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                                          const std::vector<DealsDetails>& matchedDeals,
                                          const std::vector<ExchangeDetails>& buyer_details,
                                          const structure::GlobalVariables& GrobalVariables) {
  // A "video" tag with vast=vast3_wrapper gives 6; an "outstream" tag gives 0 with any vast value.
  const int64_t protocol = videoProtocol(outputData.Tag_type, vastOf(outputData));
  return assemble<SspRequestVideo>(outputData, zn, zoneExtra, pub_details, buyer_details, GrobalVariables,
                                   GetImpVidObj(zn, zoneExtra, matchedDeals, protocol));
}

SspRequestAudio GenerateAudioObjects(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                                     const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                                     const std::vector<DealsDetails>& matchedDeals,
                                     const std::vector<ExchangeDetails>& buyer_details,
                                     const structure::GlobalVariables& GrobalVariables) {
  // The tag type is not looked at here. vast=daast_1 gives 9, while vast=vast4 gives 0, as its
  // code 7 is below the audio range.
  const int64_t protocol = audioProtocol(vastOf(outputData));
  return assemble<SspRequestAudio>(outputData, zn, zoneExtra, pub_details, buyer_details, GrobalVariables,
                                   GetImpAudObj(zn, zoneExtra, matchedDeals, protocol));
}

// Shares its request type with the native video kind; the two differ only in the function that
// builds the impression. No protocol code is passed for either.
SspRequestNative GenerateNativeImageObjects(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                                            const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                                            const std::vector<DealsDetails>& matchedDeals,
                                            const std::vector<ExchangeDetails>& buyer_details,
                                            const structure::GlobalVariables& GrobalVariables) {
  return assemble<SspRequestNative>(outputData, zn, zoneExtra, pub_details, buyer_details, GrobalVariables,
                                    GetImpNativeObj(zn, zoneExtra, matchedDeals));
}

// Chosen for zones of -22 by -22, whatever the tag; a change to the shared request type also
// affects the native image kind.
SspRequestNative GenerateNativeVideoObjects(const structure::OutputData& outputData, const structure::ZoneDetails& zn,
                                            const AdExchangeZone& zoneExtra, const SiteObjects__pub& pub_details,
                                            const std::vector<DealsDetails>& matchedDeals,
                                            const std::vector<ExchangeDetails>& buyer_details,
                                            const structure::GlobalVariables& GrobalVariables) {
  return assemble<SspRequestNative>(outputData, zn, zoneExtra, pub_details, buyer_details, GrobalVariables,
                                    GetVideoNativeObj(zn, zoneExtra, matchedDeals));
}

}  // namespace adDelivery::ads_external
