// The trace printer: a value as the diagnostics print it. A record prints as
// its fields in order, "{Name:value Name:value}", nested records the same way,
// maps as "map[k:v k:v]" with sorted keys, lists as "[a b]", texts bare,
// reals in their shortest form (exponent form below 1e-4 and from 1e6 on),
// pointers (the request) as an address. A text longer than 64 KiB (a bidder's
// reply, a banner's script) is cut to its first 64 KiB and "...[N bytes]", N
// the bytes left out, so that no single value makes a line of megabytes.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json.h"
#include "platform/nullable.h"
#include "platform/record.h"

namespace platform {

// The most bytes WriteTraceFloat writes.
constexpr size_t kTraceFloatRoom = 64;
// Writes a real as the trace printer writes it at p, which has room for
// kTraceFloatRoom bytes; returns the end of what it wrote.
char* WriteTraceFloat(char* p, double v);
// Appends a real as the trace printer writes it.
void AppendTraceFloat(std::string& out, double v);
// Appends an integer in decimal.
template <class T>
void AppendTraceInt(std::string& out, T v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}
// The length past which the trace printer cuts a text.
constexpr size_t kTraceTextLimit = 64 * 1024;
// Appends the first kTraceTextLimit bytes of text and the count of the rest.
void AppendCutText(std::string& out, std::string_view text);
// Appends a text as the trace printer writes it: cut past kTraceTextLimit.
inline void AppendTraceText(std::string& out, std::string_view text) {
  if (text.size() > kTraceTextLimit) return AppendCutText(out, text);
  out.append(text);
}
// Appends a nlohmann value in trace form.
void AppendTraceJson(std::string& out, const Json& v);

namespace tracedetail {

// A field written straight into room taken beforehand: a value whose form has
// a bound known from the value alone.
template <class F>
constexpr bool kFlat = std::is_arithmetic_v<F> || std::is_pointer_v<F> || std::is_same_v<F, std::string> ||
                       std::is_same_v<F, NullString> || std::is_same_v<F, NullInt64> ||
                       std::is_same_v<F, NullFloat64>;

template <Record T>
constexpr bool allFlat() {
  return []<class... Refs>(const std::tuple<Refs...>*) {
    return (kFlat<std::remove_cvref_t<decltype(std::declval<T&>().*(std::declval<Refs>().ptr))>> && ...);
  }(static_cast<const std::remove_cvref_t<decltype(recordFields(static_cast<const T*>(nullptr)))>*>(nullptr));
}

// Room for a text as the trace printer writes it: cut past the limit, with the count of the rest.
inline size_t textRoom(std::string_view text) { return std::min(text.size(), kTraceTextLimit) + 32; }

[[gnu::always_inline]] inline char* writeBytes(char* p, std::string_view bytes) {
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

[[gnu::always_inline]] inline char* writeInt(char* p, auto v) {
  // Most fields of a record (flags, caps, counts) hold a single digit.
  if (static_cast<std::make_unsigned_t<decltype(v)>>(v) < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  return std::to_chars(p, p + 24, v).ptr;
}

// A text past the limit, cut. Kept out of line: a record's field writers are
// inlined, and seen there the 64 KiB copy into a record's room on the stack
// (which such a text never takes) reads to the compiler as an overflow.
[[gnu::noinline]] inline char* writeCutText(char* p, std::string_view text) {
  p = writeBytes(p, text.substr(0, kTraceTextLimit));
  p = writeBytes(p, "...[");
  p = writeInt(p, text.size() - kTraceTextLimit);
  return writeBytes(p, " bytes]");
}

[[gnu::always_inline]] inline char* writeText(char* p, std::string_view text) {
  if (text.size() <= kTraceTextLimit) return writeBytes(p, text);
  return writeCutText(p, text);
}

// The bytes copied as one block for a short text. A std::string holds at
// least this many bytes of its own (its inner buffer, or a heap one of more),
// so a text shorter than that is copied whole with its tail, and p is moved
// on by its length only: the room of a text (textRoom) leaves space for it.
constexpr size_t kShortText = 16;

[[gnu::always_inline]] inline char* writeText(char* p, const std::string& text) {
  if (text.size() < kShortText) {
    std::memcpy(p, text.data(), kShortText);
    return p + text.size();
  }
  return writeText(p, std::string_view(text));
}

// A field's "{Name:" or " Name:", with a copy padded to kHeadCopy bytes: a
// head that fits is copied as one fixed block (the room of a record's form
// counts that much past its last byte) and p moved on by its length.
constexpr size_t kHeadCopy = 32;
struct Head {
  std::string text;
  char padded[kHeadCopy] = {};
};

[[gnu::always_inline]] inline char* writeHead(char* p, const Head& head) {
  if (head.text.size() > kHeadCopy) return writeBytes(p, head.text);
  std::memcpy(p, head.padded, kHeadCopy);
  return p + head.text.size();
}

// The heads of a record type's fields, in order.
template <class T>
const std::vector<Head>& headsOf() {
  static const std::vector<Head> heads = [] {
    std::vector<Head> made;
    T sample{};
    ForEachField(sample, [&](const auto& ref, const auto&) {
      Head head;
      head.text = made.empty() ? "{" : " ";
      head.text.append(ref.name).push_back(':');
      std::memcpy(head.padded, head.text.data(), std::min(head.text.size(), kHeadCopy));
      made.push_back(std::move(head));
    });
    return made;
  }();
  return heads;
}

template <class F>
constexpr bool kText = std::is_same_v<F, std::string> || std::is_same_v<F, NullString>;

// The most bytes write(p, v) writes.
template <class F>
size_t room(const F& v) {
  constexpr size_t kNullRoom = 24;  // "{Float64:" and " Valid:false}"
  if constexpr (std::is_same_v<F, std::string>) return textRoom(v);
  else if constexpr (std::is_same_v<F, NullString>) return textRoom(v.String) + kNullRoom;
  else if constexpr (std::is_floating_point_v<F>) return kTraceFloatRoom;
  else if constexpr (std::is_same_v<F, NullFloat64>) return kTraceFloatRoom + kNullRoom;
  else return 24 + kNullRoom;
}

template <class F>
[[gnu::always_inline]] inline char* write(char* p, const F& v) {
  if constexpr (std::is_same_v<F, bool>) {
    return writeBytes(p, v ? "true" : "false");
  } else if constexpr (std::is_integral_v<F>) {
    return writeInt(p, v);
  } else if constexpr (std::is_floating_point_v<F>) {
    return WriteTraceFloat(p, static_cast<double>(v));
  } else if constexpr (std::is_same_v<F, std::string>) {
    return writeText(p, v);
  } else if constexpr (std::is_same_v<F, NullString>) {
    p = writeText(writeBytes(p, "{String:"), v.String);
    return writeBytes(p, v.Valid ? " Valid:true}" : " Valid:false}");
  } else if constexpr (std::is_same_v<F, NullInt64>) {
    p = writeInt(writeBytes(p, "{Int64:"), v.Int64);
    return writeBytes(p, v.Valid ? " Valid:true}" : " Valid:false}");
  } else if constexpr (std::is_same_v<F, NullFloat64>) {
    p = WriteTraceFloat(writeBytes(p, "{Float64:"), v.Float64);
    return writeBytes(p, v.Valid ? " Valid:true}" : " Valid:false}");
  } else {
    static_assert(std::is_pointer_v<F>);
    if (!v) return writeBytes(p, "<nil>");
    return p + std::snprintf(p, 24, "%p", static_cast<const void*>(v));
  }
}

}  // namespace tracedetail

// The pace of a trace that does not pause.
struct NoPace {
  void operator()() const {}
};

// Appends v in trace form; pace() is called after each element of a list, so
// that a long trace (a zone's candidates) can let other work run between them.
template <class T, class Pace = NoPace>
void AppendTrace(std::string& out, const T& v, const Pace& pace = Pace{}) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    AppendTraceInt(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendTraceFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendTraceText(out, v);
  } else if constexpr (std::is_same_v<T, NullString>) {
    out += "{String:";
    AppendTraceText(out, v.String);
    out += v.Valid ? " Valid:true}" : " Valid:false}";
  } else if constexpr (std::is_same_v<T, NullInt64>) {
    out += "{Int64:";
    AppendTraceInt(out, v.Int64);
    out += v.Valid ? " Valid:true}" : " Valid:false}";
  } else if constexpr (std::is_same_v<T, NullFloat64>) {
    out += "{Float64:";
    AppendTraceFloat(out, v.Float64);
    out += v.Valid ? " Valid:true}" : " Valid:false}";
  } else if constexpr (std::is_same_v<T, Json>) {
    AppendTraceJson(out, v);
  } else if constexpr (std::is_pointer_v<T>) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(v));
    out += v ? buf : "<nil>";
  } else if constexpr (jsondetail::IsOptional<T>::value) {
    if (v) AppendTrace(out, *v, pace); else out += "<nil>";
  } else if constexpr (jsondetail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendTrace(out, e, pace);
      pace();
    }
    out += ']';
  } else if constexpr (jsondetail::IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendTrace(out, e, pace);
    }
    out += ']';
  } else {
    static_assert(Record<T>, "AppendTrace: unsupported type");
    // Records are printed by the thousand a request (a candidate list alone
    // is hundreds of fields): each field's "{Name:" or " Name:" is made once
    // and appended in one piece.
    const std::vector<tracedetail::Head>& heads = tracedetail::headsOf<T>();
    if (heads.empty()) out += '{';
    size_t at = 0;
    // A record of plain fields whose form fits the stack (a candidate banner)
    // is written there field after field and appended in one piece.
    if constexpr (tracedetail::allFlat<T>()) {
      constexpr size_t kOnStack = 4096;
      // The room of the heads, the closing brace, the last head's block and
      // every field but the texts, whose room depends on their length.
      static const size_t fixedRoom = [&] {
        size_t n = 2 + tracedetail::kHeadCopy;
        for (const tracedetail::Head& head : heads) n += head.text.size();
        T sample{};
        ForEachField(sample, [&](const auto&, const auto& field) {
          if constexpr (!tracedetail::kText<std::remove_cvref_t<decltype(field)>>) n += tracedetail::room(field);
        });
        return n;
      }();
      // The lambdas are inlined: a call per field cost nearly as much as
      // writing it, and a zone's candidate list is hundreds of thousands.
      size_t need = fixedRoom;
      ForEachField(const_cast<T&>(v), [&](const auto&, const auto& field) __attribute__((always_inline)) {
        if constexpr (tracedetail::kText<std::remove_cvref_t<decltype(field)>>) need += tracedetail::room(field);
      });
      if (need <= kOnStack) {
        char buf[kOnStack];
        char* p = buf;
        ForEachField(const_cast<T&>(v), [&](const auto&, const auto& field) __attribute__((always_inline)) {
          p = tracedetail::write(tracedetail::writeHead(p, heads[at++]), field);
        });
        *p++ = '}';
        out.append(buf, static_cast<size_t>(p - buf));
        return;
      }
    }
    ForEachField(const_cast<T&>(v), [&](const auto&, const auto& field) {
      out += heads[at++].text;
      AppendTrace(out, field);
    });
    out += '}';
  }
}

// The trace form of v, paced as AppendTrace.
template <class T, class Pace = NoPace>
std::string Trace(const T& v, const Pace& pace = Pace{}) {
  std::string out;
  AppendTrace(out, v, pace);
  return out;
}

}  // namespace platform
