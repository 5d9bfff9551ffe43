// Helpers for tests of outstream video: banner settings in the serialised
// form the ad-management application stores, and a run of player pages in
// node against stand-ins for the browser, jQuery and the player library.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/json.h"

namespace testsupport {

// The PHP-serialised map of texts (a:N:{s:..:"key";s:..:"value";...}).
std::string PhpMap(const std::map<std::string, std::string>& values);

// One publisher page holding these player pages, and what happens to it.
struct PageRun {
  std::vector<std::string> pages;
  platform::Json steps;  // see outstream_page_check.js
};
// Runs each in node (one process for all); per run the report {"ids", "log",
// "options"} or {"error"}.
std::vector<platform::Json> RunOutstreamPages(const std::vector<PageRun>& runs);

// An SDK answer map as the SDK receives it: its JSON text, parsed again.
platform::Json SdkAnswer(const platform::Json& map);

}  // namespace testsupport
