// The tag entry functions: one per tag type, each turning a request into the
// body its route answers. Handlers set the headers and write the body.
// Safe from many threads; every call works on records of its own.
#pragma once

#include <string>

#include "platform/http.h"

namespace adDelivery {

std::string AjsTag(platform::HttpResponse& w, const platform::HttpRequest& r);       // "/ajs"
std::string AsyncTag(platform::HttpResponse& w, const platform::HttpRequest& r);     // "/async"
std::string IframeTag(platform::HttpResponse& w, const platform::HttpRequest& r);    // "/iframe"
std::string VideoTag(platform::HttpResponse& w, const platform::HttpRequest& r);     // "/video"
std::string AudioTag(platform::HttpResponse& w, const platform::HttpRequest& r);     // "/audio"
std::string Outstream(platform::HttpResponse& w, const platform::HttpRequest& r);    // "/outstream"
std::string Request_sdk(platform::HttpResponse& w, const platform::HttpRequest& r);  // "/request_sdk"
std::string Vastxml(platform::HttpResponse& w, const platform::HttpRequest& r);      // "/vastxml"
std::string AsyncJs(platform::HttpResponse& w, const platform::HttpRequest& r);      // "/asyncjs"

}  // namespace adDelivery
