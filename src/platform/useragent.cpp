// The user-agent scan: crawlers and tools first, then the operating system and
// the browser, each a run of token checks in order of precedence.
#include "platform/useragent.h"

#include <cstring>
#include <initializer_list>

namespace platform {

namespace {

constexpr size_t npos = std::string_view::npos;

// Real headers are short: there a scan for the token's first byte beats
// memmem's set-up. Past kShortHeader memmem keeps a hostile 64 KB header to
// a few linear passes per token.
constexpr size_t kShortHeader = 2048;

// Returns the offset of the first match at or after from, or npos. An empty token matches nothing.
// The test of from against the size comes first because the subtraction after it would wrap round
// for a larger from.
size_t find(std::string_view s, std::string_view tok, size_t from = 0) {
  if (from > s.size() || tok.size() > s.size() - from || tok.empty()) return npos;
  const char* base = s.data();
  const char* p = base + from;
  const char* end = base + s.size();
  if (s.size() > kShortHeader) {
    const void* at = memmem(p, static_cast<size_t>(end - p), tok.data(), tok.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - base) : npos;
  }
  // The last position where the whole token still fits. The guard above ensures that it is not
  // before p, and stopping here keeps memcmp from reading past the end.
  const char* last = end - tok.size();
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, tok[0], static_cast<size_t>(last - p) + 1));
    if (!p) return npos;
    // memchr has already matched the first byte, so only the rest is compared; a one-byte token
    // compares nothing and matches.
    if (std::memcmp(p + 1, tok.data() + 1, tok.size() - 1) == 0) return static_cast<size_t>(p - base);
    ++p;
  }
  return npos;
}

bool has(std::string_view s, std::string_view tok) { return find(s, tok) != npos; }

// The match is case-sensitive and may fall anywhere, even inside a longer word, so tokens carry
// their own delimiters where that matters.
bool hasAny(std::string_view s, std::initializer_list<std::string_view> toks) {
  for (std::string_view t : toks) {
    if (has(s, t)) return true;
  }
  return false;
}

// Plain range tests do not depend on the locale and accept negative char values, which
// std::isdigit does not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }

