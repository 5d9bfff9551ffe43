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
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/error.h"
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

namespace jsondetail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... T> struct IsVariant<std::variant<T...>> : std::true_type {};
}  // namespace jsondetail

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

// The JSON text of v; nullopt when it cannot be encoded.
template <class T>
std::optional<std::string> EncodeJson(const T& v) {
  std::string out;
  if (!AppendJson(out, v)) return std::nullopt;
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

// Parses text as JSON; an error for malformed text. Never throws.
Error ParseJson(std::string_view text, Json& out);

// Decodes a parsed value into dest. Type mismatches are reported as an error
// after the rest has been decoded; JSON null leaves a field unchanged.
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

namespace jsondetail {

// The streaming decoder: a scanner of its own reads the text, and each value
// goes straight into its field of the destination, with no document built in
// between. It takes only what it decodes exactly as FromJson decodes the
// document ParseJson makes: a value of a type its field does not take, a key
// that would set a field a second time or two fields at once, deeper nesting
// than ParseJson allows, malformed text, and the few forms the scanner leaves
// to the full parser (a byte order mark, surrogate escapes, numbers beyond 64
// bits or a double's range) stop it, and DecodeJson then goes through the
// document instead.

// A value without members, as the scanner hands it over; s is valid only
// during the call it is passed to.
struct Scalar {
  enum Kind { Null, Bool, Int, Uint, Float, String } kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s = {};
};

class Streamer;
struct Frame;

// How a value of one type takes a scalar, or an object or array opening; false
// when its type does not take it.
struct SlotOps {
  bool (*scalar)(void* dest, const Scalar& v);
  bool (*open)(Streamer& s, void* dest, bool object);
};
// Where the next value goes; nowhere (the value is skipped) when dest is null.
struct Slot {
  void* dest = nullptr;
  const SlotOps* ops = nullptr;
};

// How an open object names the slot of the member whose key came (in f.next),
// or an open array makes the slot of its next element.
struct FrameOps {
  bool (*key)(Streamer& s, Frame& f, std::string_view key);
  Slot (*element)(void* dest);
};
// An open object or array.
struct Frame {
  void* dest;
  const FrameOps* ops;
  Slot next;
  size_t bitsAt;  // where this frame's claimed fields begin in the streamer's bits
  size_t words;
};

// Opens a frame over dest with room to claim fields members; true.
bool PushFrame(Streamer& s, void* dest, const FrameOps* ops, size_t fields);
// Marks field of f as set; false when it already was.
bool ClaimField(Streamer& s, const Frame& f, size_t field);
// Builds the document of the object or array that opens into dest.
bool StartDom(Streamer& s, Json& dest, bool object);
// Runs the streaming decoder over text into root; false when it stopped.
bool Stream(std::string_view text, Slot root);

inline bool skipKey(Streamer&, Frame& f, std::string_view) {
  f.next = Slot{};
  return true;
}
inline Slot skipElement(void*) { return Slot{}; }
// The members of a skipped value, skipped too.
inline constexpr FrameOps kSkipFrame{&skipKey, &skipElement};

// The object members of a record (or nullable) type: per field its place in
// the record and how it decodes, found by key without regard to case.
class FieldTable {
 public:
  static constexpr int kNone = -1;  // no field has the key
  static constexpr int kMany = -2;  // the key names more than one field

  void Add(std::string_view key, size_t offset, const SlotOps* ops);
  // Makes the index of the keys added; called once, after the last Add.
  void Index();
  // The field of key, kNone or kMany.
  int Find(std::string_view key) const;
  size_t size() const { return fields_.size(); }
  Slot At(void* rec, int field) const {
    return Slot{static_cast<char*>(rec) + fields_[static_cast<size_t>(field)].offset,
                fields_[static_cast<size_t>(field)].ops};
  }

 private:
  struct field {
    std::string key, folded;
    size_t offset;
    const SlotOps* ops;
  };
  std::vector<field> fields_;
  // Views of fields_[..].key and .folded; a key as written is looked up first,
  // since the cache holds keys as this server writes them.
  std::unordered_map<std::string_view, int> byKey_, byFolded_;
};

template <class T>
bool scalarInto(void* dest, const Scalar& v);
template <class T>
bool openInto(Streamer& s, void* dest, bool object);
template <class T>
inline constexpr SlotOps kSlotOps{&scalarInto<T>, &openInto<T>};
template <class T>
Slot SlotOf(T& v) {
  return Slot{&v, &kSlotOps<T>};
}

template <class T>
inline constexpr bool kIsNullable =
    std::is_same_v<T, NullString> || std::is_same_v<T, NullInt64> || std::is_same_v<T, NullFloat64>;

template <class T>
const FieldTable& fieldTableOf() {
  static const FieldTable table = [] {
    FieldTable t;
    T probe{};
    const auto add = [&](std::string_view key, auto& field) {
      const auto offset = reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&probe);
      t.Add(key, static_cast<size_t>(offset), &kSlotOps<std::decay_t<decltype(field)>>);
    };
    if constexpr (std::is_same_v<T, NullString>) add("String", probe.String);
    if constexpr (std::is_same_v<T, NullInt64>) add("Int64", probe.Int64);
    if constexpr (std::is_same_v<T, NullFloat64>) add("Float64", probe.Float64);
    if constexpr (kIsNullable<T>) {
      add("Valid", probe.Valid);
    } else {
      ForEachField(probe, [&](const auto& ref, auto& field) {
        if constexpr (!std::is_pointer_v<std::decay_t<decltype(field)>>) add(ref.json, field);
      });
    }
    t.Index();
    return t;
  }();
  return table;
}

template <class T>
bool recordKey(Streamer& s, Frame& f, std::string_view key) {
  const FieldTable& table = fieldTableOf<T>();
  const int field = table.Find(key);
  if (field == FieldTable::kNone) return skipKey(s, f, key);
  if (field == FieldTable::kMany || !ClaimField(s, f, static_cast<size_t>(field))) return false;
  f.next = table.At(f.dest, field);
  return true;
}

template <class M>
bool mapKey(Streamer&, Frame& f, std::string_view key) {
  auto& v = (*static_cast<M*>(f.dest))[std::string(key)];
  v = typename M::mapped_type{};
  f.next = SlotOf(v);
  return true;
}

template <class V>
Slot vectorElement(void* dest) {
  auto& v = *static_cast<V*>(dest);
  v.emplace_back();
  return SlotOf(v.back());
}

template <class T>
inline constexpr FrameOps kRecordFrame{&recordKey<T>, nullptr};
template <class M>
inline constexpr FrameOps kMapFrame{&mapKey<M>, nullptr};
template <class V>
inline constexpr FrameOps kVectorFrame{nullptr, &vectorElement<V>};

// The conversions of FromJson, for values that come without members.
template <class T>
bool scalarInto(void* dest, const Scalar& v) {
  if (v.kind == Scalar::Null) return true;
  T& d = *static_cast<T*>(dest);
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Scalar::Bool) return false;
    d = v.b;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind == Scalar::Uint) {
      if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      d = static_cast<T>(v.u);
      return true;
    }
    if (v.kind != Scalar::Int) return false;
    if (v.i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v.i > 0 && static_cast<uint64_t>(v.i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return false;
    d = static_cast<T>(v.i);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    double x;
    if (v.kind == Scalar::Int) x = static_cast<double>(v.i);
    else if (v.kind == Scalar::Uint) x = static_cast<double>(v.u);
    else if (v.kind == Scalar::Float) x = v.d;
    else return false;
    d = x;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Scalar::String) return false;
    d.assign(v.s);
    return true;
  } else if constexpr (std::is_same_v<T, Json>) {
    switch (v.kind) {
      case Scalar::Bool: d = v.b; break;
      case Scalar::Int: d = v.i; break;
      case Scalar::Uint: d = v.u; break;
      case Scalar::Float: d = v.d; break;
      default: d = std::string(v.s); break;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!d) d.emplace();
    return scalarInto<typename T::value_type>(&*d, v);
  } else {
    return std::is_pointer_v<T>;
  }
}

// The members of an object or array, for the types that take one.
template <class T>
bool openInto(Streamer& s, void* dest, bool object) {
  T& d = *static_cast<T*>(dest);
  if constexpr (std::is_same_v<T, Json>) {
    return StartDom(s, d, object);
  } else if constexpr (IsOptional<T>::value) {
    if (!d) d.emplace();
    return openInto<typename T::value_type>(s, &*d, object);
  } else if constexpr (IsVector<T>::value) {
    if (object) return false;
    d.clear();
    return PushFrame(s, dest, &kVectorFrame<T>, 0);
  } else if constexpr (IsMap<T>::value) {
    return object && PushFrame(s, dest, &kMapFrame<T>, 0);
  } else if constexpr (std::is_pointer_v<T>) {
    return PushFrame(s, nullptr, &kSkipFrame, 0);
  } else if constexpr (Record<T> || kIsNullable<T>) {
    return object && PushFrame(s, dest, &kRecordFrame<T>, fieldTableOf<T>().size());
  } else {
    return false;
  }
}

}  // namespace jsondetail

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
