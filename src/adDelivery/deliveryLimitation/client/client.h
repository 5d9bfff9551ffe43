// The client checks of the limitation engine: browser, operating system,
// address, language, domain, user agent and DMP segments, with the name
// conversions they compare through. All but Segment are pure functions.
// Segment reads the segment files under the base directory: each file's
// members are kept while the file stays as it was read, and every call looks
// at the file, so a changed, new or removed file counts from the next call
// on. A file is read on the blocking pool (inside a fiber), and only the calls
// that need it wait for it. Kept files unused for five minutes are let go; a
// file above 512 MiB counts as one that cannot be read (standard error says
// so). Everything here is safe from many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adDelivery/deliveryLimitation/validation/validation.h"
#include "platform/csv.h"
#include "platform/error.h"

namespace adDelivery::deliveryLimitation::client {

// The browser code the limitations use: "Opera" "OP", "Chrome" "GC", "Safari" "SF", "Firefox" "FX", else unchanged.
std::string SetBrowserName(std::string_view browser);
// The browser name the version limitations use: "IE" becomes "Internet Explorer", else unchanged.
std::string SetBrowserFullName(std::string_view browser);
// The OS code the limitations use: "Linux" "linux", "MacOSX" "osx", "Windows" "w7", else unchanged.
std::string SetOsName(std::string_view os);
// The OS name the version limitations use: "ChromeOS" becomes "Chrome OS", else unchanged.
std::string SetOsFullName(std::string_view os);

// The list tests of the browser code, the language and the OS code: one test serves all three.
inline constexpr auto Browser = validation::ListTest;
inline constexpr auto Language = validation::ListTest;
inline constexpr auto Os = validation::ListTest;
// "==" when the address equals the limitation without regard to case, "!=" when not; false otherwise.
bool Ip(std::string_view limitation, std::string_view op, std::string_view value);

// The version test of "name|version" against the visitor's name and version ("==", "!=", "lt", "le",
// "gt", "ge", "nn"); versions are ordered as dotted numbers.
bool VersionTest(std::string_view limitation, std::string_view op, std::string_view name, std::string_view version);
// The version tests of the browser and of the operating system.
inline constexpr auto BrowserVersion = VersionTest;
inline constexpr auto OsVersion = VersionTest;
// The order of two dotted versions: negative, 0 or positive as a is below, equal to or above b.
int CompareVersions(std::string_view a, std::string_view b);

// The text tests of the domain and of the user agent.
inline constexpr auto Domain = validation::TextTest;
inline constexpr auto Ua = validation::TextTest;

// "=~" when dmp_id is in one of the segment files listed, "!~" when in none; false otherwise.
bool Segment(std::string_view limitation, std::string_view op, std::string_view dmp_id);
// Every row of the CSV file, or the error when it cannot be read or is not valid CSV.
platform::Result<std::vector<platform::CsvRow>> ReadCsv(const std::string& name);

}  // namespace adDelivery::deliveryLimitation::client
