// The JSON text rules of this server, shared by the cache codec, the async
// tag's map, the SDK answers and the bidder request:
// - texts escape "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026,
//   \u2028, \u2029; invalid UTF-8 becomes U+FFFD;
// - maps (std::map, nlohmann objects) are written with keys in sorted byte
//   order; records as objects of their fields in field order (record.h),
//   also inside a nlohmann value (JsonOfRecord);
// - no white space; reals in their shortest form, exponent only below 1e-6
//   or from 1e21 on; NaN and infinities cannot be encoded.
// Decoding matches object keys to record fields without regard to case,
// skips keys without a field and keeps fields without a key.
// Every function here is safe to call from many threads at once.
#pragma once

#include <cmath>
#include <limits>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json_decode.h"
#include "platform/nullable.h"
#include "platform/record.h"

namespace platform {

using Json = nlohmann::json;

// Appends s as a JSON text (with its quotes) under the rules above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a real number; false for NaN and infinities.
bool AppendJsonFloat(std::string& out, double v);
// Appends a nlohmann value under the rules above; false when it holds a non-finite number.
bool AppendJsonValue(std::string& out, const Json& v);

// True when a field's value counts as empty for SSP_FIELD_OMIT.
template <class T>
bool JsonIsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Json>) return v.is_null() || (v.is_structured() && v.empty()) ;
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
bool AppendJson(std::string& out, const T& v);

// Appends v as JSON; false when it cannot be encoded (a non-finite real).
// Supported: bool, integers, reals, std::string, Null*, records, std::vector
// (written [] when empty), std::optional (null when empty), std::variant (as
// the alternative it holds), std::map with text keys, and nlohmann values.
template <class T>
bool AppendJson(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendJsonFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendJsonString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, NullString>) {
    out += "{\"String\":";
    AppendJsonString(out, v.String);
    out += v.Valid ? ",\"Valid\":true}" : ",\"Valid\":false}";
    return true;
  } else if constexpr (std::is_same_v<T, NullInt64>) {
    out += "{\"Int64\":" + std::to_string(v.Int64) + (v.Valid ? ",\"Valid\":true}" : ",\"Valid\":false}");
    return true;
  } else if constexpr (std::is_same_v<T, NullFloat64>) {
    out += "{\"Float64\":";
    if (!AppendJsonFloat(out, v.Float64)) return false;
    out += v.Valid ? ",\"Valid\":true}" : ",\"Valid\":false}";
    return true;
  } else if constexpr (std::is_same_v<T, Json>) {
    return AppendJsonValue(out, v);
  } else if constexpr (jsondetail::IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return AppendJson(out, *v);
  } else if constexpr (jsondetail::IsVariant<T>::value) {
    return std::visit([&](const auto& e) { return AppendJson(out, e); }, v);
  } else if constexpr (jsondetail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (!AppendJson(out, e)) return false;
    }
    out += ']';
    return true;
  } else if constexpr (jsondetail::IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, k);
      out += ':';
      if (!AppendJson(out, e)) return false;
    }
    out += '}';
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    // Pointers (the request) are not part of any encoded value.
    out += "null";
    return true;
  } else {
    static_assert(Record<T>, "AppendJson: unsupported type");
    out += '{';
    bool first = true;
    bool ok = true;
    ForEachField(const_cast<T&>(v), [&](const auto& ref, const auto& field) {
      if (!ok) return;
      using F = std::decay_t<decltype(field)>;
      if constexpr (std::is_pointer_v<F>) {
        return;  // the HTTP request a record carries is never encoded
      } else {
        if (ref.omit_empty && JsonIsEmpty(field)) return;
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, ref.json);
        out += ':';
        ok = AppendJson(out, field);
      }
    });
    out += '}';
    return ok;
  }
}

// The JSON text of v; a kInvalid error when it cannot be encoded.
template <class T>
Result<std::string> EncodeJson(const T& v) {
  std::string out;
  if (!AppendJson(out, v)) return Error(Error::kInvalid, "json: unsupported value");
  return out;
}

// nlohmann objects keep their keys sorted, so a record placed inside a
// nlohmann value is held as its encoded text: a binary value of this subtype,
// which AppendJsonValue writes out unchanged (the record's fields in field
// order). It holds no members of its own; read it back through ParseJson.
inline constexpr std::uint8_t kEncodedRecordSubtype = 0x52;

