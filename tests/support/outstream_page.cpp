#include "support/outstream_page.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace testsupport {

std::string PhpMap(const std::map<std::string, std::string>& values) {
  std::string out = "a:" + std::to_string(values.size()) + ":{";
  for (const auto& [key, value] : values) {
    out += "s:" + std::to_string(key.size()) + ":\"" + key + "\";";
    out += "s:" + std::to_string(value.size()) + ":\"" + value + "\";";
  }
  return out + "}";
}

bool HaveNode() {
  static const bool have = std::system("node --version >/dev/null 2>&1") == 0;
  return have;
}

std::vector<platform::Json> RunOutstreamPages(const std::vector<PageRun>& runs) {
  const std::vector<platform::Json> failed(runs.size(), platform::Json{{"error", "node did not run"}});
  char path[] = "/tmp/outstream_pageXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return failed;
  close(fd);
  {
    platform::Json input = platform::Json::array();
    for (const PageRun& run : runs) input.push_back(platform::Json{{"pages", run.pages}, {"steps", run.steps}});
    std::ofstream(path) << input.dump();
  }
  const std::string cmd = "node '" SSP_SOURCE_DIR "/tests/support/outstream_page_check.js' '" + std::string(path) + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    pclose(p);
  }
  unlink(path);
  platform::Json reports;
  if (platform::ParseJson(out, reports) || !reports.is_array() || reports.size() != runs.size()) return failed;
  return std::vector<platform::Json>(reports.begin(), reports.end());
}

platform::Json SdkAnswer(const platform::Json& map) {
  platform::Json out;
  platform::ParseJson(platform::EncodeJson(map).value_or(""), out);
  return out;
}

}  // namespace testsupport
