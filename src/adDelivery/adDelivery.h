// The tag entry functions: one per tag type, each turning a request into the
// body its route answers. Handlers set the headers and write the body.
// Safe from many threads; every call works on records of its own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/http.h"
#include "platform/record.h"

namespace adDelivery {

// One zone's entry of the asynchronous tag's JSON map.
struct AsyncTagOutput {
  std::string Html;
  int64_t Width = 0;
  int64_t Height = 0;
  bool IframeFriendly = false;
};
SSP_RECORD(AsyncTagOutput, SSP_FIELD_JSON(Html, "html"), SSP_FIELD_JSON(Width, "width"),
           SSP_FIELD_JSON(Height, "height"), SSP_FIELD_JSON(IframeFriendly, "iframeFriendly"))

// The "ads" object of the SDK answer.
struct Sdk_AdDelivery {
  std::string Imp_url;
  std::string Ad_type;
  std::string Ad_tag;
  std::string Click_url;
};
SSP_RECORD(Sdk_AdDelivery, SSP_FIELD_OMIT(Imp_url, "imp_url"), SSP_FIELD_OMIT(Ad_type, "ad_type"),
           SSP_FIELD_OMIT(Ad_tag, "ad_tag"), SSP_FIELD_OMIT(Click_url, "click_url"))

// The "error" object of the SDK answer.
struct Sdk_Error {
  int64_t Code = 0;
  std::string Description;
};
SSP_RECORD(Sdk_Error, SSP_FIELD_OMIT(Code, "code"), SSP_FIELD_OMIT(Description, "description"))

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
