// The HTTP handlers of the routes: each calls its tag's entry function, sets
// the route's headers and writes the body. Handlers keep no state between
// requests and are safe from many threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/http.h"

namespace rhandler {

void Home(platform::HttpResponse& w, const platform::HttpRequest& r);          // "/"
void AsyncJs(platform::HttpResponse& w, const platform::HttpRequest& r);       // "/asyncjs"
void Async(platform::HttpResponse& w, const platform::HttpRequest& r);         // "/async"
void Ajs(platform::HttpResponse& w, const platform::HttpRequest& r);           // "/ajs"
void Iframe(platform::HttpResponse& w, const platform::HttpRequest& r);        // "/iframe"
void Video(platform::HttpResponse& w, const platform::HttpRequest& r);         // "/video"
void Audio(platform::HttpResponse& w, const platform::HttpRequest& r);         // "/audio"
void Outstream(platform::HttpResponse& w, const platform::HttpRequest& r);     // "/outstream"
void Vastxml(platform::HttpResponse& w, const platform::HttpRequest& r);       // "/vastxml"
void Request_sdk(platform::HttpResponse& w, const platform::HttpRequest& r);   // "/request_sdk"
void Cookiesync(platform::HttpResponse& w, const platform::HttpRequest& r);    // "/cookiesync"
void TestResponse(platform::HttpResponse& w, const platform::HttpRequest& r);  // "/testresponse"

// The origin ("scheme://host[:port]") of the URL text source; "*" when it does not parse.
std::string AllowedOrigin(std::string_view source);
// A cookie value as it may be written: forbidden bytes dropped, quoted when it holds a blank or comma.
std::string SanitizeCookieValue(std::string_view value);
// The Set-Cookie text of DSP_COOK holding value and expiring days calendar days after now.
std::string DspCookie(std::string_view value, int64_t days, std::time_t now);

}  // namespace rhandler
