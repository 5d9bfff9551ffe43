// The pass over the candidate classes (caps, limitations, retargeting), the draw
// by weight, and the rendering of the banner drawn by the zone's delivery code.
#include "adDelivery/ads/select.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "adDelivery/ads/ads.h"
#include "adDelivery/ads/banner.h"
#include "adDelivery/ads/native.h"
#include "adDelivery/ads/outstream.h"
#include "adDelivery/ads/pod.h"
#include "adDelivery/ads/video.h"
#include "adDelivery/capping/capping.h"
#include "adDelivery/helper/helper.h"
#include "logger/logger.h"
#include "platform/trace.h"

namespace adDelivery::ads {

namespace {

constexpr int64_t kHousePaymentType = 3;
constexpr int64_t kDrawBound = 99999;  // the bound of the draw lies in 0 .. 99,998

enum limitationOutcome { passed = 1, failed = 2 };

size_t candidateCount(const AdClasses& classes) {
  size_t n = 0;
  for (const auto& [_, ads] : classes) n += ads.size();
  return n;
}

// Writes the drawn banner's rendering into its details (the SDK outstream map into the record).
void renderAd(AdDetails& ad, structure::OutputData& o, const platform::HttpRequest& r,
              const structure::ZoneDetails& zone) {
  const std::string& delivery = zone.Delivery;
  if (delivery == "6" || delivery == "7") {
    logger::Out("64 " + delivery);
    VideoAdRender(ad, zone);
    return;
  }
  if (delivery == "10") {
    if (o.Tag_type == "sdk") {
      o.HtmlInterface = AdRenderOutstreamVideoAdSDK(ad, r, zone);
    } else {
      AdRenderOutstreamVideoAd(ad, r, zone);
    }
    return;
  }
  if (delivery == "12") {
    AdRenderNativeAd(ad, zone);
    return;
  }
  NormalAdRender(ad, zone, o.Tag_type);
}

// True when a text of the candidate holds a byte that the writer of lines escapes.
bool holdsControl(const AdLinkedZone& ad) {
  bool found = false;
  platform::ForEachField(ad, [&](const auto&, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    // Most texts of a candidate are empty.
    if constexpr (std::is_same_v<F, std::string>) found = found || (!field.empty() && logger::HoldsControl(field));
    else if constexpr (std::is_same_v<F, platform::NullString>)
      found = found || (!field.String.empty() && logger::HoldsControl(field.String));
  });
  return found;
}

// True when the candidates' line needs the writer's escapes: its other
// bytes are names and numbers, so only the texts can hold a control byte,
// and looking at them spares scanning the megabytes of the whole line.
bool candidatesHoldControl(const AdClasses& classes) {
  helper::Slicer slicer;
  for (const auto& [name, ads] : classes) {
    if (logger::HoldsControl(name)) return true;
    for (const AdLinkedZone& ad : ads) {
      slicer.Next();
      if (holdsControl(ad)) return true;
    }
  }
  return false;
}

// Writes the "length" line: the count of the first pass and every candidate.
void traceCandidates(size_t passed, const AdClasses& classes, const structure::ZoneDetails& zone) {
  // The candidates' trace is as long as the zone has banners: made in slices,
  // into room taken at once (pages not written to cost nothing), since a
  // line of megabytes that grows by doubling is copied and faulted in again
  // at each step; the room of a line written before, when one is free.
  constexpr size_t kTraceRoomPerCandidate = 1024;
  helper::Slicer slicer;
  std::string line = logger::LineRoom(4096 + candidateCount(classes) * kTraceRoomPerCandidate);
  line += "length ";
  platform::AppendTraceInt(line, passed);
  line += ' ';
  platform::AppendTrace(line, classes, [&] { slicer.Next(); });
  line += ' ';
  const size_t zoneAt = line.size();
  platform::AppendTrace(line, zone);
  if (candidatesHoldControl(classes) || logger::HoldsControl(std::string_view(line).substr(zoneAt)))
    return logger::OutLine(std::move(line));
  logger::OutCheckedLine(std::move(line));
}

// The campaigns of a pass over candidates: how many candidates, and the
// lowest and highest campaign id among them.
struct campaignSpan {
  size_t candidates = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
  void Add(int64_t id) {
    if (candidates++ == 0) lowest = highest = id;
    lowest = std::min(lowest, id);
    highest = std::max(highest, id);
  }
};

// Campaign id to V for one pass over a zone's candidates: open addressing
// with linear probing in one block, never more than half full, where a
// node-based map takes an allocation for each of thousands of campaigns.
// Campaigns made one after another have ids in a run: when the ids of a
// pass lie within a few times their count of each other, each goes to the
// slot of its offset from the lowest, so that a pass in id order reads the
// block in order rather than at random (which cost a cache miss a banner).
// Any other id still finds its slot by probing.
template <class V>
class campaignMap {
 public:
  explicit campaignMap(const campaignSpan& span) {
    const size_t campaigns = span.candidates;
    const uint64_t range = static_cast<uint64_t>(span.highest) - static_cast<uint64_t>(span.lowest);
    byOffset_ = campaigns > 0 && range < 4 * static_cast<uint64_t>(campaigns);
    const size_t want = byOffset_ ? std::max(2 * campaigns, static_cast<size_t>(range) + 1) : 2 * campaigns;
    while (slots_ < want) slots_ <<= 1, --shift_;
    lowest_ = span.lowest;
    entries_.resize(slots_);
  }
  // The value of id (made with V{} when it is new) and whether it is new.
  std::pair<V&, bool> TryEmplace(int64_t id) {
    entry& e = slotOf(id);
    const bool added = !e.used;
    if (added) e = entry{id, true, V{}};
    return {e.value, added};
  }
  // The value of id; null when there is none.
  V* Find(int64_t id) {
    entry& e = slotOf(id);
    return e.used ? &e.value : nullptr;
  }

