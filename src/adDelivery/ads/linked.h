// The banners a zone may show and the details of one banner. Candidates are
// read from the database on every request and never cached; a banner's
// details are read through the cache (key "adid" + id, 120 seconds). Safe from
// many threads: each call keeps its state to itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adDelivery/ads/records.h"
#include "adDelivery/structure/structure.h"
#include "db/db.h"

namespace adDelivery::ads {

// Class name ("xAds", "lAds", "eAds", "ads") to its candidates in row order.
using AdClasses = std::map<std::string, std::vector<AdLinkedZone>>;

// An empty list for a zone's candidates, with the room of a list given back
// before when one is free: a zone of thousands of banners fills megabytes of
// them a request, which in fresh memory cost more in page faults than in
// filling them.
std::vector<AdLinkedZone> CandidateRoom();
// Empties the list and keeps its room for CandidateRoom (up to a bound). In
// a fiber it may yield and wait on the blocking pool meanwhile, but not while
// an exception unwinds the stack.
void GiveCandidateRoom(std::vector<AdLinkedZone>& list);

// The rows of the candidate query for the record's zone, or the query's error.
platform::Result<db::Rows> InternalAdSelect(const structure::OutputData& outputData);
// The zone's candidates split by campaign priority; the four classes are always present.
AdClasses LinkedAd(const structure::OutputData& outputData);
// The banner's details from the cache, else from SQL (then cached); adDetails when no row was found.
AdDetails GetAd(int64_t ad_id, const AdDetails& adDetails);

}  // namespace adDelivery::ads
