// The CSV reader as a state machine fed chunk by chunk, so a file is read in
// pieces and never held whole.
#include "platform/csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// Owns an open descriptor, so that every return closes it.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  ~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

CsvParser::CsvParser(CsvRowFn onRow, char separator) : onRow_(std::move(onRow)), sep_(separator) {}

// Keeps the error in err_, which Feed and Finish test first, so after one fault each later call
// returns that same error and no further row is passed on.
Error CsvParser::fail(std::string_view what) {
  err_ = Error(Error::kInvalid, "csv: line " + std::to_string(line_) + ": " + std::string(what));
  return err_;
}

Error CsvParser::endRow() {
  // A moved-from string has unspecified contents, so field_ is cleared before it collects the next
  // field.
  row_.push_back(std::move(field_));
  field_.clear();
  // The push above leaves at least one field in row_, so 0 can't be a real width and serves as
  // "not known yet".
  if (width_ == 0) {
    width_ = row_.size();
  } else if (row_.size() != width_) {
    return fail("wrong number of fields");
  }
  if (onRow_) onRow_(row_);
  row_.clear();
  lineHasText_ = false;
  state_ = State::FieldStart;
  return Error();
}

Error CsvParser::take(char c) {
  switch (state_) {
    case State::FieldStart:
      if (c == '\n') {
        // A line without any text is no row; one that ended on a separator has an empty last field.
        if (!lineHasText_) return Error();
        return endRow();
      }
      // Set for a quote or separator too, so a line holding only "" is a row of one empty field,
      // and a lone separator gives two.
      lineHasText_ = true;
      if (c == '"') {
        state_ = State::Quoted;
      } else if (c == sep_) {
        row_.push_back(std::string());
      } else {
        field_.push_back(c);
        state_ = State::Unquoted;
      }
      return Error();
    case State::Unquoted:
      if (c == '\n') return endRow();
      if (c == '"') return fail("bare \" in non-quoted field");
      if (c == sep_) {
        row_.push_back(std::move(field_));
        field_.clear();
        state_ = State::FieldStart;
      } else {
        field_.push_back(c);
      }
      return Error();
    case State::Quoted:
      if (c == '"') {
        state_ = State::QuoteInQuoted;
      } else {
        field_.push_back(c);
      }
      return Error();
    case State::QuoteInQuoted:
      if (c == '"') {
        // The first quote of a pair only changed the state; the second adds the single quote kept,
        // so "a""b" yields a"b.
        field_.push_back('"');
        state_ = State::Quoted;
      } else if (c == sep_) {
        row_.push_back(std::move(field_));
        field_.clear();
        state_ = State::FieldStart;
      } else if (c == '\n') {
        return endRow();
      } else {
        return fail("extraneous or missing \" in quoted field");
      }
      return Error();
  }
  return Error();
}

Error CsvParser::Feed(std::string_view chunk) {
  if (err_) return err_;
  for (char c : chunk) {
    // The "\r" is held in a member because its "\n" may arrive in the next chunk. Followed by
    // anything else, it goes to take as ordinary data. This applies inside quotes as well, where
    // "\r\n" is stored as "\n".
    if (pendingCR_) {
      pendingCR_ = false;
      if (c != '\n') {
        if (Error e = take('\r')) return e;
      }
    }
    if (c == '\r') {
      pendingCR_ = true;
      continue;
    }
    const Error e = take(c);
    if (c == '\n') ++line_;
    if (e) return e;
  }
  return Error();
}

Error CsvParser::Finish() {
  if (err_) return err_;
  // A "\r" right before the end of the text is dropped, as a line end would be.
  pendingCR_ = false;
  if (state_ == State::Quoted) return fail("extraneous or missing \" in quoted field");
  // Text ending in a line end has no row left open; "a,b" without one still has its last row to
  // complete here.
  if (!lineHasText_) return Error();
  return endRow();
}

Error ParseCsv(std::string_view text, const CsvRowFn& onRow, char separator) {
  CsvParser p(onRow, separator);
  if (Error e = p.Feed(text)) return e;
  return p.Finish();
}

Error ReadCsvFile(const std::string& path, const CsvRowFn& onRow, char separator) {
  // c_str() would end at the first NUL, and open would get a shorter path than the one asked for.
  if (path.find('\0') != std::string::npos) return Error(Error::kInvalid, "open " + path + ": invalid name");
  fileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    // Saved first, since building the message may change errno.
    const int errnum = errno;
    return Error(errnum == ENOENT ? Error::kNotFound : Error::kOther, "open " + path + ": " + std::strerror(errnum));
  }
  CsvParser p(onRow, separator);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    // A read may end inside a field, a quote pair or "\r\n"; the parser's members carry the state
    // over to the next one.
    if (Error e = p.Feed(std::string_view(buf, static_cast<size_t>(n)))) return e;
  }
  return p.Finish();
}

}  // namespace platform
