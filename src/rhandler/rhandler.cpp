// The handlers, thin shells around the tag entry functions, with the CORS header
// block the tag routes share and the DSP cookie of "/cookiesync".
#include "rhandler/rhandler.h"

#include <time.h>

#include <cstdio>
#include <utility>

#include "adDelivery/adDelivery.h"
#include "adDelivery/helper/helper.h"
#include "configuration/configuration.h"
#include "logger/logger.h"
#include "platform/url.h"

namespace rhandler {

using platform::HttpRequest;
using platform::HttpResponse;
using adDelivery::helper::GetUrlParam;

namespace {

constexpr std::string_view kHomePage =
    "<html>\n\t\t<head>\n\t\t\t<title>Ad Delivery System</title>\n\t\t</head>\n"
    "\t\t<body>\n\t\t\t<h1>Ad Delivery System</h1>\n\t\t</body>\n\t</html>";

bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Headers 3 to 6 of the block every tag route shares.
void setCorsTail(HttpResponse& w) {
  w.Set("Access-Control-Allow-Credentials", "true");
  w.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  w.Set("Access-Control-Allow-Headers",
        "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token");
  w.Set("Access-Control-Expose-Headers", "Authorization");
}

void setHeaderBlock(HttpResponse& w, std::string contentType, const std::string& origin) {
  w.Set("Content-Type", std::move(contentType));
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("Access-Control-Allow-Origin", origin);
  setCorsTail(w);
}

// The page's own loc wins when it names a URL; tags framed without one fall back to the Referer.
std::string locElseReferer(const HttpRequest& r) {
  std::string loc = GetUrlParam(r, "loc");
  if (!loc.empty() && platform::ParseUrl(loc)) return AllowedOrigin(loc);
  return AllowedOrigin(r.Header("Referer"));
}

// The current time in UTC with nanoseconds, trailing zeros of the fraction dropped.
std::string utcNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(ts.tv_nsec));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace

std::string AllowedOrigin(std::string_view source) {
  auto u = platform::ParseUrl(source);
  if (!u) return "*";
  return u->scheme + "://" + u->host;
}

std::string SanitizeCookieValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  bool quote = false;
  for (unsigned char c : value) {
    if (!cookieValueByte(c)) continue;
    quote = quote || c == ' ' || c == ',';
    out.push_back(static_cast<char>(c));
  }
  if (quote) out = "\"" + out + "\"";
  return out;
}

std::string DspCookie(std::string_view value, int64_t days, std::time_t now) {
  // Far past either end of the dates a cookie can carry; keeps the day count
  // inside what the calendar arithmetic below can hold.
  constexpr int64_t kFar = 4'000'000;
  if (days > kFar) days = kFar;
  if (days < -kFar) days = -kFar;
  struct tm tm;
  localtime_r(&now, &tm);
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;
  std::time_t expires = mktime(&tm);
  return "DSP_COOK=" + SanitizeCookieValue(value) + "; Expires=" + platform::HttpDate(expires);
}

void Home(HttpResponse& w, const HttpRequest&) { w.Write(kHomePage); }

void AsyncJs(HttpResponse& w, const HttpRequest& r) {
  std::string body = adDelivery::AsyncJs(w, r);
  setHeaderBlock(w, "text/html; charset=utf-8", locElseReferer(r));
  w.Write(std::move(body));
}

void Async(HttpResponse& w, const HttpRequest& r) {
  std::string body = adDelivery::AsyncTag(w, r);
  setHeaderBlock(w, "text/html; charset=utf-8", locElseReferer(r));
  w.Write(std::move(body));
}

void Ajs(HttpResponse& w, const HttpRequest& r) {
  std::string body = adDelivery::AjsTag(w, r);
  setHeaderBlock(w, "text/html; charset=utf-8", locElseReferer(r));
  w.Write(std::move(body));
}

void Iframe(HttpResponse& w, const HttpRequest& r) { w.Write(adDelivery::IframeTag(w, r)); }

void Video(HttpResponse& w, const HttpRequest& r) {
  logger::Out("Video api called");
  std::string body = adDelivery::VideoTag(w, r);
  // Player integrations send these for their own reporting; they are traced only.
  static const char* const kTraced[] = {"deviceSession", "rand", "adDuration", "clientIp", "ref",
                                        "ua",            "uuid", "segUpid",    "pid",      "user_id"};
  for (const char* name : kTraced) logger::Out(std::string(name) + " " + GetUrlParam(r, name));
  setHeaderBlock(w, "application/xml", AllowedOrigin(r.Header("Referer")));
  w.Write(std::move(body));
}

void Audio(HttpResponse& w, const HttpRequest& r) {
  std::string body = adDelivery::AudioTag(w, r);
  setHeaderBlock(w, "application/xml", AllowedOrigin(r.Header("Referer")));
  w.Write(std::move(body));
}

void Outstream(HttpResponse& w, const HttpRequest& r) { w.Write(adDelivery::Outstream(w, r)); }

void Vastxml(HttpResponse& w, const HttpRequest& r) {
  std::string body = adDelivery::Vastxml(w, r);
  w.Set("Access-Control-Allow-Credentials", "true");
  // The partner platform that fetches outstream VAST is a deployment value.
  std::string partner = configuration::GetConfig("partner_origin", "vastxml");
  if (!partner.empty()) w.Set("Access-Control-Allow-Origin", std::move(partner));
  w.Set("Content-Type", "text/xml;charset=UTF-8");
  w.Write(std::move(body));
}

void Request_sdk(HttpResponse& w, const HttpRequest& r) {
  w.Set("Content-Type", "application/json");
  w.Write(adDelivery::Request_sdk(w, r));
}

void Cookiesync(HttpResponse& w, const HttpRequest& r) {
  int64_t days = adDelivery::helper::StringToInt(GetUrlParam(r, "expire"));
  w.Add("Set-Cookie", DspCookie(GetUrlParam(r, "put"), days, std::time(nullptr)));
}

void TestResponse(HttpResponse& w, const HttpRequest& r) {
  logger::Out("Request Start time : " + utcNow());
  w.Set("Access-Control-Allow-Origin", "*");
  w.Set("Content-Type", "text/json; charset=utf-8");
  w.Set("Access-Control-Allow-Origin", AllowedOrigin(GetUrlParam(r, "loc")));
  setCorsTail(w);
  w.Write("Test response");
  logger::Out("Request End time : " + utcNow());
}

}  // namespace rhandler
