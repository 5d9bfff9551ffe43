// Errors as values. An Error is either empty (success) or holds what went
// wrong: a kind, which callers decide on, and a text, which is only ever
// printed. No code compares error texts: the texts are the ones the system
// prints, and a caller that must tell one failure from another asks Is().
// A Result<T> is a value or the Error that stands in its place. Nothing in
// this program throws across a directory, nor from one thread or fiber to
// another: what a job on another thread or fiber throws comes back to its
// caller as an Error (platform/fiber.h).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  // What a caller may decide on. kOther is every failure that no caller
  // treats apart (a malformed value, a refused statement, an I/O fault).
  enum Kind {
    kOther,
    kNotFound,     // the thing asked for does not exist (no row, a missing key, no such host)
    kTimeout,      // the call's deadline passed before an answer
    kUnavailable,  // the peer or resource cannot be reached or refused the call (down, full, backing off)
    kInvalid,      // what was given or received does not parse or is out of bounds
  };

  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  Error(Kind kind, std::string text) : text_(std::move(text)), kind_(kind), set_(true) {}

  // True when an error is present.
  explicit operator bool() const { return set_; }
  // The error's text; empty for success.
  const std::string& Text() const { return text_; }
  // The error's kind; kOther for success as well.
  Kind kind() const { return kind_; }
  // True when an error of this kind is present.
  bool Is(Kind k) const { return set_ && kind_ == k; }

 private:
  std::string text_;
  Kind kind_ = kOther;
  bool set_ = false;
};

// A value, or the error that stands in its place. Made from either; an
// empty Error is not a failure, so a Result made from one is a programming
// fault and holds a kOther error instead.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: a value converts, as a return would expect
  Result(Error err) : v_(err ? std::move(err) : Error("result: no value and no error")) {}  // NOLINT

  // True when a value is present.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or fallback in its place when an error stands there.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return ok() ? std::move(value()) : static_cast<T>(std::forward<U>(fallback));
  }

  // The error; empty when ok().
  Error err() const { return ok() ? Error() : std::get<1>(v_); }
  // True when the error present is of this kind.
  bool Is(Error::Kind k) const { return !ok() && std::get<1>(v_).Is(k); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
