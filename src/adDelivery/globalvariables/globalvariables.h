// The visitor profile: who sent a tag request, where the address lies, what
// the user agent says and which page it names. Built afresh from the request
// on every call; safe from many threads. The GeoIP2 City database stays open
// between calls only while its file is unchanged: every call looks at the
// file and reopens it when it was replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adDelivery/structure/structure.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/url.h"

namespace adDelivery::globalvariables {

// What the profile reads from a GeoIP2 City record. An address the database
// does not cover gives a record with every field zero or empty.
struct CityRecord {
  double Latitude = 0;
  double Longitude = 0;
  std::string CountryIsoCode;                                    // two letters
  std::vector<std::pair<std::string, std::string>> CountryNames;  // language key, name; database order
  std::string ContinentCode;
  std::string CityName;                                          // under "en"
  std::vector<std::string> SubdivisionIsoCodes;                  // in record order
  uint64_t MetroCode = 0;
};

// The visitor profile of the request; never fails, whatever cannot be found stays empty.
structure::GlobalVariables SetAllGrobalVariables(const platform::HttpRequest& r);

// The client address from "X-REAL-IP", "X-FORWARDED-FOR" or the peer, and the error when none is found.
std::pair<std::string, platform::Error> getIP(const platform::HttpRequest& r);
// True when text is an IPv4 address in dotted decimal or an IPv6 address in text form (no zone).
bool isIPAddress(std::string_view text);
// The City record of the address in the database named by geommdb_filepath; no record on failure.
// An open failure is also written on standard output.
std::pair<std::optional<CityRecord>, platform::Error> GetRecord(std::string_view ip);
// The three-letter ISO 3166-1 code of a two-letter code; "" when the standard assigns none.
std::string_view iso2ToIso3(std::string_view iso2);
// For name "Hostname", the URL's host without its port; "" for any other name or no host.
std::string parserURL(const platform::Url& u, std::string_view name);

}  // namespace adDelivery::globalvariables
