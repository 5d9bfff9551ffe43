/*
 * Checks the HTML that ExtenalAdRenderNativeImage builds from two inputs: the zone's
 * PHP-serialised image sizes and a native ad in JSON. The asset helpers and markup compose the
 * JSON, render puts the sizes into a fresh zone and calls the renderer, and afterStyle cuts away
 * the leading style block so that the body can be compared alone. The sizes appear inside that
 * style block, so the checks on them read the output of render directly. Unusable input is
 * expected to give one fixed skeleton, kEmpty, rather than an error or an empty string.
 */
#include "adDelivery/ads_external/native_external.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using adDelivery::ads_external::AdExchangeZone;
using adDelivery::ads_external::ExtenalAdRenderNativeImage;

// One size is a PHP integer and the other a PHP string on purpose: both forms must come out as
// bare numbers, 250 and 300, in the style rule.
const char* const kSizes = R"(a:2:{s:10:"img_height";i:250;s:9:"img_width";s:3:"300";})";
// The tabs and newlines belong to the expected output, because the tests compare the whole text
// and not a parsed tree.
const char* const kFooterStart = "<div class=\"nv-footer\">\n\t\t\t\n\t\t\t<div class=\"nv-footer-fr\">";
const char* const kFooterEnd = "</div>\n\t\t\t</div>";
// The body that remains when no asset, link or tracker could be used. The containers are still
// written, so a caller gets a well-formed but blank ad.
const std::string kEmpty = std::string("<div class=\"nv-main-container\" ><div class=\"nv-header\"></div>") +
                           "<div class=\"nv-body\">" + kFooterStart + "</div><div class=\"nv-footer-en\">" +
                           kFooterEnd + "</div>";

// The zone is otherwise default-constructed, so Native_objects is the one zone setting these tests
// vary.
std::string render(const std::string& adm, const std::string& nativeObjects = kSizes) {
  AdExchangeZone zone;
  zone.Native_objects = nativeObjects;
  return ExtenalAdRenderNativeImage(zone, adm);
}

// Returns what follows the style block; the 8 is the length of "</style>". If there is no such
// tag, the whole HTML comes back behind a prefix, so an equality check fails and its message shows
// what was rendered.
std::string afterStyle(const std::string& adm) {
  const std::string html = render(adm);
  const size_t end = html.find("</style>");
  return end == std::string::npos ? "no style: " + html : html.substr(end + 8);
}

// Pastes the values into the JSON without escaping, so a quote or backslash in a value would break
// the markup. For example, asset(1, "title", "text", "A") gives {"id":1,"title":{"text":"A"}}.
std::string asset(int id, const std::string& member, const std::string& key, const std::string& value) {
  return "{\"id\":" + std::to_string(id) + ",\"" + member + "\":{\"" + key + "\":\"" + value + "\"}}";
}
std::string dataAsset(int id, const std::string& value) { return asset(id, "data", "value", value); }

// The text in rest goes directly behind the asset array, inside the native object, so it has to
// begin with its own comma, as in ,"link":{...}.
std::string markup(const std::vector<std::string>& assets, const std::string& rest = "") {
  std::string list;
  for (const std::string& a : assets) list += (list.empty() ? "" : ",") + a;
  return "{\"native\":{\"asset\":[" + list + "]" + rest + "}}";
}

std::string tracker(const std::string& url) {
  return "<img src='" + url + "' width='0' height='0' alt='' style='width: 0px; height: 0px;' />";
}

