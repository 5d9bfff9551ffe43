// The visitor profile: who sent a tag request, where the address lies, what
// the user agent says and which page it names. Built once per request, on the
// first call, and kept in the request; every later call for that request gets
// the same profile and writes the same trace lines again. Safe from many
// threads for different requests; one request is asked from one flow of
// control at a time. The GeoIP2 City database is read from the file into a
// copy of the server's own, which nothing done to the file (rewritten,
// truncated or removed in place) can change under a look-up, and kept while
// the file is unchanged: the file is looked at no more than once a second, on
// the blocking pool, and read again when it changed, so a new file is in use
// within about a second. The request that makes a look waits for it up to a
// second, the others not at all: while the first look at a file is under way
// they go without a record. A file that does not open as a database leaves the
// one last read from that path in use; a file that is not there (or cannot be
// opened) leaves none.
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
// The profile kept in the request, R unset, after writing the trace lines
// that SetAllGrobalVariables writes: for a caller that holds the profile's
// values already and must only write them again.
const structure::GlobalVariables& TraceProfile(const platform::HttpRequest& r);

// The client address from "X-REAL-IP", "X-FORWARDED-FOR" or the peer; kNotFound when none
// is an address, or the error splitting the peer's address.
platform::Result<std::string> getIP(const platform::HttpRequest& r);
// True when text is an IPv4 address in dotted decimal or an IPv6 address in text form (no zone).
bool isIPAddress(std::string_view text);
// The record of the address in the database named by geommdb_filepath;
// writes nothing. kUnavailable when no database could be opened from the
// file, which the profile reports on standard output; kTimeout while the
// first look at the file is under way on behalf of another request, or took
// this one's wait; kInvalid for a text that is not an address.
platform::Result<CityRecord> GetRecord(std::string_view ip);
// The three-letter ISO 3166-1 code of a two-letter code; "" when the standard assigns none.
std::string_view iso2ToIso3(std::string_view iso2);
// For name "Hostname", the URL's host without its port; "" for any other name or no host.
std::string parserURL(const platform::Url& u, std::string_view name);

}  // namespace adDelivery::globalvariables
