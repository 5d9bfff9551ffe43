/*
 * Runs shell commands for tests: a cached probe for a tool, a capture of standard output and,
 * built on that capture, a node run that takes its JSON through a temporary file.
 */
#include "support/tools.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace testsupport {

bool HaveCommand(const std::string& command) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  std::lock_guard<std::mutex> lock(mu);
  auto it = known.find(command);
  if (it == known.end()) {
    // Failures are cached too, and the lock is held while the command runs, so concurrent callers
    // don't probe twice.
    it = known.emplace(command, std::system((command + " --version >/dev/null 2>&1").c_str()) == 0).first;
  }
  return it->second;
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

platform::Json RunNodeScript(const std::string& script, const platform::Json& input) {
  char path[] = "/tmp/node_inputXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return platform::Json{{"error", "no input file"}};
  close(fd);
  // The temporary stream closes at the end of this statement, so the input is flushed before node
  // opens it.
  std::ofstream(path) << input.dump();
  const std::string out =
      CommandOutput("node '" SSP_SOURCE_DIR "/tests/support/" + script + "' '" + std::string(path) + "'");
  unlink(path);
  platform::Json parsed;
  // ParseJson returns true on failure.
  if (platform::ParseJson(out, parsed)) return platform::Json{{"error", "node printed no JSON: " + out}};
  return parsed;
}

}  // namespace testsupport