// The nlohmann value that stands for record r and is written as EncodeJson(r).
template <class T>
Json JsonOfRecord(const T& r) {
  const std::string text = EncodeJson(r).value_or("null");
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kEncodedRecordSubtype);
}
// The text a JsonOfRecord value stands for; nullopt for any other value.
std::optional<std::string_view> EncodedRecordText(const Json& v);

// Parses text as JSON; a kInvalid error for malformed text. Never throws.
Error ParseJson(std::string_view text, Json& out);

// Decodes a parsed value into dest. Type mismatches are reported as a kInvalid
// error after the rest has been decoded; JSON null leaves a field unchanged.
template <class T>
Error FromJson(const Json& j, T& dest);

namespace jsondetail {
Error TypeError(const char* want, const Json& got);
const Json* FindKeyFold(const Json& obj, std::string_view key);
}  // namespace jsondetail

template <class T>
Error FromJson(const Json& j, T& dest) {
  using jsondetail::TypeError;
  if (j.is_null()) return Error();
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError("bool", j);
    dest = j.get<bool>();
    return Error();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError("integer", j);
        dest = static_cast<T>(u);
      } else {
        int64_t s = j.get<int64_t>();
        if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
          return TypeError("integer", j);
        dest = static_cast<T>(s);
      }
      return Error();
    }
    return TypeError("integer", j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return TypeError("number", j);
    dest = j.get<double>();
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError("string", j);
    dest = j.get<std::string>();
    return Error();
  } else if constexpr (std::is_same_v<T, Json>) {
    dest = j;
    return Error();
  } else if constexpr (std::is_same_v<T, NullString> || std::is_same_v<T, NullInt64> ||
                       std::is_same_v<T, NullFloat64>) {
    if (!j.is_object()) return TypeError("object", j);
    Error first;
    auto take = [&](std::string_view key, auto& field) {
      if (const Json* e = jsondetail::FindKeyFold(j, key)) {
        Error err = FromJson(*e, field);
        if (err && !first) first = err;
      }
    };
    if constexpr (std::is_same_v<T, NullString>) take("String", dest.String);
    if constexpr (std::is_same_v<T, NullInt64>) take("Int64", dest.Int64);
    if constexpr (std::is_same_v<T, NullFloat64>) take("Float64", dest.Float64);
    take("Valid", dest.Valid);
    return first;
  } else if constexpr (jsondetail::IsOptional<T>::value) {
    typename T::value_type v{};
    if (dest) v = *dest;
    Error err = FromJson(j, v);
    dest = std::move(v);
    return err;
  } else if constexpr (jsondetail::IsVector<T>::value) {
    if (!j.is_array()) return TypeError("array", j);
    dest.clear();
    Error first;
    for (const auto& e : j) {
      typename T::value_type v{};
      Error err = FromJson(e, v);
      if (err && !first) first = err;
      dest.push_back(std::move(v));
    }
    return first;
  } else if constexpr (jsondetail::IsMap<T>::value) {
    if (!j.is_object()) return TypeError("object", j);
    Error first;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      Error err = FromJson(it.value(), v);
      if (err && !first) first = err;
      dest[it.key()] = std::move(v);
    }
    return first;
  } else if constexpr (std::is_pointer_v<T>) {
    return Error();
  } else {
    static_assert(Record<T>, "FromJson: unsupported type");
    if (!j.is_object()) return TypeError("object", j);
    Error first;
    ForEachField(dest, [&](const auto& ref, auto& field) {
      using F = std::decay_t<decltype(field)>;
      if constexpr (!std::is_pointer_v<F>) {
        if (const Json* e = jsondetail::FindKeyFold(j, ref.json)) {
          Error err = FromJson(*e, field);
          if (err && !first) first = err;
        }
      }
    });
    return first;
  }
}

// Parses text and decodes it into dest, as FromJson(ParseJson(text)) does.
template <class T>
Error DecodeJson(std::string_view text, T& dest) {
  // The streaming decoder works on a copy, so that text it cannot take still
  // meets dest as it was.
  T work = dest;
  if (jsondetail::Stream(text, jsondetail::SlotOf(work))) {
    dest = std::move(work);
    return Error();
  }
  Json j;
  if (Error err = ParseJson(text, j)) return err;
  return FromJson(j, dest);
}

}  // namespace platform
