#include "adDelivery/adDelivery.h"

namespace adDelivery {

// The tag entry functions are not built yet: every tag answers the empty text.
std::string AjsTag(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string AsyncTag(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string IframeTag(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string VideoTag(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string AudioTag(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string Outstream(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string Request_sdk(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string Vastxml(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }
std::string AsyncJs(platform::HttpResponse&, const platform::HttpRequest&) { return ""; }

}  // namespace adDelivery