// Up to three decimal numbers separated by "." or "_" starting at pos; each
// number saturates rather than overflowing.
UaVersion versionAt(std::string_view s, size_t pos) {
  // Parts not found stay 0, so "17" gives 17.0.0 and text without a leading digit gives 0.0.0.
  UaVersion v;
  int* parts[3] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    if (pos >= s.size() || !isDigit(s[pos])) break;
    int n = 0;
    while (pos < s.size() && isDigit(s[pos])) {
      // Below the limit the largest result is 99999999 * 10 + 9 = 999999999, which fits a 32-bit
      // int. Further digits are consumed but dropped, so "12345678901" gives 123456789 and the
      // scan still ends after the whole number.
      if (n < 100000000) n = n * 10 + (s[pos] - '0');
      ++pos;
    }
    *parts[i] = n;
    // The separator is consumed only when a digit follows, so "11.)" ends as 11.0.0. A fourth
    // number is ignored: "120.0.6099.109" gives 120.0.6099.
    if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == '_') && isDigit(s[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return v;
}

// The version right after tok (tok ends with its separator, "Chrome/").
UaVersion versionAfter(std::string_view s, std::string_view tok) {
  // Only the first occurrence of tok counts. If no digit follows it the result is 0.0.0, even when
  // a later occurrence has one.
  size_t at = find(s, tok);
  return at == npos ? UaVersion{} : versionAt(s, at + tok.size());
}

// The version after the first of toks found, in the order given.
UaVersion versionAfterFirst(std::string_view s, std::initializer_list<std::string_view> toks) {
  for (std::string_view t : toks) {
    // The list order decides, not the position in the header. A token that is found ends the
    // search even without digits after it, so a longer token must precede one that is its prefix.
    if (size_t at = find(s, t); at != npos) return versionAt(s, at + t.size());
  }
  return {};
}

// Both views point at string literals, which is why detectBot can store name in the result without
// copying.
struct Named {
  std::string_view token;
  std::string_view name;
};

// Named crawlers; a version is read when the token is followed by letters and "/".
constexpr Named kBots[] = {
    {"Googlebot", "BrowserGoogleBot"},
    {"AdsBot-Google", "BrowserGoogleBot"},
    {"Mediapartners-Google", "BrowserGoogleBot"},
    {"Google-InspectionTool", "BrowserGoogleBot"},
    {"Storebot-Google", "BrowserGoogleBot"},
    {"FeedFetcher-Google", "BrowserGoogleBot"},
    {"APIs-Google", "BrowserGoogleBot"},
    {"bingbot", "BrowserBingBot"},
    {"BingPreview", "BrowserBingBot"},
    {"adidxbot", "BrowserBingBot"},
    {"msnbot", "BrowserMsnBot"},
    {"Applebot", "BrowserAppleBot"},
    {"Baiduspider", "BrowserBaiduBot"},
    {"DuckDuckBot", "BrowserDuckDuckGoBot"},
    {"DuckDuckGo-Favicons-Bot", "BrowserDuckDuckGoBot"},
    {"DuckAssistBot", "BrowserDuckDuckGoBot"},
    {"facebookexternalhit", "BrowserFacebookBot"},
    {"facebookcatalog", "BrowserFacebookBot"},
    {"Facebot", "BrowserFacebookBot"},
    {"meta-externalagent", "BrowserFacebookBot"},
    {"LinkedInBot", "BrowserLinkedInBot"},
    {"Pingdom", "BrowserPingdomBot"},
    {"Twitterbot", "BrowserTwitterBot"},
    {"compatible; Yandex", "BrowserYandexBot"},
    {"coccocbot", "BrowserCocCocBot"},
    {"Yahoo! Slurp", "BrowserYahooBot"},
    {"Yahoo Ad monitoring", "BrowserYahooBot"},
};

// Other automated clients: tools and libraries that fetch pages.
constexpr std::string_view kToolTokens[] = {
    "spider", "Spider", "crawler", "Crawler", "Slurp", "curl/", "Wget/", "python-requests/",
    "Python-urllib/", "Go-http-client/", "libwww-perl/", "Scrapy/", "HeadlessChrome/",
    "PhantomJS/", "Lighthouse",
};

// "bot" or "Bot" ending a word: "AhrefsBot/7.0", "MJ12bot;", "GPTBot". A
// lower-case letter after it ("Bottle") is another word; upper-case "BOT"
// is left alone, and so is the phone maker Cubot, whose models appear both
// as "CUBOT X30" and as "Cubot P40".
bool hasBotWord(std::string_view s) {
  for (std::string_view tok : {std::string_view("bot"), std::string_view("Bot")}) {
    // Each occurrence is tried, since a rejected one such as "Bottle" may precede a real one.
    // Searching on from at + 1 always moves forward.
    for (size_t at = find(s, tok); at != npos; at = find(s, tok, at + 1)) {
      size_t end = at + tok.size();
      // In "Cubot P40" the token is found at 2, after "Cu", and is passed over. The at >= 2 test
      // guards the two reads before the token.
      const bool cubot = at >= 2 && (s[at - 2] == 'C' || s[at - 2] == 'c') && s[at - 1] == 'u';
      if (!cubot && (end >= s.size() || !isLower(s[end]))) return true;
    }
  }
  return false;
}

// Returns true once ua names a bot, and leaves ua untouched otherwise, so ParseUserAgent can go on
// with the same object.
bool detectBot(std::string_view s, UserAgent& ua) {
  // Table order decides when a header holds several of these tokens, not which comes first in the
  // text.
  for (const Named& b : kBots) {
    size_t at = find(s, b.token);
    if (at == npos) continue;
    ua.Browser = b.name;
    size_t pos = at + b.token.size();
    while (pos < s.size() && (isAlpha(s[pos]) || s[pos] == '-')) ++pos;
    // The loop above skips the rest of the product name: "Googlebot-Image/1.0" passes "-Image" and
    // gives 1.0.0. Any other character before the "/" leaves the version at 0.0.0.
    if (pos < s.size() && s[pos] == '/') ua.BrowserVersion = versionAt(s, pos + 1);
    return true;
  }
  // Runs after the table because many named crawlers also end in "bot" and would otherwise lose
  // their own name.
  if (hasBotWord(s)) {
    ua.Browser = "BrowserBot";
    return true;
  }
  for (std::string_view t : kToolTokens) {
    if (has(s, t)) {
      ua.Browser = "BrowserBot";
      return true;
    }
  }
  return false;
}

// Windows NT kernel versions as the releases are known.
UaVersion windowsVersion(std::string_view s) {
  UaVersion nt = versionAfter(s, "Windows NT ");
  // Only NT 6.1 to 6.3 are renumbered, to 7, 8 and 8.1. Other versions pass through: 10.0 stays
  // 10.0.0 and 6.0 stays 6.0.0.
  if (nt.Major == 6) {
    switch (nt.Minor) {
      case 1: return {7, 0, 0};
      case 2: return {8, 0, 0};
      case 3: return {8, 1, 0};
      default: break;
    }
  }
  return nt;
}

// The firmware after a PlayStation model name: "PlayStation 4 11.00", "PlayStation 5/2.26".
UaVersion playstationVersion(std::string_view s) {
  // The model number is part of the token, so it is not taken for the firmware: "PlayStation 4
  // 11.00" is read from after the 4 and gives 11.0.0. The first model found ends the search, with
  // or without a version.
  for (std::string_view t : {"PlayStation 5", "PlayStation 4", "PlayStation Vita", "PLAYSTATION 3",
                             "PlayStation 3", "PlayStation Portable"}) {
    size_t at = find(s, t);
    if (at == npos) continue;
    size_t pos = at + t.size();
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '/' || s[pos] == ')' || s[pos] == ';')) ++pos;
    return versionAt(s, pos);
  }
  return {};
}

