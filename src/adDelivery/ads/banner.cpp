// The display banner's markup, one branch per storage type (web, sql, url, txt,
// html and the HTML5 bundle's frame); the links around it come from tracking.cpp.
#include "adDelivery/ads/banner.h"

#include <string>

#include "adDelivery/ads/tracking.h"
#include "adDelivery/helper/helper.h"

namespace adDelivery::ads {

namespace {

std::string html5Frame(std::string_view rand1, const AdDetails& ad) {
  const std::string w = std::to_string(ad.Width);
  const std::string h = std::to_string(ad.Height);
  std::string out = "<iframe id='cv-h5-";
  out.append(rand1).append("' name='cv-h5-").append(rand1).append("' src='");
  out += ImagesBase() + "/" + ad.Filename + "/index.html?CkT={CRL}'  \"";
  out += "marginwidth='0' marginheight='0' scrolling='no'  frameborder='0' width='" + w + "' height='" + h +
         "' style='width: " + w + "px; height: " + h + "px; border: 0'></iframe>";
  return out;
}

// The bundle has no beacon: its frame requests the impression once loaded.
std::string html5Scripts(std::string_view rand1, std::string_view impurl2) {
  std::string out = " <script>  document.getElementById('cv-h5-";
  out.append(rand1).append(
      "').onload = true ? function () { var i = document.createElement('IMG');  i.src = '");
  out.append(impurl2).append("';  } : null; </script>");
  out += "<script type='text/javascript'>document.context='fHA6MQ=='; </script>";
  return out;
}

}  // namespace

void NormalAdRender(AdDetails& adDetails, const structure::ZoneDetails& zn, std::string_view adDeliveryType) {
  AdDetails& ad = adDetails;
  const std::string clickurl = ad.Url.empty() ? "" : ClickUrl(ad.Ad_id, ad.Placement_id, zn.Zoneid, ad.Url);
  const std::string clickTag_start = ClickTagStart(clickurl);
  const std::string clickTag_end = ClickTagEnd(clickurl);
  const std::string impurl = ImpressionUrl(ad.Ad_id, ad.Placement_id, zn.Zoneid);
  const std::string rand1 = helper::RandToken(5);
  ad.Imp_url = impurl;
  ad.Click_url = clickurl;

  const auto linked = [&](const std::string& creative) {
    return clickTag_start + creative + clickTag_end + BeaconDiv(rand1, impurl);
  };
  if (ad.Type == "web") {
    ad.Html = linked(CreativeImg(ImagesBase() + "/" + ad.Filename, ad.Width, ad.Height));
  } else if (ad.Type == "sql") {
    ad.Html = linked(CreativeImg(StoredImageUrl(ad.Filename, ad.Contenttype), ad.Width, ad.Height));
  } else if (ad.Type == "url") {
    ad.Html = linked(CreativeImg(ad.Imageurl, ad.Width, ad.Height));
  } else if (ad.Type == "txt") {
    ad.Html = linked(ad.Bannertext);
  } else if (ad.Type == "html" && !ad.Filename.empty()) {
    ad.Html = clickTag_start + html5Frame(rand1, ad) + clickTag_end;
    if (adDeliveryType != "sdk")
      ad.Html += html5Scripts(rand1, ImpressionUrl(ad.Ad_id, ad.Placement_id, zn.Zoneid, "&"));
  } else if (ad.Type == "html") {
    // The template is the creative itself, so it carries its own click handling;
    // the beacon's extra closing tag closes the outer division.
    ad.Html = "<div>" + ad.Htmltemplate + BeaconDiv(rand1, impurl) + "</div>";
  }
  // Append first and prepend last, the reverse of what the names suggest: the
  // order in which these texts have always been served around the creative.
  ad.Html = ad.Append + ad.Html + ad.Prepend;
}

}  // namespace adDelivery::ads
