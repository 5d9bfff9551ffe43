// What a test's code wrote on standard output or standard error while
// gtest captured it. Lines go to their stream's writer thread and the writer
// returns at once, so the capture ends only once what was queued is written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "logger/logger.h"

namespace testsupport {

// Lines queued before the capture begins go out first, so they stay out of it.
inline void CaptureStdout() {
  logger::Drain(std::chrono::seconds(5));
  testing::internal::CaptureStdout();
}

inline void CaptureStderr() {
  logger::Drain(std::chrono::seconds(5));
  testing::internal::CaptureStderr();
}

inline std::string CapturedStdout() {
  logger::Drain(std::chrono::seconds(5));
  return testing::internal::GetCapturedStdout();
}

inline std::string CapturedStderr() {
  logger::Drain(std::chrono::seconds(5));
  return testing::internal::GetCapturedStderr();
}

}  // namespace testsupport