// "CrOS x86_64 14541.0.0": the platform version follows the architecture.
UaVersion chromeOSVersion(std::string_view s) {
  size_t at = find(s, "CrOS ");
  if (at == npos) return {};
  size_t pos = at + 5;
  while (pos < s.size() && s[pos] != ' ' && s[pos] != ')' && s[pos] != ';') ++pos;
  // Only a blank after the architecture leads to a version. With ")" or ";" there, the version
  // stays 0.0.0.
  if (pos < s.size() && s[pos] == ' ') return versionAt(s, pos + 1);
  return {};
}

// detectOS asks this after choosing the system, and a match replaces the device type chosen there.
bool isTV(std::string_view s) {
  return hasAny(s, {"SMART-TV", "SmartTV", "Smart-TV", "SMARTTV", "SmartTv", "GoogleTV", "Android TV",
                    "AndroidTV", "Apple TV", "AppleTV", "CrKey/", "Roku", "BRAVIA", "HbbTV", "NetCast",
                    "Web0S", "Opera TV", "OPR/TV", "VIDAA", "Viera", "PhilipsTV", "TSBNetTV", "; AFT",
                    "DTV;", "; TV)", " TV Safari", "AmazonWebAppPlatform"});
}

bool isWearable(std::string_view s) {
  return hasAny(s, {"Watch OS", "watchOS", "(Watch", "; Watch", "SmartWatch", "Glass 1"});
}

// Used only for Linux and for unknown systems; the Android branch tests "Mobile" alone.
bool isMobile(std::string_view s) {
  return hasAny(s, {"Mobile", "Opera Mini", "MIDP", "Series40", "Series60", "Symbian", "SymbOS",
                    "Nokia", "Phone"});
}

