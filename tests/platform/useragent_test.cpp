/*
 * Checks how ParseUserAgent sorts a User-Agent header into browser, operating system and device,
 * with a version for the first two. A table of headers with their expected results is run through
 * one loop, which turns the parsed versions into text with VersionString before comparing.
 * Separate tests cover version numbers too large for an integer, and long or malformed headers,
 * which must be handled within a time limit. Nearly all headers carry the tokens of several
 * browsers, so the table mainly records which token wins.
 */
#include "platform/useragent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace {

// One header and the five results expected from it. The fields are views of string literals, which
// last for the whole program, so the table copies no text. Rows are filled by position: a new
// field in the middle would shift the meaning of the values after it.
struct UaCase {
  // The complete header value. An empty one is valid input and yields the unknown names with
  // versions of 0.0.0, the same as a header with no known token, such as "SomeClient".
  std::string_view ua;
  // The more specific token wins over the Chrome and Safari tokens sent beside it: "Edg/", "EdgA/"
  // and "Edge/" give BrowserIE, and "OPR/" gives BrowserOpera. An Android header marked "wv" is
  // BrowserAndroid even though it names Chrome. On an iPhone, "CriOS/" gives BrowserChrome, while
  // a header with no Safari token at all still gives BrowserSafari. Crawler names come before all
  // of these, so a header with both "Googlebot" and Chrome is BrowserGoogleBot.
  std::string_view browser;
  // Three numbers, with missing ones as zero and further ones dropped: "Chrome/119.0.6045.199"
  // gives 119.0.6045 and "Edge/18.19582" gives 18.19582.0. The number may stand away from the
  // browser's own token. Safari takes it from "Version/17.1" rather than "Safari/605.1.15", and
  // "Trident/7.0; rv:11.0" gives 11.0.0. A "wv" header uses the Chrome number, not "Version/4.0".
  // When a browser is recognised without a usable version, as with "GSA/288.0", 0.0.0 is expected.
  std::string_view browserVersion;
  // A more specific platform wins over the general one in the same header. The Xbox row also says
  // "Windows NT 10.0" but is OSXbox, and the "KFMAWI" row says Android but is OSKindle. Any header
  // recognised as a crawler is OSBot, even when it claims Android or Mac OS X. The televisions
  // vary: the "Web0S" row has a name of its own, the Tizen row is OSLinux, and the Roku row is
  // unknown.
  std::string_view os;
  // Formatted like the browser version, but some values are translated. "Windows NT 6.1" becomes
  // 7.0.0 and "Windows NT 6.3" becomes 8.1.0, while 5.1 and 10.0 keep their numbers. Underscores
  // count as separators, so "10_15_7" gives 10.15.7. The "BB10" row takes its number from
  // "Version/10.3.3.3057", the same one the browser uses. Linux, the Xbox row and crawlers expect
  // 0.0.0, even where the header holds a number that could be mistaken for a version.
  std::string_view osVersion;
  // On Android the word "Mobile" separates phones from tablets: the "SM-S918B" row has it and is a
  // phone, the "SM-X200" row lacks it and is a tablet. Known television models come first, so
  // "AFTKA" is DeviceTV although its header says "Mobile". Crawlers are DeviceComputer even when
  // they imitate a phone. The two "Cubot" rows guard the other direction: their model name
  // contains "bot", yet they must remain phones.
  std::string_view device;
};

