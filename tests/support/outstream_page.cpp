/*
 * Builds inputs for the outstream tests and hands all page runs to one node script in a single
 * call.
 */
#include "support/outstream_page.h"

#include "support/tools.h"

namespace testsupport {

std::string PhpMap(const std::map<std::string, std::string>& values) {
  std::string out = "a:" + std::to_string(values.size()) + ":{";
  for (const auto& [key, value] : values) {
    // Lengths count bytes, not characters, as PHP expects: {"a": "bc"} gives
    // a:1:{s:1:"a";s:2:"bc";}.
    out += "s:" + std::to_string(key.size()) + ":\"" + key + "\";";
    out += "s:" + std::to_string(value.size()) + ":\"" + value + "\";";
  }
  return out + "}";
}

std::vector<platform::Json> RunOutstreamPages(const std::vector<PageRun>& runs) {
  platform::Json input = platform::Json::array();
  for (const PageRun& run : runs) input.push_back(platform::Json{{"pages", run.pages}, {"steps", run.steps}});
  const platform::Json reports = RunNodeScript("outstream_page_check.js", input);
  // Reports are matched to runs by position, so a wrong count spoils them all: each run then gets
  // the error, and callers can still index by run.
  if (!reports.is_array() || reports.size() != runs.size()) {
    return std::vector<platform::Json>(runs.size(), platform::Json{{"error", "node did not run: " + reports.dump()}});
  }
  return std::vector<platform::Json>(reports.begin(), reports.end());
}

platform::Json SdkAnswer(const platform::Json& map) {
  platform::Json out;
  platform::ParseJson(platform::EncodeJson(map).value_or(""), out);
  return out;
}

}  // namespace testsupport
