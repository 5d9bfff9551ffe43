// The markup of a native ad (its style, header, body and footer divisions)
// and the reader of the zone's native settings.
#include "adDelivery/ads/native.h"

namespace adDelivery::ads {

namespace {

// The rules are fixed text except for the image size under ".nv-body img". Img_height and
// Img_width go in as they are with "px" behind them, so "250" gives "height: 250px". When one is
// empty the declaration reads "height: px", which a browser ignores, leaving that dimension to the
// browser. The icon is not affected, as the header stands outside the body.
void appendStyle(std::string& out, const NativeAd& ad) {
  out += "<style>\n"
         ".nv-main-container {}\n"
         ".nv-header {display: table; width: 100%; padding: 5px 10px;}\n"
         ".nv-header-logo {width: 32px; display: table-cell; vertical-align: middle;}\n"
         ".nv-header-logo img {max-width: 32px; max-height: 32px;}\n"
         ".nv-header-title h3 {margin: auto;}\n"
         ".nv-header-title {padding: 0px 15px; max-width: 70%; display: table-cell; vertical-align: middle;}\n"
         ".nv-header-price strike {opacity: 0.7; color: #5c5959;}\n"
         ".nv-header-price {display: table-cell; width: 140px; max-width: 25%; text-align: right; "
         "vertical-align: middle; color: #ff5252; font-weight: 600;}\n"
         ".nv-body {padding: 5px 10px; text-align: justify; display: table; width: 100%;}\n"
         ".nv-body img {height: ";
  out += ad.Img_height;
  out += "px; width: ";
  out += ad.Img_width;
  out += "px; float: left; padding-right: 10px; padding-bottom: 10px;}\n"
         ".nv-footer {padding: 5px 10px; display: table; width: 100%;}\n"
         ".nv-footer .nv-footer-fr {display: table-cell; text-align: left;}\n"
         ".nv-footer .nv-footer-en {display: table-cell; text-align: left;}\n"
         ".nv-footer-phone, .nv-footer-str, .nv-footer-dow, .nv-footer-like, .nv-footer-cta {margin-bottom: 5px;}\n"
         ".nv-footer-cta button {width: 100%; text-align: center; max-width: 150px; padding: 8px 15px; "
         "background: #2f2ff6; color: white; border: none;}\n"
         ".nv-footer-address, .nv-footer-spons, .nv-footer-lk {margin-bottom: 5px;}\n"
         "</style>";
}

// A division of the class holding before, the value and after, when the value is set.
void appendDiv(std::string& out, const char* cls, const std::string& value, const char* before = "",
               const char* after = "") {
  // An empty value drops before and after as well, so no lone label is left: Rating "4.5" is shown
  // as " 4.5 Star", a missing one writes nothing.
  if (value.empty()) return;
  out += "<div class=\"";
  out += cls;
  out += "\">";
  out += before;
  out += value;
  out += after;
  out += "</div>";
}

void appendHeader(std::string& out, const NativeAd& ad) {
  out += "<div class=\"nv-header\">";
  if (!ad.Icon_url.empty()) out += "<div class=\"nv-header-logo\"><img src=\"" + ad.Icon_url + "\"></div>";
  appendDiv(out, "nv-header-title", ad.Title, "<h3>", "</h3>");
  // The original price is struck through only when there is a sales price to show beside it: "20"
  // and "15" give a struck 20 followed by 15.
  if (!ad.Original_price.empty() && !ad.Sales_price.empty()) {
    out += "<div class=\"nv-header-price\"><strike>" + ad.Original_price + "</strike> &nbsp;" + ad.Sales_price +
           "</div>";
  } else {
    // At most one price is set here, and it is shown plain. With both empty, the empty Sales_price
    // is passed on and appendDiv writes nothing.
    appendDiv(out, "nv-header-price", ad.Original_price.empty() ? ad.Sales_price : ad.Original_price);
  }
  out += "</div>";
}

// Returns with the nv-body division still open so that appendFooter can write inside it. Closing
// it here would make the last closing tag of NativeHtml end the main container instead.
void appendBody(std::string& out, const NativeAd& ad) {
  out += "<div class=\"nv-body\">";
  if (!ad.Main_image_url.empty()) out += "<img class=\"nv-body-img\" src=\"" + ad.Main_image_url + "\">";
  out += ad.Description;
  if (!ad.Description2.empty()) out += "<div>" + ad.Description2 + "</div>";
}

// Two table cells side by side; both are written even when they hold nothing.
void appendFooter(std::string& out, const NativeAd& ad) {
  out += "<div class=\"nv-footer\">\n\t\t\t\n\t\t\t<div class=\"nv-footer-fr\">";
  appendDiv(out, "nv-footer-address", ad.Address);
  appendDiv(out, "nv-footer-spons", ad.Sponsored);
  if (!ad.Display_url.empty()) {
    out += "<div class=\"nv-footer-lk\"><a href=\"" + ad.Display_url + "\">" + ad.Display_url + "</a></div>";
  }
  out += "</div><div class=\"nv-footer-en\">";
  appendDiv(out, "nv-footer-phone", ad.Phone, "", "\t");
  appendDiv(out, "nv-footer-str", ad.Rating, " ", " Star");
  appendDiv(out, "nv-footer-dow", ad.Downloads, "Downloads : ");
  appendDiv(out, "nv-footer-like", ad.Likes, "Likes : ");
  // The click tags are written only around the button, so without a Cta text neither of them
  // appears in the document.
  if (!ad.Cta.empty()) {
    out += "<div class=\"nv-footer-cta\">" + ad.ClickTag_start + "<button type=\"button\">" + ad.Cta + "</button>" +
           ad.ClickTag_end + "</div>";
  }
  out += "</div>\n\t\t\t</div>";
}

}  // namespace

std::optional<std::string> NativeSetting(const platform::PhpValue& settings, std::string_view key) {
  const platform::PhpValue* v = settings.Find(key);
  if (!v) return std::nullopt;
  // Kinds without a single text form are refused by name; a kind added to PhpValue later would go
  // to Text() unless it is listed here.
  switch (v->kind) {
    case platform::PhpValue::Kind::Null:
    case platform::PhpValue::Kind::Array:
    case platform::PhpValue::Kind::Object:
      return std::nullopt;
    default:
      return v->Text();
  }
}

std::string NativeHtml(const NativeAd& ad) {
  std::string out = ad.Lead;
  appendStyle(out, ad);
  out += "<div class=\"nv-main-container\" >";
  appendHeader(out, ad);
  appendBody(out, ad);
  appendFooter(out, ad);
  // Still inside nv-body, since only the footer's own divisions are closed by now.
  out += ad.Impression;
  out += "</div>";
  return out;
}

}  // namespace adDelivery::ads
