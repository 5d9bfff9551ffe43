// The banner, video and audio impressions of a bidder request, with their private-marketplace deals.
#include "adDelivery/ads_external/request.h"
#include "adDelivery/ads_external/request_parts.h"
#include "adDelivery/helper/helper.h"

namespace adDelivery::ads_external {

namespace {

// Holds what banner, video and audio impressions share. Object keeps its defaults, so each caller
// must fill it afterwards. The fixed id "1" is enough because each builder below returns exactly
// one impression.
template <class Media>
ImpMediaObjects<Media> envelope(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                const std::vector<DealsDetails>& deals) {
  ImpMediaObjects<Media> imp;
  imp.Id = "1";
  imp.Bidfloor = znextra.Imp_bidfloor;
  imp.Pmp = pmpOf(zninfo, deals, true);
  return imp;
}

// The duration, bitrate, api, delivery, battr and companion keys, which video
// and audio impressions both take from the video settings.
template <class Media>
void fillFromVideoSettings(Media& m, const AdExchangeZone& znextra) {
  m.Minduration = znextra.Vid_min;
  m.Maxduration = znextra.Vid_max;
  m.Maxextended = znextra.Vid_maxext;
  m.Minbitrate = znextra.Vid_minbit;
  m.Maxbitrate = znextra.Vid_maxbit;
  m.Api = StringToIntArr(znextra.Vid_api);
  m.Delivery = {znextra.Vid_del};
  m.Battr = StringToIntArr(znextra.Vid_battr);
  // One companion entry goes out even when the zone sets no size; its W and H are then whatever
  // the settings hold, zero included.
  ImpObjects__video__companionad companion;
  companion.Id = "1";
  companion.W = znextra.Vid_comp_width;
  companion.H = znextra.Vid_comp_height;
  m.Companionad = {companion};
  m.Companiontype = StringToIntArr(znextra.Vid_comptype);
}

}  // namespace

// GetImpVidObj falls back to this list when no protocol is given and GetVideoNativeObj sends it
// every time, so an edit here changes both kinds of request.
std::vector<int64_t> allVideoProtocols() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}; }

// Deals go out only for Inv_type 2 or 3 with a non-empty list; with Inv_type 1 and two deals the
// default object comes back and Private_auction is not set here. Passing withSeats as false, as
// the native builder does, leaves each Wseat at its default.
ImpObjects__pmp pmpOf(const structure::ZoneDetails& zninfo, const std::vector<DealsDetails>& deals, bool withSeats) {
  ImpObjects__pmp pmp;
  if ((zninfo.Inv_type != 2 && zninfo.Inv_type != 3) || deals.empty()) return pmp;
  pmp.Private_auction = 1;
  // Deals is empty until this call, and the loop's push_back through the arrow needs a list to be
  // there.
  pmp.Deals.emplace();
  for (const DealsDetails& deal : deals) {
    ImpObjects__pmp__deals entry;
    entry.Id = deal.Dealid_token;
    entry.At = deal.Auction_type;
    entry.Bidfloor = deal.Floor_price;
    if (withSeats) entry.Wseat = splitComma(deal.Whitelist);
    pmp.Deals->push_back(std::move(entry));
  }
  return pmp;
}

// Gives one number per item that splitComma returns, in the same order and with duplicates kept.
// No item is filtered out, so text that is not a number still adds whatever StringToInt makes of
// it.
std::vector<int64_t> StringToIntArr(std::string_view A) {
  std::vector<int64_t> out;
  for (const std::string& item : splitComma(A)) out.push_back(helper::StringToInt(item));
  return out;
}

std::vector<ImpImgObjects> GetImpImgObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                        const std::vector<DealsDetails>& deals) {
  ImpImgObjects imp = envelope<ImpObjects__banner>(zninfo, znextra, deals);
  ImpObjects__banner& banner = imp.Object;
  // Delivery "3" is a text zone: its size and Ban_mimes are not sent, and W and H keep their
  // defaults.
  if (zninfo.Delivery == "3") {
    banner.Mimes = {"text/plain"};
  } else {
    banner.Mimes = splitComma(znextra.Ban_mimes);
    banner.W = zninfo.Width;
    banner.H = zninfo.Height;
  }
  return {imp};
}

std::vector<ImpVideoObjects> GetImpVidObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                          const std::vector<DealsDetails>& deals, int64_t protocal) {
  ImpVideoObjects imp = envelope<ImpObjects__video>(zninfo, znextra, deals);
  ImpObjects__video& video = imp.Object;
  video.W = znextra.Vid_width;
  video.H = znextra.Vid_height;
  video.Pos = znextra.Vid_pos;
  fillFromVideoSettings(video, znextra);
  // A protocal of 3 sends just {3}, while 0 means no choice was made and sends 1 to 12.
  video.Protocols = protocal != 0 ? std::vector<int64_t>{protocal} : allVideoProtocols();
  video.Mimes = splitComma(znextra.Vid_mimes);
  // Delivery "6" gives 1 (linear), "7" gives 2 (non-linear), and any other value gives 0.
  video.Linearity = zninfo.Delivery == "6" ? 1 : zninfo.Delivery == "7" ? 2 : 0;
  video.Boxingallowed = znextra.Vid_box;
  video.Playbackmethod = StringToIntArr(znextra.Vid_play);
  return {imp};
}

std::vector<ImpAudioObjects> GetImpAudObj(const structure::ZoneDetails& zninfo, const AdExchangeZone& znextra,
                                          const std::vector<DealsDetails>& deals, int64_t protocal) {
  ImpAudioObjects imp = envelope<ImpObjects__audio>(zninfo, znextra, deals);
  ImpObjects__audio& audio = imp.Object;
  audio.Feed = 1;
  fillFromVideoSettings(audio, znextra);
  // With protocal 0, audio offers only 9 to 12, not the full video list.
  audio.Protocols = protocal != 0 ? std::vector<int64_t>{protocal} : std::vector<int64_t>{9, 10, 11, 12};
  audio.Mimes = {"audio/aac", "audio/mp4", "audio/mpeg"};
  return {imp};
}

}  // namespace adDelivery::ads_external
