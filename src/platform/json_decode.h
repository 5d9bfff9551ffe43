// The internals of the JSON decoder that json.h declares: the type traits the
// encoder and decoder share, and the streaming decoder DecodeJson runs first.
// Nothing here is called from outside json.h and json.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/nullable.h"
#include "platform/record.h"

namespace platform {

using Json = nlohmann::json;

namespace jsondetail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class V, class C, class A> struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... T> struct IsVariant<std::variant<T...>> : std::true_type {};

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
}  // namespace platform
