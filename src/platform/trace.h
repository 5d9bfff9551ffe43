// The trace printer: a value as the diagnostics print it. A record prints as
// its fields in order, "{Name:value Name:value}", nested records the same way,
// maps as "map[k:v k:v]" with sorted keys, lists as "[a b]", texts bare,
// reals in their shortest form (exponent form below 1e-4 and from 1e6 on),
// pointers (the request) as an address. A text longer than 64 KiB (a bidder's
// reply, a banner's script) is cut to its first 64 KiB and "...[N bytes]", N
// the bytes left out, so that no single value makes a line of megabytes.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json.h"
#include "platform/nullable.h"
#include "platform/record.h"

namespace platform {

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

template <class T>
void AppendTrace(std::string& out, const T& v) {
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
    if (v) AppendTrace(out, *v); else out += "<nil>";
  } else if constexpr (jsondetail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendTrace(out, e);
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
      AppendTrace(out, e);
    }
    out += ']';
  } else {
    static_assert(Record<T>, "AppendTrace: unsupported type");
    // Records are printed by the thousand a request (a candidate list alone
    // is hundreds of fields): each field's "{Name:" or " Name:" is made once
    // and appended in one piece.
    static const std::vector<std::string> heads = [] {
      std::vector<std::string> made;
      T sample{};
      ForEachField(sample, [&](const auto& ref, const auto&) {
        std::string head(made.empty() ? "{" : " ");
        head.append(ref.name).push_back(':');
        made.push_back(std::move(head));
      });
      return made;
    }();
    if (heads.empty()) out += '{';
    size_t at = 0;
    ForEachField(const_cast<T&>(v), [&](const auto&, const auto& field) {
      out += heads[at++];
      AppendTrace(out, field);
    });
    out += '}';
  }
}

// The trace form of v.
template <class T>
std::string Trace(const T& v) {
  std::string out;
  AppendTrace(out, v);
  return out;
}

}  // namespace platform
