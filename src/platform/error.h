// Errors as values: an Error is either empty (success) or holds the text of
// what went wrong. Nothing in this program throws across a directory.
#pragma once

#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // True when an error is present.
  explicit operator bool() const { return set_; }
  // The error's text; empty for success.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

}  // namespace platform
