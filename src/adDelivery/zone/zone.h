// Zone look-up and gate, inventory dispatch and fallback, and the loader and
// document-writing scripts. Every function is safe from many threads: each
// call works on the caller's record, and the one shared cache client is
// itself safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adDelivery/structure/structure.h"

namespace adDelivery::zone {

// Makes this directory's cache client at start (the process's one shared client).
void Init();

// Fills outputData.Zone_details and tells whether the zone may be served for
// the record's Tag_type and Affliate_type.
bool GetZoneDetails(structure::OutputData& outputData);
// The zone from the cache, else from SQL (then cached); Zoneid 0 when it was not found.
structure::ZoneDetails ZoneModel_ZoneInfo(int64_t zoneId);
// Reads the zone's 27 columns into dest; a NULL column reads as its field's zero value.
void ZoneInfoQuery(int64_t zoneId, structure::ZoneDetails& dest);

// Fills an accepted zone from internal ads and/or external demand in the order
// of its inventory type, then applies the fallback when neither found an ad.
void GetBannerDetails(structure::OutputData& outputData);

// The script that writes html into the page with document.write.
std::string ConvertJs(std::string_view html);
// The loader script of the asynchronous tag: js/async.js with its placeholders filled.
std::string LoadAsyncjs();

}  // namespace adDelivery::zone
