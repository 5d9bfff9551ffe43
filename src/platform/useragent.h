// The user-agent parser: what a User-Agent header says about the browser, the
// operating system and the kind of device. Names carry their kind as a prefix
// ("BrowserChrome", "OSMacOSX", "DeviceTablet"); the visitor profile strips it.
// Plain string scanning, no allocation, linear in the header's length, so
// arbitrary bytes and very long headers are safe. Pure; safe from many threads.
//
// Browsers outside the vocabulary map to their nearest member: Edge (EdgeHTML
// and Chromium) to "BrowserIE", Android in-app web views to "BrowserAndroid",
// iOS in-app web views (Facebook, Instagram, Google app) to "BrowserSafari".
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct UaVersion {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
};

struct UserAgent {
  std::string_view Browser = "BrowserUnknown";  // always a static text
  UaVersion BrowserVersion;
  std::string_view OS = "OSUnknown";  // always a static text
  UaVersion OSVersion;
  std::string_view Device = "DeviceUnknown";  // always a static text
};

// The browser, operating system and device type that the header names.
UserAgent ParseUserAgent(std::string_view ua);
// The version as "major.minor.patch" in decimal ("0.0.0" when none was found).
std::string VersionString(const UaVersion& v);

}  // namespace platform
