// Field lists of plain records. A record declares its fields once, beside the
// struct, with SSP_RECORD; the row scanner, the JSON codec and the trace
// printer all walk that one list, so no record's fields are written out twice.
//
//   struct HouseAd { std::string Html; int64_t Ad_id = 0; };
//   SSP_RECORD(HouseAd, SSP_FIELD(Html), SSP_FIELD(Ad_id))
//
// SSP_FIELD_JSON(Name, "key") gives the field a JSON key of its own, and
// SSP_FIELD_OMIT(Name, "key") also leaves it out of JSON when it is empty
// (an empty text, a 0, false, an empty list or map).
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform {

template <class R, class M>
struct FieldRef {
  std::string_view name;
  std::string_view json;
  bool omit_empty;
  M R::*ptr;
};

template <class T>
concept Record = requires { recordFields(static_cast<const T*>(nullptr)); };

// Calls f(ref, value) for every field of rec in declaration order, where ref
// is the field's FieldRef and value a reference to the field.
template <Record T, class F>
void ForEachField(T& rec, F&& f) {
  std::apply([&](const auto&... ref) { (f(ref, rec.*(ref.ptr)), ...); },
             recordFields(static_cast<const std::remove_const_t<T>*>(nullptr)));
}

// Number of fields of a record type.
template <Record T>
constexpr std::size_t FieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(recordFields(static_cast<const T*>(nullptr)))>>;
}

}  // namespace platform

#define SSP_FIELD(name) \
  ::platform::FieldRef<SspRecord_, decltype(SspRecord_::name)>{#name, #name, false, &SspRecord_::name}
#define SSP_FIELD_JSON(name, key) \
  ::platform::FieldRef<SspRecord_, decltype(SspRecord_::name)>{#name, key, false, &SspRecord_::name}
#define SSP_FIELD_OMIT(name, key) \
  ::platform::FieldRef<SspRecord_, decltype(SspRecord_::name)>{#name, key, true, &SspRecord_::name}
// The list is made once: records are walked by the thousand a request.
#define SSP_RECORD(Type, ...)                                   \
  inline const auto& recordFields(const Type*) {                \
    using SspRecord_ = Type;                                    \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    return fields;                                              \
  }
