// Feeds arbitrary limitation strings to the limitation engine for a fixed
// visitor whose request carries a query and cookies, so every check can run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adDelivery/deliveryLimitation/deliveryLimitation.h"

namespace dl = adDelivery::deliveryLimitation;

namespace {

// The request and the record are built on the first call and reused, so each input meets the same
// visitor without the cost of building it again.
const dl::DeliverLimitStruct& visitor() {
  static const platform::HttpRequest* r = [] {
    auto* req = new platform::HttpRequest();
    req->raw_query = "zoneid=5&sect=Sport&age=21";
    req->headers = {{"Cookie", "dmp=u3; KQCAP=7.2"}};
    return req;
  }();
  static const dl::DeliverLimitStruct* d = [] {
    auto* v = new dl::DeliverLimitStruct();
    // The record holds a pointer to the request, so r has to be set up first and must live as long
    // as the record; neither is ever deleted.
    v->R = r;
    v->Ip_address = "203.0.113.7";
    v->Latitude = "40.71";
    v->Longitude = "-74.01";
    v->Country_code = "USA";
    v->Continent = "NA";
    v->City = "New York";
    v->Useragent = "Mozilla/5.0 (Windows NT 10.0) Chrome/90.0.4430.93";
    v->Os = "Windows";
    v->Osv = "10.0.0";
    v->Browser = "Chrome";
    v->BrowserVersion = "90.0.0";
    v->Hostname = v->DomainName = "news.example";
    v->PageURL = "https://news.example/sport?id=1";
    v->RefURL = "https://search.example/";
    v->Source = "app1";
    return v;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes have no terminating zero and may be empty or contain zeros, so the length travels
  // with the view.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  dl::CheckAclsFor(text, visitor());
  // Both results are dropped: only a crash, a hang or a sanitizer report marks an input as bad.
  dl::CheckAclsIndividual(text, visitor());
  return 0;
}
