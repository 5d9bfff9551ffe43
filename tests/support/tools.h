// Outside programs that tests run (node, chromium): whether they are there,
// and running a node script of tests/support on a JSON input.
//
//   TEST(Page, RunsInTheBrowser) {
//     SSP_NEED_TOOL("chromium");
//     platform::Json out = testsupport::RunNodeScript("browser_check.js", input);
//   }
//
// A missing tool skips the test on a developer's machine, but fails it under
// CI (the environment variable CI=true), where scripts/install-deps.sh has
// installed every tool and a skip would hide a test that never ran.
#pragma once

#include <string>

#include "platform/json.h"

namespace testsupport {

// Whether "command --version" runs and succeeds here.
bool HaveCommand(const std::string& command);
// Whether the tests run under CI (CI=true), where a missing tool is a failure.
bool UnderCi();
// Everything command wrote to its standard output.
std::string CommandOutput(const std::string& command);
// Runs node on tests/support/script with a file holding input; the JSON line the
// script printed, or {"error": ...} when it printed none.
platform::Json RunNodeScript(const std::string& script, const platform::Json& input);

}  // namespace testsupport

// Skips the test when what it needs is not present, or fails it under CI.
#define SSP_NEED(present, what)                                                          \
  do {                                                                                   \
    if (!(present)) {                                                                    \
      if (testsupport::UnderCi()) GTEST_FAIL() << (what) << " is missing (CI=true)";     \
      GTEST_SKIP() << (what) << " is missing";                                           \
    }                                                                                    \
  } while (0)
// Skips the test when command is missing, or fails it under CI.
#define SSP_NEED_TOOL(command) SSP_NEED(testsupport::HaveCommand(command), command)