// Real headers as browsers, apps, devices and crawlers send them.
const UaCase kCases[] = {
    // Desktop browsers.
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
     "BrowserChrome", "120.0.0", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.6045.199 Safari/537.36",
     "BrowserChrome", "119.0.6045", "OSMacOSX", "10.15.7", "DeviceComputer"},
    {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
     "BrowserChrome", "120.0.0", "OSLinux", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
     "BrowserChrome", "120.0.0", "OSChromeOS", "14541.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/49.0.2623.112 Safari/537.36",
     "BrowserChrome", "49.0.2623", "OSWindows", "5.1.0", "DeviceComputer"},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
     "BrowserSafari", "17.1.0", "OSMacOSX", "10.15.7", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:120.0) Gecko/20100101 Firefox/120.0",
     "BrowserFirefox", "120.0.0", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/119.0",
     "BrowserFirefox", "119.0.0", "OSLinux", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:109.0) Gecko/20100101 Firefox/115.0",
     "BrowserFirefox", "115.0.0", "OSMacOSX", "10.15.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61",
     "BrowserIE", "120.0.2210", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 Safari/537.36 Edge/18.19582",
     "BrowserIE", "18.19582.0", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
     "BrowserIE", "11.0.0", "OSWindows", "7.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko",
     "BrowserIE", "11.0.0", "OSWindows", "8.1.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)",
     "BrowserIE", "9.0.0", "OSWindows", "7.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 Safari/537.36 OPR/105.0.0.0",
     "BrowserOpera", "105.0.0", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Opera/9.80 (Windows NT 6.1; WOW64) Presto/2.12.388 Version/12.18",
     "BrowserOpera", "12.18.0", "OSWindows", "7.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 YaBrowser/23.11.0.0 Safari/537.36",
     "BrowserYandex", "23.11.0", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) coc_coc_browser/117.0.220 Chrome/111.0.5563.220 Safari/537.36",
     "BrowserCocCoc", "117.0.220", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/61.0.3163.79 Safari/537.36 Maxthon/5.2.1.6000",
     "BrowserMaxthon", "5.2.1", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/58.0.3029.110 Safari/537.36 SE 2.X MetaSr 1.0",
     "BrowserSogouExplorer", "0.0.0", "OSWindows", "10.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Spotify/1.2.25.1011 Safari/537.36",
     "BrowserSpotify", "1.2.25", "OSWindows", "10.0.0", "DeviceComputer"},
    // Phones and tablets.
    {"Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/116.0.0.0 Mobile Safari/537.36",
     "BrowserChrome", "116.0.0", "OSAndroid", "13.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 11; Lenovo TB-J606F) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/110.0.5481.153 Safari/537.36",
     "BrowserChrome", "110.0.5481", "OSAndroid", "11.0.0", "DeviceTablet"},
    {"Mozilla/5.0 (Linux; Android 10; CUBOT X30) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/114.0.5735.196 Mobile Safari/537.36",
     "BrowserChrome", "114.0.5735", "OSAndroid", "10.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 10; Cubot P40) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
     "BrowserChrome", "120.0.0", "OSAndroid", "10.0.0", "DevicePhone"},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/119.0.6045.169 Mobile/15E148 Safari/604.1",
     "BrowserChrome", "119.0.6045", "OSiOS", "17.1.0", "DevicePhone"},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
     "BrowserSafari", "16.6.0", "OSiOS", "16.6.0", "DevicePhone"},
    {"Mozilla/5.0 (iPad; CPU OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
     "BrowserSafari", "16.6.0", "OSiOS", "16.6.0", "DeviceTablet"},
    {"Mozilla/5.0 (Android 14; Mobile; rv:120.0) Gecko/120.0 Firefox/120.0",
     "BrowserFirefox", "120.0.0", "OSAndroid", "14.0.0", "DevicePhone"},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/120.0 Mobile/15E148 Safari/605.1.15",
     "BrowserFirefox", "120.0.0", "OSiOS", "17.1.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 10; HD1913) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.6045.163 Mobile Safari/537.36 EdgA/119.0.2151.78",
     "BrowserIE", "119.0.2151", "OSAndroid", "10.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 10; VOG-L29) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.0.0 Mobile Safari/537.36 OPR/79.1.4195.76505",
     "BrowserOpera", "79.1.4195", "OSAndroid", "10.0.0", "DevicePhone"},
    {"Opera/9.80 (J2ME/MIDP; Opera Mini/9.80 (S60; SymbOS; Opera Mobi/23.348; U; en) Presto/2.5.25 Version/10.54",
     "BrowserOpera", "9.80.0", "OSUnknown", "0.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 13; SAMSUNG SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36",
     "BrowserSamsung", "23.0.0", "OSAndroid", "13.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 13; SM-X200) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/22.0 Chrome/111.0.5563.116 Safari/537.36",
     "BrowserSamsung", "22.0.0", "OSAndroid", "13.0.0", "DeviceTablet"},
    {"Mozilla/5.0 (Linux; U; Android 10; en-US; RMX1971 Build/QKQ1.190918.001) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/78.0.3904.108 UCBrowser/13.4.0.1306 Mobile Safari/537.36",
     "BrowserUCBrowser", "13.4.0", "OSAndroid", "10.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; arm_64; Android 12; SM-A525F) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/118.0.5993.118 YaBrowser/23.11.1.78.00 SA/3 Mobile Safari/537.36",
     "BrowserYandex", "23.11.1", "OSAndroid", "12.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; U; Android 10; zh-cn; V1938CT Build/QP1A.190711.020) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/66.0.3359.126 MQQBrowser/10.5 Mobile Safari/537.36",
     "BrowserQQ", "10.5.0", "OSAndroid", "10.0.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; U; Android 4.0.3; ko-kr; LG-L160L Build/IML74K) AppleWebkit/534.30 (KHTML, like Gecko) Version/4.0 Mobile Safari/534.30",
     "BrowserAndroid", "4.0.0", "OSAndroid", "4.0.3", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 9; KFMAWI) AppleWebKit/537.36 (KHTML, like Gecko) Silk/118.4.2 like Chrome/118.0.0.0 Safari/537.36",
     "BrowserSilk", "118.4.2", "OSKindle", "9.0.0", "DeviceTablet"},
    {"Mozilla/5.0 (compatible; MSIE 10.0; Windows Phone 8.0; Trident/6.0; IEMobile/10.0; ARM; Touch; NOKIA; Lumia 920)",
     "BrowserIE", "10.0.0", "OSWindowsPhone", "8.0.0", "DevicePhone"},
    {"Mozilla/5.0 (BB10; Touch) AppleWebKit/537.35+ (KHTML, like Gecko) Version/10.3.3.3057 Mobile Safari/537.35+",
     "BrowserBlackberry", "10.3.3", "OSBlackberry", "10.3.3", "DevicePhone"},
    {"Mozilla/5.0 (Series40; Nokia311/03.81; Profile/MIDP-2.1 Configuration/CLDC-1.1) Gecko/20100401 S40OviBrowser/2.2.0.0.31",
     "BrowserNokia", "2.2.0", "OSUnknown", "0.0.0", "DevicePhone"},
    {"Mozilla/4.0 (PDA; PalmOS/sony/model prmr/Revision:1.1.54 (en)) NetFront/3.0",
     "BrowserNetFront", "3.0.0", "OSUnknown", "0.0.0", "DeviceUnknown"},
    // In-app web views.
    {"Mozilla/5.0 (Linux; Android 13; SM-A536B Build/TP1A.220624.014; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/119.0.6045.163 Mobile Safari/537.36 [FB_IAB/FB4A;FBAV/442.0.0.33.113;]",
     "BrowserAndroid", "119.0.6045", "OSAndroid", "13.0.0", "DevicePhone"},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 16_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 [FBAN/FBIOS;FBDV/iPhone14,2;FBMD/iPhone;FBSN/iOS;FBSV/16.5;FBSS/3;FBID/phone;FBLC/en_US;FBOP/5]",
     "BrowserSafari", "0.0.0", "OSiOS", "16.5.0", "DevicePhone"},
    {"Mozilla/5.0 (Linux; Android 12; SM-G991B Build/SP1A.210812.016; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/108.0.5359.128 Mobile Safari/537.36 Instagram 264.0.0.22.106 Android (31/12; 480dpi; 1080x2176; samsung; SM-G991B; o1s; exynos2100; en_GB; 422422950)",
     "BrowserAndroid", "108.0.5359", "OSAndroid", "12.0.0", "DevicePhone"},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 16_1_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 Instagram 261.0.0.21.111 (iPhone13,3; iOS 16_1_1; en_US; en; scale=3.00; 1170x2532; 433234209)",
     "BrowserSafari", "0.0.0", "OSiOS", "16.1.1", "DevicePhone"},
    {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) GSA/288.0.576558888 Mobile/15E148 Safari/604.1",
     "BrowserSafari", "0.0.0", "OSiOS", "17.1.2", "DevicePhone"},
    // Consoles and televisions.
    {"Mozilla/5.0 (PlayStation 4 11.00) AppleWebKit/605.1.15 (KHTML, like Gecko)",
     "BrowserUnknown", "0.0.0", "OSPlaystation", "11.0.0", "DeviceConsole"},
    {"Mozilla/5.0 (PlayStation; PlayStation 5/2.26) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.0 Safari/605.1.15",
     "BrowserSafari", "13.0.0", "OSPlaystation", "2.26.0", "DeviceConsole"},
    {"Mozilla/5.0 (Windows NT 10.0; Win64; x64; Xbox; Xbox One) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.102 Safari/537.36 Edge/18.19041",
     "BrowserIE", "18.19041.0", "OSXbox", "0.0.0", "DeviceConsole"},
    {"Mozilla/5.0 (Nintendo Switch; WifiWebAuthApplet) AppleWebKit/606.4 (KHTML, like Gecko) NF/6.0.1.15.4 NintendoBrowser/5.1.0.20393",
     "BrowserNintendo", "5.1.0", "OSNintendo", "0.0.0", "DeviceConsole"},
    {"Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) AppleWebKit/538.1 (KHTML, like Gecko) Version/6.0 TV Safari/538.1",
     "BrowserSafari", "6.0.0", "OSLinux", "0.0.0", "DeviceTV"},
    {"Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/79.0.3945.79 Safari/537.36 WebAppManager",
     "BrowserChrome", "79.0.3945", "OSWebOS", "0.0.0", "DeviceTV"},
    {"Mozilla/5.0 (Linux; Android 9; AFTKA Build/PS7624.3337N; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/115.0.5790.166 Mobile Safari/537.36",
     "BrowserAndroid", "115.0.5790", "OSAndroid", "9.0.0", "DeviceTV"},
    {"Mozilla/5.0 (Linux; Android 9; BRAVIA 4K GB ATV3 Build/PTT1.190515.001.S52) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/100.0.4896.127 Safari/537.36",
     "BrowserChrome", "100.0.4896", "OSAndroid", "9.0.0", "DeviceTV"},
    {"Mozilla/5.0 (X11; Linux armv7l) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/90.0.4430.225 Safari/537.36 CrKey/1.56.500000 DeviceType/AndroidTV",
     "BrowserChrome", "90.0.4430", "OSLinux", "0.0.0", "DeviceTV"},
    {"Roku/DVP-9.10 (519.10E04111A)", "BrowserUnknown", "0.0.0", "OSUnknown", "0.0.0", "DeviceTV"},
    // Crawlers.
    {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
     "BrowserGoogleBot", "2.1.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.129 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
     "BrowserGoogleBot", "2.1.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
     "BrowserBingBot", "2.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"msnbot/2.0b (+http://search.msn.com/msnbot.htm)", "BrowserMsnBot", "2.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)",
     "BrowserYahooBot", "0.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
     "BrowserBaiduBot", "2.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"DuckDuckBot/1.1; (+http://duckduckgo.com/duckduckbot.html)",
     "BrowserDuckDuckGoBot", "1.1.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
     "BrowserFacebookBot", "1.1.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"LinkedInBot/1.0 (compatible; Mozilla/5.0; Apache-HttpClient +http://www.linkedin.com)",
     "BrowserLinkedInBot", "1.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Pingdom.com_bot_version_1.4_(http://www.pingdom.com/)",
     "BrowserPingdomBot", "0.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Twitterbot/1.0", "BrowserTwitterBot", "1.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
     "BrowserYandexBot", "3.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; coccocbot-web/1.0; +http://help.coccoc.com/searchengine)",
     "BrowserCocCocBot", "1.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/13.1.1 Safari/605.1.15 (Applebot/0.1; +http://www.apple.com/go/applebot)",
     "BrowserAppleBot", "0.1.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
     "BrowserBot", "0.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    {"curl/8.4.0", "BrowserBot", "0.0.0", "OSBot", "0.0.0", "DeviceComputer"},
    // Nothing to go on.
    {"", "BrowserUnknown", "0.0.0", "OSUnknown", "0.0.0", "DeviceUnknown"},
    {"SomeClient", "BrowserUnknown", "0.0.0", "OSUnknown", "0.0.0", "DeviceUnknown"},
};

// Uses EXPECT throughout, so a wrong field does not hide the others or end the loop. One run
// therefore lists every row that a change to the parser has affected.
TEST(UserAgent, RealHeaders) {
  for (const UaCase& c : kCases) {
    // Adds the header to any failure reported in this pass. Without it a mismatch would show two
    // names but not which of the many rows produced them.
    SCOPED_TRACE(c.ua);
    platform::UserAgent ua = platform::ParseUserAgent(c.ua);
    EXPECT_EQ(ua.Browser, c.browser);
    // Compares text rather than numbers, so this line checks VersionString as well as the parser:
    // a change to its three-part format would fail every row.
    EXPECT_EQ(platform::VersionString(ua.BrowserVersion), c.browserVersion);
    EXPECT_EQ(ua.OS, c.os);
    EXPECT_EQ(platform::VersionString(ua.OSVersion), c.osVersion);
    EXPECT_EQ(ua.Device, c.device);
  }
}

// The first number has twenty digits and exceeds even an unsigned 64-bit integer, whose maximum is
// 18446744073709551615. Plain accumulation would overflow, which is undefined behaviour for signed
// integers and could leave a negative or meaningless version.
TEST(UserAgent, HugeVersionNumbersSaturate) {
  platform::UserAgent ua = platform::ParseUserAgent("Chrome/99999999999999999999.1.2 Safari/537.36");
  EXPECT_EQ(ua.Browser, "BrowserChrome");
  // Asks just for a positive value, so the limit at which the number stops growing can change
  // without breaking the test.
  EXPECT_GT(ua.BrowserVersion.Major, 0);
  // The numbers after the huge one must still be read correctly. The parser therefore has to
  // consume all twenty digits even after reaching its limit; if it stopped early, the leftover
  // digits would spoil the minor and patch numbers.
  EXPECT_EQ(ua.BrowserVersion.Minor, 1);
  EXPECT_EQ(ua.BrowserVersion.Patch, 2);
}

// Each input strains a different habit of a simple parser. The first repeats the near miss "Chrom"
// and parentheses that are never closed, the second is arbitrary bytes, and the third hides its
// one useful token behind 65536 letters. Work that grows with the square of the length would need
// about four billion steps for each.
TEST(UserAgent, HostileInputIsQuick) {
  // 64 KB headers built to make naive searches slow, and bytes that are no UTF-8.
  std::string repeated;
  while (repeated.size() < 65536) repeated += "Chrom Mozilla/5.0 (Windows NT ";
  std::string binary;
  // Multiplying by 131, an odd number, makes every run of 256 steps produce each byte value once,
  // in scattered order: 7, 138, 13 and so on. NUL and bytes above 0x7f are therefore included, and
  // the data is the same on every run. The largest product, 65535 * 131, still fits in an int.
  for (int i = 0; i < 65536; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  std::string tail = std::string(65536, 'A') + " Firefox/120.0";
  // A steady clock does not jump when the system time is adjusted, so the measured span cannot
  // come out negative or inflated for that reason.
  const auto start = std::chrono::steady_clock::now();
  // The results are dropped because this loop measures time and shows that the calls return.
  // Building the list copies the three strings, and that small cost falls inside the measured
  // span.
  for (const std::string& s : {repeated, binary, tail}) platform::ParseUserAgent(s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // One limit covers all three headers together. It is wide enough for a slow machine when the
  // work grows in line with the length, yet far too small for quadratic searching.
  EXPECT_LT(ms.count(), 500);

  // Parses the long header again, outside the timed part, to check the answer. The token starts
  // after 65536 other bytes, so the speed limit cannot be met by looking at just the beginning of
  // a header.
  platform::UserAgent ua = platform::ParseUserAgent(tail);
  EXPECT_EQ(ua.Browser, "BrowserFirefox");
  EXPECT_EQ(platform::VersionString(ua.BrowserVersion), "120.0.0");
  // Invalid bytes sit right beside the useful tokens: \x80 directly follows the Android version
  // and must end the number, giving 12.0.0, and the header closes with a UTF-8 lead byte that has
  // nothing after it. The header is a temporary string that is gone by the next line, so the names
  // in ua must not refer to its memory.
  ua = platform::ParseUserAgent(std::string("Mozilla/5.0 (\xff\xfe; Android 12\x80) Chrome/1.2.3 Mobile\xc3"));
  EXPECT_EQ(ua.Browser, "BrowserChrome");
  EXPECT_EQ(ua.OS, "OSAndroid");
  EXPECT_EQ(platform::VersionString(ua.OSVersion), "12.0.0");
}

}  // namespace