 private:
  struct entry {
    int64_t id = 0;
    bool used = false;
    V value{};
  };
  // The slot that holds id, else the empty one where it would go.
  entry& slotOf(int64_t id) {
    // Else Fibonacci hashing: ids in a run spread over the slots.
    const uint64_t key = static_cast<uint64_t>(id);
    size_t at = byOffset_ ? static_cast<size_t>(key - static_cast<uint64_t>(lowest_)) & (slots_ - 1)
                          : static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    while (entries_[at].used && entries_[at].id != id) at = (at + 1) & (slots_ - 1);
    return entries_[at];
  }
  size_t slots_ = 16;
  int shift_ = 60;  // 64 - log2(slots_)
  bool byOffset_ = false;
  int64_t lowest_ = 0;
  std::vector<entry> entries_;
};

// A zone's chosen candidates are looked at through pointers into its
// classes: thousands of them copied, each with its texts, cost as much as
// reading them from the rows. The functions below serve both a list of
// banners and a list of pointers to them.
using AdView = std::vector<AdLinkedZone*>;

AdLinkedZone& adOf(AdLinkedZone& ad) { return ad; }
const AdLinkedZone& adOf(const AdLinkedZone& ad) { return ad; }
AdLinkedZone& adOf(AdLinkedZone* ad) { return *ad; }

// The banners that pass of the first class that keeps any (List: copies or
// pointers; Classes: const when copies are made).
template <class List, class Classes>
std::pair<List, std::string> checkAdCriteria(const platform::HttpRequest& r, Classes& ads_info,
                                             const structure::ZoneDetails& zninfo, bool house_ad) {
  constexpr bool kView = std::is_pointer_v<typename List::value_type>;
  const auto keep = [](List& list, auto& ad) {
    if constexpr (kView) list.push_back(&ad); else list.push_back(ad);
  };
  // A list of copies takes the room of one given back; pointers take little.
  const auto give = [](List& list) {
    if constexpr (kView) list.clear(); else GiveCandidateRoom(list);
  };
  // A campaign's first tested banner decides its limitation for the whole pass.
  campaignSpan span;
  for (const auto& [_, ads] : ads_info)
    for (const AdLinkedZone& ad : ads) span.Add(ad.Placement_id);
  campaignMap<limitationOutcome> validate_campaign(span);
  List reTargetingAds;
  deliveryLimitation::RequestChecks limitations(r);
  // The advertiser's retargeting cookie, looked up once for each advertiser:
  // the banners of a zone mostly share a few.
  std::unordered_map<int64_t, bool> retargetedClients;
  const auto retargeted = [&](int64_t client) {
    const auto [it, first] = retargetedClients.try_emplace(client);
    if (first) it->second = CookieValue(r, "RETAG_" + std::to_string(client)) == "1";
    return it->second;
  };
  helper::Slicer slicer;
  for (const char* name : {"xAds", "lAds", "eAds", "ads"}) {
    const auto it = ads_info.find(name);
    if (it == ads_info.end() || it->second.empty()) continue;
    List finalAds;
    if constexpr (!kView) finalAds = CandidateRoom();
    finalAds.reserve(it->second.size());
    for (auto& ad : it->second) {
      slicer.Next();
      // A banner that its payment type or a cap leaves out decides nothing for its campaign.
      if (const limitationOutcome* known = validate_campaign.Find(ad.Placement_id)) {
        if (*known == passed) keep(finalAds, ad);
        continue;
      }
      if ((ad.Advertiser_payment_type == kHousePaymentType) != house_ad) continue;
      if (!capping::CheckCaping(r, zninfo.Zoneid, zninfo.Block, zninfo.Capping, zninfo.Session_capping, "zone"))
        continue;
      if (!capping::CheckCaping(r, ad.Ad_id, ad.Block_ad, ad.Cap_ad, ad.Session_cap_ad, "banner")) continue;
      if (!capping::CheckCaping(r, ad.Campaign_id, ad.Block_campaign, ad.Cap_campaign, ad.Session_cap_campaign,
                                "campaign"))
        continue;
      const bool allowed = limitations.Check(ad.Compiledlimitation);
      validate_campaign.TryEmplace(ad.Placement_id).first = allowed ? passed : failed;
      if (!allowed) continue;
      if (retargeted(ad.Clientid)) keep(reTargetingAds, ad);
      keep(finalAds, ad);
    }
    if (finalAds.empty()) {
      give(finalAds);
      continue;
    }
    if (reTargetingAds.empty()) return {std::move(finalAds), name};
    give(finalAds);
    return {std::move(reTargetingAds), name};
  }
  return {{}, ""};
}

template <class List>
int setPriorityFromWeights(List& adsinfo) {
  if (adsinfo.empty()) return 0;
  struct campaignWeight {
    double weight = 0;
    double sum = 0;
  };
  campaignSpan span;
  for (const auto& e : adsinfo) span.Add(adOf(e).Placement_id);
  campaignMap<campaignWeight> campaigns(span);
  helper::Slicer slicer;
  for (const auto& e : adsinfo) {
    const AdLinkedZone& ad = adOf(e);
    slicer.Next();
    auto [campaign, first] = campaigns.TryEmplace(ad.Placement_id);
    if (first) campaign.weight = static_cast<double>(ad.Campaign_weight);
    campaign.sum += static_cast<double>(ad.Weight);
  }
  // Unguarded: a campaign whose banners weigh 0 gets an infinite or undefined
  // quotient, which makes the total undefined, and then nothing is drawn.
  double total = 0;
  for (auto& e : adsinfo) {
    AdLinkedZone& ad = adOf(e);
    slicer.Next();
    const campaignWeight& c = *campaigns.Find(ad.Placement_id);
    ad.PriorityFinal = static_cast<double>(ad.Weight) * (c.weight / c.sum);
    total += ad.PriorityFinal;
  }
  if (!(total > 0)) return 0;
  for (auto& e : adsinfo) adOf(e).PriorityFinal /= total;
  return 1;
}

template <class List>
double adTotal(std::string_view campaign_type, List& ads_info) {
  if (campaign_type == "xAds" || campaign_type == "lAds") return setPriorityFromWeights(ads_info);
  if (campaign_type == "ads") return 1;
  return 0;
}

template <class List>
int64_t adPick(std::string_view campaign_type, const List& ads_info, double r) {
  double low = 0;
  for (size_t i = 0; i < ads_info.size(); ++i) {
    // Every banner of the "ads" class counts alike, so its first one wins.
    const double share = campaign_type == "ads" ? 1.0 : adOf(ads_info[i]).PriorityFinal;
    if (share == 0) continue;
    const double high = low + share;
    if (low < r && r < high) return static_cast<int64_t>(i);
    low = high;
  }
  return -1;
}

template <class List>
AdDetails adSelect(std::string_view campaign_type, List& ads_info) {
  const double total = adTotal(campaign_type, ads_info);
  const double r = DrawRatio();
  if (r > total) return AdDetails{};
  const int64_t picked = adPick(campaign_type, ads_info, r);
  if (picked < 0) return AdDetails{};
  return GetAd(adOf(ads_info[static_cast<size_t>(picked)]).Ad_id, AdDetails{});
}

template <class List>
std::vector<AdDetails> adSelectAll(std::string_view campaign_type, List& ads_info) {
  std::vector<AdDetails> out;
  const double total = adTotal(campaign_type, ads_info);
  if (DrawRatio() > total) out.emplace_back();
  for (const auto& e : ads_info) out.push_back(GetAd(adOf(e).Ad_id, AdDetails{}));
  return out;
}

}  // namespace

std::pair<std::vector<AdLinkedZone>, std::string> CheckAdCriteria(const platform::HttpRequest& r,
                                                                  const AdClasses& ads_info,
                                                                  const structure::ZoneDetails& zninfo,
                                                                  bool house_ad) {
  return checkAdCriteria<std::vector<AdLinkedZone>>(r, ads_info, zninfo, house_ad);
}

int SetPriorityFromWeights(std::vector<AdLinkedZone>& adsinfo) { return setPriorityFromWeights(adsinfo); }

double AdTotal(std::string_view campaign_type, std::vector<AdLinkedZone>& ads_info) {
  return adTotal(campaign_type, ads_info);
}

double DrawRatio() {
  const int64_t n = helper::RandIntn(kDrawBound);
  const int64_t k = helper::RandIntn(n);
  // A bound of 0 leaves nothing to draw below it; 0 never draws a banner.
  if (n == 0) return 0;
  return static_cast<double>(k) / static_cast<double>(n);
}

int64_t AdPick(std::string_view campaign_type, const std::vector<AdLinkedZone>& ads_info, double r) {
  return adPick(campaign_type, ads_info, r);
}

AdDetails AdSelect(std::string_view campaign_type, std::vector<AdLinkedZone>& ads_info,
                   const structure::ZoneDetails&) {
  return adSelect(campaign_type, ads_info);
}

std::vector<AdDetails> AdSelectAll(std::string_view campaign_type, std::vector<AdLinkedZone>& ads_info,
                                   const structure::ZoneDetails&) {
  return adSelectAll(campaign_type, ads_info);
}

bool GetInternalAds(structure::OutputData& outputData) {
  structure::OutputData& o = outputData;
  logger::Out("GetInternalAds called");
  AdClasses classes = LinkedAd(o);
  const structure::ZoneDetails zone = o.Zone_details;
  logger::OutRaw("zoneinfo " + platform::Trace(zone));
  static const platform::HttpRequest noRequest;
  const platform::HttpRequest& r = o.R ? *o.R : noRequest;

  // Pointers into the classes, which outlive them here; the draw writes its
  // shares into the classes' banners, once their trace is written.
  auto [list, name] = checkAdCriteria<AdView>(r, classes, zone, false);
  // The classes' rooms serve the next requests.
  struct giveBack {
    AdClasses& classes;
    ~giveBack() {
      for (auto& [_, ads] : classes) GiveCandidateRoom(ads);
    }
  } rooms{classes};
  traceCandidates(list.size(), classes, zone);
  bool house = false;
  if (list.empty()) {
    std::tie(list, name) = checkAdCriteria<AdView>(r, classes, zone, true);
    house = !list.empty();
  }
  if (list.empty()) return true;

  if (o.VideoAdPod == 1) {
    logger::Out("38");
    const std::vector<AdDetails> pod = adSelectAll(name, list);
    (house ? o.House_ad.Html : o.Html) = VideoAdRenderAdPod(pod, zone, o.VideoAdPod_limit);
    (house ? o.Is_house_ad : o.Internal_ad) = true;
    return true;
  }

  logger::Out("58 " + zone.Delivery);
  AdDetails ad = adSelect(name, list);
  if (ad.Ad_id == 0) return true;
  renderAd(ad, o, r, zone);
  if (house) {
    o.House_ad.Html = ad.Html;
    o.House_ad.Ad_id = ad.Ad_id;
    o.House_ad.Placement_id = ad.Placement_id;
    o.House_ad.Imp_url = ad.Imp_url;
    o.House_ad.Click_url = ad.Click_url;
    o.Is_house_ad = true;
  } else {
    o.Html = ad.Html;
    o.Ad_id = ad.Ad_id;
    o.Placement_id = ad.Placement_id;
    o.Imp_url = ad.Imp_url;
    o.Click_url = ad.Click_url;
    o.Internal_ad = true;
  }
  return true;
}

}  // namespace adDelivery::ads