// Gives each of the ids 1 to 15 a different value, so that two swapped assets change the expected
// text. The order of the output is that of the template, not of the ids: the sponsor from id 4
// appears in the footer, after the text of ids 5 and 13.
TEST(NativeExternal, FullMarkupIsWrittenWhole) {
  const std::string adm = markup(
      {asset(1, "title", "text", "Big Sale"), asset(2, "img", "url", "https://cdn.example/i.png"),
       asset(3, "img", "url", "https://cdn.example/m.jpg"), dataAsset(4, "Acme"), dataAsset(5, "A"),
       dataAsset(6, "4.5"), dataAsset(7, "9"), dataAsset(8, "100"), dataAsset(9, "$10"), dataAsset(10, "$5"),
       dataAsset(11, "555"), dataAsset(12, "1 Main St"), dataAsset(13, "B"), dataAsset(14, "shop.example"),
       dataAsset(15, "Buy")},
      R"(,"link":{"url":"https://land.example/?a=1&b=2"},"imptrackers":["https://t1.example/a?x=1","https://t2.example/b","https://t3.example/c"])");
  const std::string html = render(adm);
  // The leading space is part of the output.
  EXPECT_EQ(html.substr(0, 8), " <style>");
  EXPECT_NE(html.find(".nv-body img {height: 250px; width: 300px; float: left;"), std::string::npos) << html;
  EXPECT_EQ(afterStyle(adm),
            std::string("<div class=\"nv-main-container\" ><div class=\"nv-header\">"
                        "<div class=\"nv-header-logo\"><img src=\"https://cdn.example/i.png\"></div>"
                        "<div class=\"nv-header-title\"><h3>Big Sale</h3></div>"
                        "<div class=\"nv-header-price\"><strike>$10</strike> &nbsp;$5</div></div>"
                        "<div class=\"nv-body\"><img class=\"nv-body-img\" src=\"https://cdn.example/m.jpg\">"
                        "A<div>B</div>") +
                kFooterStart +
                "<div class=\"nv-footer-address\">1 Main St</div><div class=\"nv-footer-spons\">Acme</div>"
                "<div class=\"nv-footer-lk\"><a href=\"shop.example\">shop.example</a></div></div>"
                "<div class=\"nv-footer-en\"><div class=\"nv-footer-phone\">555\t</div>"
                "<div class=\"nv-footer-str\"> 4.5 Star</div><div class=\"nv-footer-dow\">Downloads : 100</div>"
                "<div class=\"nv-footer-like\">Likes : 9</div><div class=\"nv-footer-cta\">"
                "<a href='https://land.example/?a=1&b=2' target='_blank'><button type=\"button\">Buy</button></a>"
                "</div>" +
                kFooterEnd + tracker("https://t1.example/a?x=1") + tracker("https://t2.example/b") +
                tracker("https://t3.example/c") + "</div>");
}

// One markup with a piece to find and a piece to miss. absent must not be empty, since an empty
// string is found in any text and the row would fail; rows with nothing to exclude use a text that
// cannot occur.
struct Case {
  const char* name;
  std::string adm;
  std::string expected;  // a piece the markup after the style must hold
  std::string absent;    // and one it must not
};

// Repeated ids overwrite each other, and that includes overwriting with nothing: a title "A"
// followed by a bare {"id":1} ends as kEmpty. The anchor needs a non-empty link url, and the link
// has no effect without the button text of id 15.
TEST(NativeExternal, AssetRulesLinkAndTrackers) {
  const std::vector<Case> cases = {
      {"last asset of an id wins", markup({asset(1, "title", "text", "A"), asset(1, "title", "text", "B")}),
       "<h3>B</h3>", "<h3>A"},
      {"a later asset of the id without the member empties it",
       markup({asset(1, "title", "text", "A"), R"({"id":1})"}), kEmpty, "<h3>"},
      {"unknown ids do nothing", markup({dataAsset(16, "X"), dataAsset(0, "Y")}), kEmpty, "X"},
      {"no link: button without anchor", markup({dataAsset(15, "Go")}),
       "<div class=\"nv-footer-cta\"><button type=\"button\">Go</button></div>", "<a "},
      {"empty link url: no anchor", markup({dataAsset(15, "Go")}, R"(,"link":{"url":""})"),
       "<div class=\"nv-footer-cta\"><button type=\"button\">Go</button></div>", "<a "},
      {"link without a CTA shows no button", markup({}, R"(,"link":{"url":"https://l.example"})"), kEmpty,
       "button"},
      {"icon exactly as received", markup({asset(2, "img", "url", "//cdn.example/x y.png")}),
       "<div class=\"nv-header-logo\"><img src=\"//cdn.example/x y.png\"></div>", "images"},
      {"trackers in list order, non-text entries passed over",
       markup({}, R"(,"imptrackers":["https://a.example/1",7,null,{"u":1},"https://b.example/2"])"),
       tracker("https://a.example/1") + tracker("https://b.example/2") + "</div>", "src='7'"},
      {"keys in another case still read", R"({"Native":{"Asset":[{"ID":1,"Title":{"Text":"T"}}]}})", "<h3>T</h3>",
       "no such piece"},
  };
  for (const Case& c : cases) {
    const std::string html = afterStyle(c.adm);
    EXPECT_NE(html.find(c.expected), std::string::npos) << c.name << "\n" << html;
    EXPECT_EQ(html.find(c.absent), std::string::npos) << c.name << "\n" << html;
  }
}

// Markup a bidder should never send, and some it might: wrong types are read as absent,
// and what parses beside them is still shown.
TEST(NativeExternal, HostileMarkupGivesTheEmptyDocument) {
  // The rows go from text that is not JSON, through valid JSON of the wrong shape, to ids that are
  // text, fractional, negative or too large for a signed 64-bit integer. The later ones hold an
  // unclosed document, a byte that is not valid UTF-8, and very deep nesting, which must not
  // exhaust the stack.
  const std::vector<std::string> hostile = {
      "",
      "not json",
      "<div>banner</div>",
      "null",
      "[]",
      "\"text\"",
      "{\"native\":\"x\"}",
      "{\"native\":[]}",
      "{\"native\":{\"asset\":{\"id\":1}}}",
      "{\"native\":{\"asset\":[1,\"x\",null,[],{\"id\":\"1\"},{\"id\":1.5},{\"id\":-1},{\"id\":1e30}]}}",
      "{\"native\":{\"asset\":[{\"id\":1,\"title\":\"x\"},{\"id\":3,\"img\":[\"u\"]},{\"id\":5,\"data\":{\"value\":5}}]}}",
      "{\"native\":{\"asset\":[{\"id\":18446744073709551615,\"data\":{\"value\":\"x\"}}]}}",
      "{\"native\":{\"link\":\"https://l.example\",\"imptrackers\":\"https://t.example\"}}",
      "{\"native\":{\"link\":{\"url\":7},\"imptrackers\":{\"0\":\"https://t.example\"}}}",
      "{\"native\":{\"asset\":[{\"id\":1,\"title\":{\"text\":\"T\"}}]",
      "{\"native\":{\"asset\":[{\"id\":1,\"title\":{\"text\":\"\xff\"}}]}}",
      std::string(100000, '['),
      std::string(20000, '{') + std::string(20000, '}'),
  };
  // The message is cut to 120 characters because the nested inputs run to 100000.
  for (const std::string& adm : hostile) EXPECT_EQ(afterStyle(adm), kEmpty) << adm.substr(0, 120);
}

TEST(NativeExternal, SizesFromTheZoneNativeSettings) {
  struct SizeCase {
    std::string nativeObjects;
    std::string rule;
  };
  // A size that is missing or null prints as <nil>, while an empty string prints as nothing,
  // giving "height: px". A serialised text that breaks off is dropped as a whole: in the row
  // ending in i:3 the height of 250 was complete, yet both sizes are <nil>.
  const std::vector<SizeCase> cases = {
      {kSizes, "height: 250px; width: 300px;"},
      {R"(a:1:{s:9:"img_width";i:300;})", "height: <nil>px; width: 300px;"},
      {R"(a:2:{s:10:"img_height";d:1.5;s:9:"img_width";N;})", "height: 1.5px; width: <nil>px;"},
      {R"(a:1:{s:10:"img_height";s:0:"";})", "height: px; width: <nil>px;"},
      {"", "height: <nil>px; width: <nil>px;"},
      {"garbage", "height: <nil>px; width: <nil>px;"},
      {R"(a:2:{s:10:"img_height";i:250;s:9:"img_width";i:3)", "height: <nil>px; width: <nil>px;"},
      {R"(s:10:"img_height";)", "height: <nil>px; width: <nil>px;"},
  };
  for (const SizeCase& c : cases) {
    // An empty JSON object suffices as the ad, because the style block is written whether or not
    // there are assets.
    const std::string html = render("{}", c.nativeObjects);
    EXPECT_NE(html.find(".nv-body img {" + c.rule), std::string::npos) << c.nativeObjects << "\n" << html;
  }
}

}  // namespace