// The order of the branches matters because headers name several systems. Windows Phone precedes
// Windows, Kindle precedes Android, Android precedes Linux, and iOS, with its "like Mac OS X",
// precedes the Mac test. A header that matches no system keeps "OSUnknown".
void detectOS(std::string_view s, UserAgent& ua) {
  if (has(s, "Windows Phone") || has(s, "Windows Mobile") || has(s, "WPDesktop")) {
    ua.OS = "OSWindowsPhone";
    // "Windows Phone OS " must come first: in "Windows Phone OS 7.5" the shorter "Windows Phone "
    // also matches, but is followed by "OS", which would give 0.0.0.
    ua.OSVersion = versionAfterFirst(s, {"Windows Phone OS ", "Windows Phone ", "Windows Mobile "});
    ua.Device = "DevicePhone";
  } else if (has(s, "Xbox")) {
    ua.OS = "OSXbox";
    ua.Device = "DeviceConsole";
  } else if (has(s, "PlayStation") || has(s, "PLAYSTATION")) {
    ua.OS = "OSPlaystation";
    ua.OSVersion = playstationVersion(s);
    ua.Device = "DeviceConsole";
  } else if (has(s, "Nintendo")) {
    ua.OS = "OSNintendo";
    ua.Device = "DeviceConsole";
  } else if (has(s, "Kindle") || has(s, "Silk/") || (has(s, "Android ") && has(s, "; KF"))) {
    ua.OS = "OSKindle";
    // Without "Kindle/" the version is that of the underlying Android, or 0.0.0 when neither is
    // named.
    ua.OSVersion = has(s, "Kindle/") ? versionAfter(s, "Kindle/") : versionAfter(s, "Android ");
    ua.Device = "DeviceTablet";
  } else if (has(s, "BlackBerry") || has(s, "BB10") || has(s, "RIM Tablet OS")) {
    ua.OS = "OSBlackberry";
    if (has(s, "RIM Tablet OS ")) {
      ua.OSVersion = versionAfter(s, "RIM Tablet OS ");
      ua.Device = "DeviceTablet";
    } else {
      size_t at = find(s, "BlackBerry");
      size_t slash = at == npos ? npos : s.find('/', at);
      ua.OSVersion = has(s, "Version/") ? versionAfter(s, "Version/")
                     : slash != npos   ? versionAt(s, slash + 1)
                                       : UaVersion{};
      ua.Device = has(s, "PlayBook") ? "DeviceTablet" : "DevicePhone";
    }
  } else if (hasAny(s, {"webOS", "hpwOS", "Web0S", "WebOS"})) {
    ua.OS = "OSWebOS";
    ua.OSVersion = versionAfterFirst(s, {"webOS/", "hpwOS/", "WebOS/"});
    ua.Device = has(s, "TouchPad") ? "DeviceTablet" : has(s, "Web0S") ? "DeviceTV" : "DevicePhone";
  } else if (hasAny(s, {"iPhone", "iPad", "iPod", "like Mac OS X"})) {
    ua.OS = "OSiOS";
    // Underscores separate the numbers here: "CPU iPhone OS 16_5 like Mac OS X" gives 16.5.0.
    ua.OSVersion = versionAfterFirst(s, {"iPhone OS ", "CPU OS ", "iOS ", "iPhone/", "Watch OS "});
    ua.Device = has(s, "iPad") ? "DeviceTablet" : "DevicePhone";
  } else if (hasAny(s, {"Android ", "Android;", "Android/", "Android)"})) {
    ua.OS = "OSAndroid";
    ua.OSVersion = versionAfterFirst(s, {"Android ", "Android/"});
    // An Android header without "Mobile" counts as a tablet, which the TV and wearable tests below
    // may still correct.
    ua.Device = has(s, "Mobile") ? "DevicePhone" : "DeviceTablet";
  } else if (has(s, "CrOS")) {
    ua.OS = "OSChromeOS";
    ua.OSVersion = chromeOSVersion(s);
    ua.Device = "DeviceComputer";
  } else if (has(s, "Macintosh") || has(s, "Mac OS X") || has(s, "Mac_PowerPC")) {
    ua.OS = "OSMacOSX";
    ua.OSVersion = versionAfter(s, "Mac OS X ");
    ua.Device = "DeviceComputer";
  } else if (has(s, "Windows") || has(s, "Win64") || has(s, "Win32") || has(s, "WinNT")) {
    ua.OS = "OSWindows";
    ua.OSVersion = windowsVersion(s);
    ua.Device = "DeviceComputer";
  } else if (hasAny(s, {"Linux", "X11", "Ubuntu", "Fedora", "Tizen"})) {
    ua.OS = "OSLinux";
    ua.Device = isMobile(s) ? "DevicePhone" : "DeviceComputer";
  } else if (isMobile(s)) {
    ua.Device = "DevicePhone";
  } else if (has(s, "Tablet")) {
    ua.Device = "DeviceTablet";
  }
  // Runs after the whole chain and changes only Device, so an Android television keeps
  // "OSAndroid". A TV token wins over a wearable one.
  if (isTV(s)) {
    ua.Device = "DeviceTV";
  } else if (isWearable(s)) {
    ua.Device = "DeviceWearable";
  }
}

