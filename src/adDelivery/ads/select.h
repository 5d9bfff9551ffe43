// Internal selection: the zone's candidates filtered class by class against
// frequency caps, delivery limitations and the advertiser's retargeting
// cookie, one banner drawn by campaign and banner weights (or all of them for
// an ad pod), rendered by the zone's delivery code. Classes are tested in the
// order "xAds", "lAds", "eAds", "ads"; the first that keeps a banner decides.
// Safe from many threads: the draw uses the shared random source, nothing else
// outlives a call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adDelivery/ads/linked.h"
#include "adDelivery/deliveryLimitation/deliveryLimitation.h"
#include "platform/http.h"

namespace adDelivery::ads {

// The banners of the first class that keeps any and that class's name; empty and "" when none does.
std::pair<std::vector<AdLinkedZone>, std::string> CheckAdCriteria(const platform::HttpRequest& r,
                                                                  const AdClasses& ads_info,
                                                                  const structure::ZoneDetails& zninfo,
                                                                  bool house_ad);
// Writes each banner's PriorityFinal share; 1 when the shares were normalised, else 0.
int SetPriorityFromWeights(std::vector<AdLinkedZone>& adsinfo);
// The most a draw may reach in the class: the weights' verdict for "xAds" and "lAds", 1 for "ads", else 0.
double AdTotal(std::string_view campaign_type, std::vector<AdLinkedZone>& ads_info);
// A fresh draw from [0, 1) of the shared source (two draws: a bound, then below it).
double DrawRatio();
// The index of the candidate whose share interval holds r strictly inside; -1 when none does.
int64_t AdPick(std::string_view campaign_type, const std::vector<AdLinkedZone>& ads_info, double r);
// The drawn banner's details; the empty details record when nothing was drawn.
AdDetails AdSelect(std::string_view campaign_type, std::vector<AdLinkedZone>& ads_info,
                   const structure::ZoneDetails& zone_info);
// An ad pod: every candidate's details in list order, led by one empty record when the draw failed.
std::vector<AdDetails> AdSelectAll(std::string_view campaign_type, std::vector<AdLinkedZone>& ads_info,
                                   const structure::ZoneDetails& zone_info);
// The value of the first request cookie named str; "" when str is empty or there is none.
using deliveryLimitation::CookieValue;

}  // namespace adDelivery::ads
