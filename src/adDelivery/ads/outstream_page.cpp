// The outstream player page: a style sheet link, a loader for the player
// script and jQuery, style rules, the layout's elements and the player script.
// Every name the page gives an element or a script variable ends in the
// page's player id, so several outstream ads can share one publisher page.
#include <string_view>

#include "adDelivery/ads/outstream.h"
#include "adDelivery/helper/helper.h"

namespace adDelivery::ads {

namespace {

using Layout = OutstreamLayout;

// The fixed texts below name the player id "@ID" and the page token "@TK";
// values of the banner are joined to them afterwards and never searched.
struct names {
  // Serves as the video element's id and as the ending of script names such as load_ply_@ID, so it
  // may hold only characters that are valid in both, as in "vjs_42".
  std::string id;
  // Ends the ids and classes of the outer divisions (test-ad, admedia, ad-media); no script
  // variable uses it.
  std::string token;
  // Copies text and fills in the markers in one pass: with id "vjs_42", "#@ID {" becomes "#vjs_42
  // {". What is inserted is not scanned again. Pass only the fixed texts through here; a banner
  // value containing "@ID" would be changed.
  std::string operator()(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + 64);
    for (size_t i = 0; i < text.size(); ++i) {
      // Near the end of the text compare() looks at the fewer characters left, so a lone "@" there
      // does not match and is copied. The "@" of "@media" is copied too, as the markers are
      // matched in capitals.
      if (text.compare(i, 3, "@ID") == 0) {
        out += id;
        // Two steps here and one from the loop pass over the three characters of the marker.
        i += 2;
      } else if (text.compare(i, 3, "@TK") == 0) {
        out += token;
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

// Class selectors without a marker, so these rules reach any matching player on the publisher's
// page, not just this one. That is also why the text is joined without going through names.
constexpr std::string_view kControlHiding =
    ".video-js .vjs-time-control, .video-js .vjs-fullscreen-control, .video-js .vjs-progress-control { display: "
    "none; } .fluid_context_menu, .fluid_controls_left, .fluid_control_duration, .ad_countdown, "
    ".fluid_controls_progress_container { display: none !important; }";

// Sets the player's height by the width of the browser window, not of the container: a window
// 360px wide gives 200px, one 1200px wide gives 600px. The bands must stay free of gaps, since a
// width between two of them would get no height.
constexpr std::string_view kHeightBands =
    "@media only screen and (min-width: 10px) and (max-width: 299px) { #@ID { width: auto; height: 150px; } } "
    "@media only screen and (min-width: 300px) and (max-width: 399px) { #@ID { width: auto; height: 200px; } } "
    "@media only screen and (min-width: 400px) and (max-width: 650px) { #@ID { width: auto; height: 300px; } } "
    "@media only screen and (min-width: 651px) and (max-width: 800px) { #@ID { width: auto; height: 400px; } } "
    "@media only screen and (min-width: 801px) and (max-width: 1000px) { #@ID { width: auto; height: 500px; } } "
    "@media only screen and (min-width: 1001px) and (max-width: 2000px) { #@ID { width: auto; height: 600px; } } "
    "@media only screen and (min-width: 2001px) { #@ID { width: auto; height: 700px; } }";

// A fixed, half-transparent layer over the whole window with the player centred in it. It has its
// own height bands in place of kHeightBands: from 651px on the height stays at 400px, and in
// windows below that the player is moved down by a margin.
constexpr std::string_view kInterstitialRules =
    "#intersitial_outstream@ID { position: fixed; z-index: 9999; background: rgba(0, 0, 0, 0.75); top: 0; left: 0; "
    "width: 100%; height: 100%; } "
    "#tq_videowrapper@ID { margin-left: auto; margin-right: auto; width: 90%; height: 90%; } "
    "@media only screen and (min-width: 100px) and (max-width: 790px) { #tq_videowrapper@ID { margin-top: 50%; } } "
    "#@ID { width: auto; } "
    "@media only screen and (min-width: 10px) and (max-width: 299px) { #@ID { position: relative; margin-top: 50%; "
    "height: 150px; } } "
    "@media only screen and (min-width: 300px) and (max-width: 399px) { #@ID { position: relative; margin-top: 50%; "
    "height: 200px; } } "
    "@media only screen and (min-width: 400px) and (max-width: 650px) { #@ID { position: relative; margin-top: 50%; "
    "height: 300px; } } "
    "@media only screen and (min-width: 651px) and (max-width: 900px) { #@ID { height: 400px; } } "
    "@media only screen and (min-width: 901px) { #@ID { height: 400px; margin-top: 20px; } } "
    ".volume_controls { position: relative; margin-top: -45px; float: left; z-index: 1; } "
    "@media only screen and (min-width: 10px) and (max-width: 399px) { .volume_controls { left: 10px; } } "
    "@media only screen and (min-width: 400px) and (max-width: 900px) { .volume_controls { left: 20px; } } "
    "@media only screen and (min-width: 901px) { .volume_controls { left: 30px; } } "
    ".interstitial-footer { text-align: center; margin-top: 10px; } "
    ".text-white { color: #fff; }";

// The in-banner box by zone_size: texts ready for the rules.
struct inBannerSize {
  // Numbers without their unit, as inBannerRules adds "px"; only wrapperTop brings its own "%".
  // line is used twice, for the caption's line height and for its height.
  std::string_view boxW, boxH, playerW, playerH, line, font, captionW, captionTop, captionLeft, wrapperTop;
};
constexpr inBannerSize kSize1{"300", "250", "250", "160", "25", "12.5", "250", "164", "24", "20%"};
// The empty captionTop yields "top: px", which a browser ignores, so the caption stays where the
// page flow puts it.
constexpr inBannerSize kSize2{"160", "600", "110", "300", "25", "12.5", "110", "", "24", "22%"};
constexpr inBannerSize kSize3{"728", "90", "654", "70", "15", "7.5", "100", "72", "314", "2%"};

// Any value other than "2" and "3", an empty one included, gets the 300 by 250 box. The result
// refers to a constant that lives as long as the program, so callers may keep the reference.
const inBannerSize& sizeOf(std::string_view zoneSize) {
  if (zoneSize == "2") return kSize2;
  if (zoneSize == "3") return kSize3;
  return kSize1;
}

// The zone size only chooses a row of numbers and is not itself written into the page. For "3" the
// player's rule becomes "width: 654px; height: 70px" inside a box of 728 by 90.
std::string inBannerRules(const names& n, std::string_view zoneSize) {
  const inBannerSize& s = sizeOf(zoneSize);
  const std::string px = "px; ";
  std::string out = n("#@ID { width: ");
  out += std::string(s.playerW) + px + "height: " + std::string(s.playerH) + "px; } ";
  out += n("#demo_vid@ID { width: ") + std::string(s.boxW) + px + "height: " + std::string(s.boxH) + px +
         "margin-bottom: 5px !important; } ";
  out += n("#tq_description@ID { line-height: ") + std::string(s.line) + px + "font-size: " + std::string(s.font) +
         px + "font-style: italic; color: black; position: absolute; background: white; width: " +
         std::string(s.captionW) + px + "height: " + std::string(s.line) + px + "top: " + std::string(s.captionTop) +
         px + "left: " + std::string(s.captionLeft) + "px; } ";
  out += n("#tq_videowrapper@ID { position: relative; top: ") + std::string(s.wrapperTop) + "; } ";
  out += n("#tq_inbannerbg@ID { width: ") + std::string(s.boxW) + "px !important; height: " + std::string(s.boxH) +
         "px !important; }";
  return out;
}

// The element the layout shows, hides and measures.
std::string_view containerOf(Layout layout) {
  switch (layout) {
    case Layout::Interstitial: return "intersitial_outstream@ID";
    case Layout::InFeed: return "outstream@ID";
    case Layout::InBanner: return "demo_vid@ID";
    default: return "tq_videowrapper@ID";
  }
}

// Loads the player library and jQuery side by side, and either may finish first. Both callbacks
// call load_ply_@ID, which counts its calls and does its work on the second, when both scripts are
// there. The MD5 of a script's URL is only its key in fluidplayer_scripts, a list shared by the
// outstream ads on the page: a later ad finds the key, adds no second script element and calls
// back after one second instead.
std::string loader(const names& n, const std::string& playerJs, const std::string& jquery) {
  return "<script type=\"text/javascript\">"
         "if (typeof fluidplayer_scripts === 'undefined') { var fluidplayer_scripts = []; } "
         "function loadScript(url, md5, callback) { "
         "if (fluidplayer_scripts.indexOf(md5) === -1) { "
         "var script = document.createElement('script'); script.type = 'text/javascript'; "
         "if (script.readyState) { script.onreadystatechange = function () { "
         "if (script.readyState === 'loaded' || script.readyState === 'complete') { "
         "script.onreadystatechange = null; callback(); } }; } "
         // A script can finish loading before the parser has reached the
         // player's own script further down the page: the callback waits for
         // the page to be parsed.
         "else { script.onload = function () { if (document.readyState === 'loading') { "
         "document.addEventListener('DOMContentLoaded', function () { callback(); }); } else { callback(); } }; } "
         "script.src = url; document.getElementsByTagName('head')[0].appendChild(script); "
         "fluidplayer_scripts.push(md5); "
         "} else { setTimeout(function () { callback(); }, 1000); } } "
         "loadScript('" + playerJs + "', '" + helper::Md5Hex(playerJs) + n("', function () { load_ply_@ID(); }); ") +
         "loadScript('" + jquery + "', '" + helper::Md5Hex(jquery) + n("', function () { load_ply_@ID(); });") +
         "</script>";
}

// Rules placed ahead of the elements. In-article and native card share one set; the in-feed layout
// gets its control-hiding rules from innerStyle instead, inside its own markup.
std::string styles(const names& n, const OutstreamPage& page) {
  switch (page.Layout) {
    case Layout::InArticle:
    case Layout::NativeCard:
      return "<style>" + std::string(kControlHiding) + " " + n(kHeightBands) +
             n(" #admedia@TK img { position: relative !important; }</style>");
    case Layout::Interstitial:
      return "<style>" + std::string(kControlHiding) + " " + n(kInterstitialRules) + "</style>";
    case Layout::InFeed:
      return "<style>" + n(kHeightBands) + "</style>";
    case Layout::InBanner:
      return "<style>" + inBannerRules(n, page.ZoneSize) + "</style>";
    case Layout::None:
      break;
  }
  return "";
}

// The style element inside the test-ad division: the control-hiding rules and the image rule.
std::string innerStyle(const names& n, std::string_view imageRule) {
  // imageRule is a bare selector with its marker; the declaration is added here, so the selector
  // has to match the id or class elements() gives the division around it.
  return "<style>" + std::string(kControlHiding) + " " + n(imageRule) + " { position: relative !important; }</style>";
}

// positioned adds "position: relative" to the element, as the interstitial and in-feed layouts ask
// for. The video's address is joined outside names, so it stays unchanged whatever it holds.
std::string video(const names& n, const OutstreamPage& page, bool positioned) {
  return n(positioned ? "<video id=\"@ID\" autoplay=\"false\" muted=\"muted\" style=\"position: relative;\">"
                      : "<video id=\"@ID\" autoplay=\"false\" muted=\"muted\">") +
         "<source src=\"" + page.VideoSource + "\" type=\"video/mp4\"></video>";
}

// Writes the layout's markup. The ids here are the other half of the script: containerOf, the
// close button's handler and the player library find their elements by them. Each case closes the
// divisions it opens, so a division added at the front of a case needs its closing tag at the end.
std::string elements(const names& n, const OutstreamPage& page) {
  const BannerParameters& p = page.Parameters;
  switch (page.Layout) {
    case Layout::InArticle:
      return n("<div id=\"test-ad@TK\">") + innerStyle(n, "#admedia@TK img") +
             n("<div id=\"admedia@TK\"><div class=\"tq_videowrapper@ID\" id=\"tq_videowrapper@ID\">"
               "<center><span style=\"font-size:1.5vh;\">ADVERTISEMENT</span></center><center>") +
             video(n, page, false) + "</center><span></span></div></div></div>";
    // The card's icon, title, sponsor, text and button come from the banner's parameters and enter
    // the markup as they are. The whole card sits inside tq_videowrapper@ID, so hiding that
    // container hides the texts along with the video.
    case Layout::NativeCard:
      return n("<div id=\"admedia@TK\"><div class=\"tq_videowrapper@ID\" id=\"tq_videowrapper@ID\">") +
             "<div><div><div style=\"width: 5.667% !important;\"><img src=\"" + Parameter(p, "icon_url") +
             "\" style=\"border-radius:50%;width:50px;height:50px;\"></div><div>"
             "<h5 style=\"margin-left:2px;font-weight: normal;\">" + Parameter(p, "title") +
             "</h5><h6 style=\"margin-left:10px; font-weight: bold;\">" + Parameter(p, "sponser_text") +
             "</h6></div></div></div>"
             "<div><div><p style=\"font-size:15px!important; line-height:1.5 !important;\">" +
             Parameter(p, "text_description") + "</p></div></div>" +
             "<div><div>" + video(n, page, false) + "</div></div>" +
             "<div><div><div style=\"text-align:center;margin-top:1%;\"><a type=\"button\" href=\"" +
             Parameter(p, "destination_url") + "\" target=\"_blank\" class=\"btn btn-info\">" +
             Parameter(p, "cta_text") + "</a></div></div></div></div></div>";
    // The close button does nothing by itself; playerScript binds its click to close_vid@ID.
    case Layout::Interstitial:
      return n("<div id=\"intersitial_outstream@ID\"><div id=\"tq_videowrapper@ID\"><center>") + video(n, page, true) +
             n("</center><div class=\"interstitial-footer\" id=\"interstitial-footer\"><button type=\"button\" "
               "class=\"btn btn-primary\" id=\"close_interstitial_ad@ID\" data-dismiss=\"modal\">Close</button>"
               "</div></div></div>");
    // Here admedia@TK is a class, where the in-article layout uses it as an id, hence the "." in
    // the selector given to innerStyle.
    case Layout::InFeed:
      return n("<div id=\"test-ad@TK\">") + innerStyle(n, ".admedia@TK img") +
             n("<div class=\"admedia@TK\"><center><div id=\"outstream@ID\" style=\"background-color: white;\">") +
             video(n, page, true) + "</div></center></div></div>";
    // The background image is taken out of the flow by its absolute parent, so the player and
    // caption that follow are laid over it rather than below it.
    case Layout::InBanner:
      // Links open a new window, as the native card's button does.
      return n("<div id=\"test-ad@TK\">") + innerStyle(n, ".ad-media@TK img") +
             n("<div class=\"ad-media@TK\"><div id=\"demo_vid@ID\" style=\"margin-bottom:10px;\">"
               "<center><span style=\"font-size:12px;\">ADVERTISEMENT</span></center>"
               "<div style=\"position: absolute;\"><img id=\"tq_inbannerbg@ID\" src=") +
             Parameter(p, "bg_image") + n("></div><div id=\"tq_videowrapper@ID\"><center>") + video(n, page, false) +
             n("</center><a id=\"tq_clickurl@ID\" href=\"") + Parameter(p, "destination_url") +
             n("\" target=\"_blank\"><span id=\"tq_description@ID\">Click Here!</span></a></div></div></div></div>");
    case Layout::None:
      break;
  }
  return "";
}

// The player's options as a script object.
std::string options(const names& n, const OutstreamPage& page) {
  const Layout l = page.Layout;
  const bool inBanner = l == Layout::InBanner;
  // Double-click full screen and theatre mode follow this flag, except that in-banner gets the
  // double click as well.
  const bool wide = l == Layout::Interstitial || l == Layout::InFeed;  // full-screen capable
  const auto flag = [](bool on) { return on ? std::string("true") : std::string("false"); };
  const bool hasState = l == Layout::NativeCard || l == Layout::InFeed;

  // The object is built as text and its braces are closed in two places: by the in-banner branch
  // for itself and by the last line for the other layouts. A level opened here must be closed in
  // both.
  std::string out = "{ layoutControls: { primaryColor: false, playButtonShowing: " + flag(!inBanner) +
                    ", playPauseAnimation: " + flag(!inBanner) +
                    ", fillToContainer: false, autoPlay: false, preload: false, mute: " + flag(!inBanner) +
                    ", doubleclickFullscreen: " + flag(wide || inBanner) +
                    ", subtitlesEnabled: false, keyboardControl: " + flag(!inBanner) +
                    ", layout: 'default', allowDownload: false, playbackRateEnabled: false, allowTheatre: " +
                    flag(wide) + ", title: false, controlBar: { autoHide: false }";
  if (inBanner) {
    out += ", posterImage: '" + Parameter(page.Parameters, "bg_image") + "'";
    out += n(", playerInitCallback: function () { $('#@ID_fluid_control_volume_container').hide(); "
             "$('#@ID_fluid_control_duration').hide(); $('#@ID_fluid_control_fullscreen').hide(); }");
  }
  // In-article and native card pass adClickable as the string 'true', the others as a boolean; a
  // script condition takes both as true.
  out += " }, vastOptions: { adList: [{ roll: 'preRoll', vastTag: '" + page.VastTag + "', adClickable: " +
         (wide || inBanner ? "true" : "'true'") + " }], ";
  if (wide || inBanner) out += "maxAllowedVastTagRedirects: 1, ";
  out += "allowVPAID: 'true', vastAdvanced: { ";
  // The loaded callback stores the address of the ad's video in videoVAST@ID, and the ended
  // callback puts it back and pauses a second later, leaving the ad's own picture in the box. A
  // skip replaces the player by a bare video element instead.
  if (inBanner) {
    out += n("vastLoadedCallback: function () { videoVAST@ID = $('#@ID').attr('src'); $('#@ID').trigger('pause'); }, "
             "noVastVideoCallback: function () {}, "
             "vastVideoSkippedCallback: function () { fpDestroy@ID(playerId@ID); tracking_event_@ID('skip'); "
             "fluidPlayer@ID_run = 0; }, "
             "vastVideoEndedCallback: function () { $('#@ID').attr('src', videoVAST@ID); "
             "tracking_event_@ID('complete'); fluidPlayer@ID_run = 0; "
             "setTimeout(function () { $('#@ID').trigger('pause'); }, 1000); } } } }");
    return out;
  }
  const std::string container = n(containerOf(l));
  // Script for an ad that is over: slide the container away and report the event. The report must
  // come before fluidPlayer@ID_run is set to 0, since tracking_event_@ID sends only while it is 1;
  // clearing it afterwards silences later events such as a pause. State 4 has no branch in the
  // scroll handler, so the ad is not started again.
  const auto finished = [&](std::string_view event) {
    return "function () { $('#" + container + "').slideUp(800); " + (hasState ? n("show_vid@ID = 4; ") : "") +
           n("tracking_event_@ID('") + std::string(event) + n("'); fluidPlayer@ID_run = 0; }");
  };
  out += "vastLoadedCallback: function () {}, noVastVideoCallback: function () {}, vastVideoSkippedCallback: " +
         finished("skip") + ", vastVideoEndedCallback: " + finished("complete") + " } } }";
  return out;
}

// Replaces the player by a bare copy of its video element, so a skipped ad
// leaves a still image; the instance entry is renamed so that the player
// library no longer finds it.
constexpr std::string_view kDestroy =
    "function fpDestroy@ID(playerId) { var instances = fluidPlayerClass.instances; "
    "for (var i = 0; i < instances.length; i++) { if (instances[i].videoPlayerId === playerId) { "
    "var wrapper = document.getElementById('fluid_video_wrapper_' + playerId); "
    "var videoElement = document.getElementById(playerId); var copy = videoElement.cloneNode(true); "
    "while (wrapper.firstChild) { wrapper.removeChild(wrapper.firstChild); } copy.removeAttribute('src'); "
    "wrapper.parentNode.replaceChild(copy, wrapper); "
    "instances[i] = { videoPlayerId: '83748374hjkehwkfjrweqh8724983278983k' }; break; } } } ";

// What the scroll handler does when the container is out of view and in view.
struct visibility {
  // Both texts still carry their markers; playerScript passes them through names.
  std::string_view out;
  std::string_view in;
};

visibility visibilityOf(Layout layout) {
  switch (layout) {
    // The container starts hidden and slides open the first time it comes into view;
    // first_occuresce@ID keeps later scrolls from repeating that. A pause made by the user holds
    // until the user lifts it, as play() is skipped while user_pause@ID is 1.
    case Layout::InArticle:
      return {"fluidPlayer@ID.pause();",
              "if (user_pause@ID == 0) { fluidPlayer@ID.play(); } if (first_occuresce@ID == 0) { "
              "first_occuresce@ID = 1; $('#tq_videowrapper@ID').slideDown(800); }"};
    // show_vid@ID moves from 1 (loaded, hidden) to 2 (opened) to 3 (running), and to 4 when the ad
    // ends or is skipped. The first scroll into view opens the card after half a second and starts
    // it, the next one plays after the same delay and sets 3, and from then on play() is called at
    // once.
    case Layout::NativeCard:
      // The delayed steps check the state again: a skip or end in between wins.
      return {"if (show_vid@ID != 1) { fluidPlayer@ID.pause(); }",
              "if (user_pause@ID == 0) { if (show_vid@ID == 1) { $('#tq_videowrapper@ID').css('opacity', 1); "
              "setTimeout(function () { if (show_vid@ID != 1) { return; } $('#tq_videowrapper@ID').slideDown(800); "
              "show_vid@ID = 2; fluidPlayer@ID.play(); }, 500); } else if (show_vid@ID == 2) { "
              "setTimeout(function () { if (show_vid@ID != 2) { return; } fluidPlayer@ID.play(); show_vid@ID = 3; "
              "}, 500); } else if (show_vid@ID == 3) { fluidPlayer@ID.play(); } }"};
    // The native card's states without the delays and without state 3. The opacity is set back to
    // 1 because playerScript sets it to 0 when it hides the container.
    case Layout::InFeed:
      return {"if (show_vid@ID != 1) { fluidPlayer@ID.pause(); }",
              "if (user_pause@ID == 0) { if (show_vid@ID == 1) { $('#outstream@ID').css('opacity', 1); "
              "$('#outstream@ID').slideDown(800); show_vid@ID = 2; fluidPlayer@ID.play(); } "
              "else if (show_vid@ID == 2) { fluidPlayer@ID.play(); } }"};
    // Reached for in-banner only, whose player variable is myFP@ID: the interstitial returns from
    // playerScript before the scroll handler is built.
    default:
      return {"myFP@ID.pause();", "myFP@ID.play();"};
  }
}

// Builds the script in two parts: names and functions defined as soon as the page is read, then
// load_ply_@ID, which creates the player, attaches the event handlers and, except for the
// interstitial, ties playing to the scroll position.
std::string playerScript(const names& n, const OutstreamPage& page) {
  const Layout l = page.Layout;
  const bool inBanner = l == Layout::InBanner;
  const bool hasState = l == Layout::NativeCard || l == Layout::InFeed;
  const bool userPause = hasState || l == Layout::InArticle;
  const std::string player = n(inBanner ? "myFP@ID" : "fluidPlayer@ID");
  const std::string container = n(containerOf(l));

  std::string js = "<script type=\"text/javascript\">";
  // Events are sent only while this is 1. In-banner starts at 0 and is switched on in load_ply_@ID
  // once its player exists.
  js += n(inBanner ? "var fluidPlayer@ID_run = 0; " : "var fluidPlayer@ID_run = 1; ");
  // The function is defined even without an event address, because the handlers below call it
  // regardless.
  if (page.EventUrl.empty()) {
    js += n("function tracking_event_@ID(track_type) {} ");
  } else {
    // The event name is put behind EventUrl. With "cache: false" jQuery adds a changing value to
    // the address, so a repeated pause is requested again rather than answered from the browser's
    // cache.
    js += n("function tracking_event_@ID(track_type) { if (fluidPlayer@ID_run == 1) { $.ajax({ url: '") +
          page.EventUrl +
          "' + track_type, type: 'GET', cache: false, success: function () { console.log('Track event success'); "
          "}, error: function () { console.log('Error while request..'); } }); } } ";
  }
  js += n("var icc@ID = 0; ");
  if (userPause) js += n("var user_pause@ID = 0; ");
  if (hasState) js += n("var show_vid@ID = 0; ");
  if (l == Layout::InArticle) js += n("var first_occuresce@ID = 0; ");
  // The options are kept in a variable of their own, and fpDestroy@ID is defined beside them
  // because the in-banner skip callback calls it.
  if (inBanner) {
    js += n("var playerId@ID = '@ID'; var videoVAST@ID = ''; var myFP@ID; var options@ID = ") + options(n, page) +
          "; " + n(kDestroy);
  } else {
    js += n("var fluidPlayer@ID; ");
  }
  if (l == Layout::Interstitial) js += n("function close_vid@ID() { $('#intersitial_outstream@ID').slideUp(1000); } ");

  // The loader calls this once for each of its two scripts. The first call makes the counter 1 and
  // returns, the second makes it 2 and goes on, and any further call returns, so the player is
  // created once. A third script in the loader would need this number raised.
  js += n("function load_ply_@ID() { icc@ID = icc@ID + 1; if (icc@ID != 2) { return; } ");
  if (inBanner) {
    js += n("myFP@ID = fluidPlayer(playerId@ID, options@ID); fluidPlayer@ID_run = 1; ");
  } else {
    js += n("fluidPlayer@ID = fluidPlayer('@ID', ") + options(n, page) + "); ";
  }
  // Only body goes through names here; player was filled in above, and event is a plain event
  // name.
  const auto on = [&](std::string_view event, std::string_view body) {
    return player + ".on('" + std::string(event) + "', function () { " + n(body) + " }); ";
  };
  // The controls are hidden on each play rather than once at the start. In-article is the one
  // layout that reports no "resume".
  if (inBanner) {
    js += on("play", "tracking_event_@ID('resume'); $('#@ID_fluid_controls_progress_container').hide(); "
                     "$('#skip_button_@ID').hide();");
  } else if (l != Layout::InArticle) {
    js += on("play", "tracking_event_@ID('resume');");
  }
  js += on("pause", "tracking_event_@ID('pause');");
  js += on("theatreModeOn", "tracking_event_@ID('fullscreen');");
  js += on("theatreModeOff", "tracking_event_@ID('exitfullscreen');");
  if (l == Layout::Interstitial) js += on("ended", "close_vid@ID();");
  // Sound follows the mouse: half volume while the pointer is over the container, silent when it
  // leaves, each change reported.
  if (hasState) {
    js += "$('#" + container + "').mouseenter(function () { " + n("tracking_event_@ID('unmute'); ") + player +
          ".setVolume(0.5); }); $('#" + container + "').mouseout(function () { " + n("tracking_event_@ID('mute'); ") +
          player + ".setVolume(0); }); ";
  }

  // The interstitial covers the window, so it plays at once and needs no scroll handler. This text
  // also closes load_ply_@ID and the script element, as the end of the function does for the other
  // layouts.
  if (l == Layout::Interstitial) {
    js += player + n(".play(); $('#close_interstitial_ad@ID').click(function () { close_vid@ID(); }); } </script>");
    return js;
  }
  // Divides the container's height to find how much of it must be in the window before the ad
  // plays: 1.5 asks for two thirds, 2 for half.
  const std::string k = l == Layout::NativeCard || inBanner ? "1.5" : "2";
  js += "setTimeout(function () { " + player + ".pause(); }, 2000); ";
  // Position and height are taken before the hide() calls that follow, since a hidden element has
  // no place on the page to measure. They are read once, and the scroll handler works from these
  // values.
  js += n("var top@ID = $('#") + container + "').offset().top; " + n("var height@ID = $('#") + container +
        "').height(); " + n("var view@ID = height@ID / ") + k + "; ";
  if (l == Layout::InArticle) js += "$('#" + container + "').hide(); ";
  // State 1 arms the scroll handler: its first visit in view opens the card.
  if (l == Layout::NativeCard) js += n("show_vid@ID = 1; ") + "$('#" + container + "').hide(); ";
  if (l == Layout::InFeed) {
    js += "$('#" + container + "').css('opacity', 0); $('#" + container + "').hide(); " + n("show_vid@ID = 1; ");
  }
  if (userPause) {
    // Each click on the play button flips the flag, so the scroll handler does not restart an ad
    // the user has stopped.
    js += n("$('#@ID_fluid_control_playpause').click(function () { user_pause@ID = user_pause@ID == 0 ? 1 : 0; }); ");
  }
  const visibility v = visibilityOf(l);
  // Plays while the line at top + view lies inside the window. With top 1000, height 300, divisor
  // 2 and a window 600 high, view is 150, up is 1150 and down is 550, so the ad plays at scroll
  // positions above 550 and below 1150. The handler also runs once straight away, for an ad that
  // is in view before any scrolling.
  js += n("var scroll@ID = function () { var up@ID = top@ID + view@ID; var down@ID = top@ID + view@ID - "
          "$(window).height(); var at@ID = $(window).scrollTop(); if (at@ID >= up@ID || at@ID <= down@ID) { ") +
        n(v.out) + " } else { " + n(v.in) + n(" } }; $(window).scroll(scroll@ID); scroll@ID(); } </script>");
  return js;
}

}  // namespace

// Joins the parts with one set of names, which is what lets the rules, elements and script refer
// to each other. Building a part with other names would leave its selectors without a match.
std::string OutstreamPlayerPage(const OutstreamPage& page) {
  if (page.Layout == Layout::None) return "";
  // The letters in front are needed: an id selector may not begin with a digit, so "#42" would not
  // be valid CSS. Ads on one page stay apart as long as their drawn numbers differ.
  const names n{"vjs_" + std::to_string(helper::RandIntn(999999)), helper::RandToken(5)};
  const std::string assets = OutstreamBase() + "/delivery/fluid/";
  std::string out;
  // The flag alone decides; the layout is not checked here. Coming first, these rules give way to
  // equal ones in styles(): in a window 850px wide kHeightBands says 500px, but the interstitial's
  // later 400px applies.
  if (page.LeadStyle) {
    out += "<style>.video-js .vjs-time-control, .video-js .vjs-fullscreen-control, .video-js .vjs-progress-control "
           "{ display: none; display: none; } " + n(kHeightBands) + "</style>";
  }
  out += "<link rel=\"stylesheet\" href=\"" + assets + "fluidplayer.min.css\" type=\"text/css\">";
  // May stand ahead of the script that defines load_ply_@ID, because its callbacks wait until the
  // page has been parsed or a second has passed.
  out += loader(n, assets + "fluidplayer.min.js", assets + "jquery.min.js");
  out += styles(n, page);
  out += elements(n, page);
  out += playerScript(n, page);
  return out;
}

}  // namespace adDelivery::ads