// Needs detectOS to have run, since several branches read ua.OS or ua.OSVersion. With no match
// Browser stays "BrowserUnknown".
void detectBrowser(std::string_view s, UserAgent& ua) {
  struct Rule {
    std::string_view token;
    std::string_view name;
  };
  // Browsers that name themselves before the engines they mimic ("Chrome/",
  // "Safari/"), tested first so that the mimicked name never wins.
  static constexpr Rule kOwnToken[] = {
      {"SamsungBrowser/", "BrowserSamsung"},
      {"YaBrowser/", "BrowserYandex"},
      {"YaSearchBrowser/", "BrowserYandex"},
      {"coc_coc_browser/", "BrowserCocCoc"},
      {"UCBrowser/", "BrowserUCBrowser"},
      {"UCWEB/", "BrowserUCBrowser"},
      {"UBrowser/", "BrowserUCBrowser"},
      {"QQBrowser/", "BrowserQQ"},
      {"Maxthon/", "BrowserMaxthon"},
      {"Maxthon ", "BrowserMaxthon"},
      {"MxBrowser/", "BrowserMaxthon"},
      {"SogouMobileBrowser/", "BrowserSogouExplorer"},
      {"MetaSr", "BrowserSogouExplorer"},
      {"Spotify/", "BrowserSpotify"},
      {"NintendoBrowser/", "BrowserNintendo"},
      {"Silk/", "BrowserSilk"},
      {"Edg/", "BrowserIE"},
      {"Edge/", "BrowserIE"},
      {"EdgA/", "BrowserIE"},
      {"EdgiOS/", "BrowserIE"},
      {"OPR/", "BrowserOpera"},
      {"OPT/", "BrowserOpera"},
      {"OPiOS/", "BrowserOpera"},
      {"Opera Mini/", "BrowserOpera"},
      {"NetFront/", "BrowserNetFront"},
      {"NokiaBrowser/", "BrowserNokia"},
      {"S40OviBrowser/", "BrowserNokia"},
      {"BrowserNG/", "BrowserNokia"},
      {"IEMobile/", "BrowserIE"},
      {"MSIE ", "BrowserIE"},
      {"FxiOS/", "BrowserFirefox"},
      {"Firefox/", "BrowserFirefox"},
      {"CriOS/", "BrowserChrome"},
      {"CrMo/", "BrowserChrome"},
  };
  for (const Rule& r : kOwnToken) {
    size_t at = find(s, r.token);
    if (at == npos) continue;
    ua.Browser = r.name;
    ua.BrowserVersion = versionAt(s, at + r.token.size());
    return;
  }
  const bool android = ua.OS == "OSAndroid" || ua.OS == "OSKindle";
  if (has(s, "Opera")) {
    // Presto-era Opera carries its real version in "Version/".
    ua.Browser = "BrowserOpera";
    // "Opera/9.80 (...) Version/12.16" gives 12.16.0, not 9.80.
    ua.BrowserVersion = versionAfterFirst(s, {"Version/", "Opera/", "Opera "});
  } else if (ua.OS == "OSBlackberry" && !has(s, "Chrome/")) {
    ua.Browser = "BrowserBlackberry";
    ua.BrowserVersion = ua.OSVersion;
  } else if (has(s, "Trident/")) {
    ua.Browser = "BrowserIE";
    // Headers with "MSIE " have already returned from the table, so this serves those that give
    // the version as "rv:11.0".
    ua.BrowserVersion = versionAfter(s, "rv:");
  } else if (has(s, "Chrome/") || has(s, "Chromium/")) {
    // An Android web view marks itself "; wv)" or keeps the old stock
    // browser's "Version/4.0" beside its Chrome token.
    const bool webview = android && (has(s, "; wv") || has(s, "Version/"));
    // "Version/4.0 Chrome/90.0.4430.91" on Android becomes "BrowserAndroid", yet its version is
    // Chrome's, 90.0.4430.
    ua.Browser = webview ? "BrowserAndroid" : "BrowserChrome";
    ua.BrowserVersion = versionAfterFirst(s, {"Chrome/", "Chromium/"});
  } else if (android && (has(s, "AppleWeb") || has(s, "Safari/"))) {
    // The stock browser, which some builds spell "AppleWebkit".
    ua.Browser = "BrowserAndroid";
    ua.BrowserVersion = versionAfter(s, "Version/");
  } else if (has(s, "Safari/") ||
             (has(s, "AppleWebKit") && (ua.OS == "OSiOS" || ua.OS == "OSMacOSX"))) {
    // Tested after Chrome, whose headers also carry "Safari/". iOS web views without that token
    // arrive through "AppleWebKit" and get 0.0.0 unless "Version/" is present.
    ua.Browser = "BrowserSafari";
    ua.BrowserVersion = versionAfter(s, "Version/");
  }
}

}  // namespace

// Bots return early, so a system named in a crawler's header is not reported and OSVersion stays
// 0.0.0. For the rest, detectOS must precede detectBrowser, which reads its results.
UserAgent ParseUserAgent(std::string_view s) {
  UserAgent ua;
  if (detectBot(s, ua)) {
    ua.OS = "OSBot";
    ua.Device = "DeviceComputer";
    return ua;
  }
  detectOS(s, ua);
  detectBrowser(s, ua);
  return ua;
}

// Parts are printed as plain integers, so leading zeros are lost: a header's "11.00" comes out as
// "11.0.0".
std::string VersionString(const UaVersion& v) {
  return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Patch);
}

}  // namespace platform
