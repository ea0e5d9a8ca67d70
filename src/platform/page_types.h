#pragma once

// What crosses between the page and the native side: records (JSON objects with their keys in
// a fixed order), enumerations (JSON strings holding one of a fixed set of texts), unions of
// records told apart by a tag, and the few values with a page form of their own.
//
// Each record has one field list, `Fields<Record>`, and each enumeration one name list,
// `Names<Enum>`. The JSON writer (`value`), the command-argument reader (`read`) and the
// TypeScript generator (`TypeScript`) all walk these lists, so they cannot disagree on a key,
// its order, whether it may be null or which texts an enumeration has.
//
// A record's field list:
//
//   template <>
//   struct page::Fields<ApplyKeyRequest> {
//     static constexpr std::string_view kName = "ApplyKeyRequest";   // its TypeScript name
//     static constexpr std::tuple kFields{
//         page::field("keyId", &ApplyKeyRequest::key_id),
//         page::field("client", &ApplyKeyRequest::client),
//     };
//   };
//
// Written, every field appears under its key in this order, an empty optional as null, except
// an `omitted_when_empty` field, which is left out instead. A `tag` is a constant text under
// its key, which tells the records of a union apart. Read back from the page, a field is
// required (an optional member: it may be missing or null), `defaulted` (missing reads as the
// member's initial value; null is refused), and may accept a second key
// (`{"quotaUsed", "quota_used"}`); keys the record does not read are ignored.
//
// Nothing here knows the application's own records: each module declares its lists beside its
// types (desktop/page_records.h gathers the application's).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "platform/shell_commands.h"

namespace velmo::page {

using Json = json::ordered_json;

// A field's key, and the second key accepted when the page hands the record back.
struct Key {
  constexpr Key(const char* key) : name(key) {}  // NOLINT: implicit, so a plain key reads "id"
  constexpr Key(std::string_view key, std::string_view alias_key) : name(key), alias(alias_key) {}
  std::string_view name;
  std::string_view alias;
};

enum class Presence { Required, Defaulted, Optional, OmittedWhenEmpty };

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename Record, typename T>
struct Field {
  using Type = T;
  Key key;
  T Record::*member;
  Presence presence;
};

// A constant text under `key`: what tells one record of a union from the others.
struct Tag {
  std::string_view key;
  std::string_view text;
};

// A field the page must send; for an optional member, one it may leave out or send as null.
template <typename Record, typename T>
constexpr Field<Record, T> field(Key key, T Record::*member) {
  return {key, member, kIsOptional<T> ? Presence::Optional : Presence::Required};
}

// A field the page may leave out: it then keeps the member's initial value.
template <typename Record, typename T>
constexpr Field<Record, T> defaulted(Key key, T Record::*member) {
  return {key, member, Presence::Defaulted};
}

// An optional member whose key is left out, rather than written as null, when it is empty.
template <typename Record, typename T>
constexpr Field<Record, std::optional<T>> omitted_when_empty(Key key,
                                                             std::optional<T> Record::*member) {
  return {key, member, Presence::OmittedWhenEmpty};
}

constexpr Tag tag(std::string_view key, std::string_view text) {
  return {key, text};
}

template <typename Record>
struct Fields;
template <typename Enum>
struct Names;
// A union of records: the specialisation for a `std::variant` of records names it (`kName`).
template <typename Variant>
struct Union;
// A value with a page form of its own: `kName` (empty: the type is written in place),
// `kTypeScript`, `read(const Json&) -> Result<T>` whose failure is a Json error naming what was
// expected, and `value(const T&) -> Json`.
template <typename T>
struct Form;

template <typename T>
concept PageRecord = requires {
  Fields<T>::kName;
  Fields<T>::kFields;
};

// An enumeration's list: `kName`, `kValues` (every value, in documented order) and `text`, the
// value's page text, which is usually the owning module's own name function.
template <typename T>
concept PageEnum = requires(T v) {
  Names<T>::kName;
  Names<T>::kValues;
  { Names<T>::text(v) } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept PageUnion = requires {
  Union<T>::kName;
};

template <typename T>
concept PageForm = requires(const T& v, const Json& j) {
  Form<T>::kName;
  Form<T>::kTypeScript;
  { Form<T>::read(j) } -> std::same_as<Result<T>>;
  { Form<T>::value(v) } -> std::same_as<Json>;
};

// A text the page sends from an enumeration's set, taken as it comes: the page is typed with
// the set, and the command decides what a text outside it means (its own refusal, after its
// lock, rather than the reader's).
template <PageEnum Enum>
struct Unchecked {
  using Set = Enum;

  std::string text;

  // The value the text names, if any.
  std::optional<Enum> known() const {
    for (const Enum candidate : Names<Enum>::kValues) {
      if (Names<Enum>::text(candidate) == text) return candidate;
    }
    return std::nullopt;
  }

  friend bool operator==(const Unchecked&, const Unchecked&) = default;
};

template <typename T>
inline constexpr bool kIsUnchecked = false;
template <typename E>
inline constexpr bool kIsUnchecked<Unchecked<E>> = true;

// A per-call progress channel of the page carrying `Message` records, in the order sent. A
// message the page can no longer take is dropped.
template <typename T>
class Channel {
 public:
  using Message = T;

  explicit Channel(platform::ChannelSender sender) : m_sender(std::move(sender)) {}
  void send(const Message& message) const;

 private:
  platform::ChannelSender m_sender;
};

template <typename T>
inline constexpr bool kIsChannel = false;
template <typename T>
inline constexpr bool kIsChannel<Channel<T>> = true;

// ---------------------------------------------------------------------------------------------
// Writing

template <typename T>
Json value(const T& v);

namespace detail {

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <typename F>
inline constexpr bool kIsTag = std::is_same_v<std::remove_cvref_t<F>, Tag>;

template <typename Record, typename F>
void for_each_field(F&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Fields<Record>::kFields);
}

}  // namespace detail

// The page's JSON form of a value: records as objects, enumerations as their text, a union as
// the record it holds, an empty optional as null, vectors as arrays, `std::nullptr_t` and
// `std::monostate` as null, an instant as its RFC 3339 text.
template <typename T>
Json value(const T& v) {
  if constexpr (PageRecord<T>) {
    Json out = Json::object();
    detail::for_each_field<T>([&](const auto& f) {
      if constexpr (detail::kIsTag<decltype(f)>) {
        out[std::string(f.key)] = std::string(f.text);
      } else {
        const auto& member = v.*(f.member);
        if constexpr (kIsOptional<std::remove_cvref_t<decltype(member)>>) {
          if (f.presence == Presence::OmittedWhenEmpty && !member.has_value()) return;
        }
        out[std::string(f.key.name)] = value(member);
      }
    });
    return out;
  } else if constexpr (PageEnum<T>) {
    return Json(std::string(Names<T>::text(v)));
  } else if constexpr (PageUnion<T>) {
    return std::visit([](const auto& record) { return value(record); }, v);
  } else if constexpr (PageForm<T>) {
    return Form<T>::value(v);
  } else if constexpr (kIsUnchecked<T>) {
    return Json(v.text);
  } else if constexpr (kIsOptional<T>) {
    return v.has_value() ? value(*v) : Json(nullptr);
  } else if constexpr (detail::kIsVector<T>) {
    Json out = Json::array();
    for (const auto& item : v)
      out.push_back(value(item));
    return out;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, time::TimePoint>) {
    return Json(time::format_rfc3339(v));
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, double>,
                  "no page form for this type");
    return Json(v);
  }
}

template <typename T>
void Channel<T>::send(const Message& message) const {
  m_sender.send(value(message));
}

// ---------------------------------------------------------------------------------------------
// Reading

// Reads a value the page sent. Failures are Json errors whose text names what was expected
// ("invalid type: null, expected a string", "missing field `id`", "unknown variant ...").
template <typename T>
Result<T> read(const Json& v);

namespace detail {

template <typename Record>
const std::string& record_label() {
  // The reader names the record in its failure texts ("expected struct ApiKey").
  static const std::string label = "struct " + std::string(Fields<Record>::kName);
  return label;
}

// The text the page sent is its own argument, so it may be named; it is never a secret.
inline AppError unknown_variant(const std::string& expected) {
  return AppError::json("unknown variant, expected one of " + expected);
}

template <typename Enum>
Result<Enum> read_enum(const Json& v) {
  auto text = VELMO_TRY(json::read_value<std::string>(v));
  std::string expected;
  for (const Enum candidate : Names<Enum>::kValues) {
    const std::string_view name = Names<Enum>::text(candidate);
    if (name == text) return candidate;
    expected += expected.empty() ? "" : ", ";
    expected += "`" + std::string(name) + "`";
  }
  return unknown_variant(expected);
}

inline Result<void> read_field(const json::ObjectReader& reader, const Tag& t) {
  const Json* found = VELMO_TRY(reader.find(json::Key(t.key)));
  if (found == nullptr) return AppError::json("missing field `" + std::string(t.key) + "`");
  const std::string text = VELMO_TRY(json::read_value<std::string>(*found));
  if (text != t.text) return unknown_variant("`" + std::string(t.text) + "`");
  return ok();
}

template <typename Record, typename T>
Result<void> read_field(const json::ObjectReader& reader, const Field<Record, T>& f, Record& out) {
  const Json* found = VELMO_TRY(reader.find(json::Key(f.key.name, f.key.alias)));
  if (found == nullptr) {
    if (f.presence == Presence::Required) {
      return AppError::json("missing field `" + std::string(f.key.name) + "`");
    }
    return ok();
  }
  out.*(f.member) = VELMO_TRY(read<T>(*found));
  return ok();
}

template <typename Record>
Result<Record> read_record(const Json& v) {
  auto reader = VELMO_TRY(json::ObjectReader::open(v, record_label<Record>()));
  Record out{};
  std::optional<AppError> failed;
  for_each_field<Record>([&](const auto& f) {
    if (failed.has_value()) return;
    Result<void> done = ok();
    if constexpr (kIsTag<decltype(f)>) {
      done = read_field(reader, f);
    } else {
      done = read_field(reader, f, out);
    }
    if (!done.has_value()) failed = done.error();
  });
  if (failed.has_value()) return *failed;
  return out;
}

}  // namespace detail

template <typename T>
Result<T> read(const Json& v) {
  if constexpr (PageRecord<T>) {
    return detail::read_record<T>(v);
  } else if constexpr (PageEnum<T>) {
    return detail::read_enum<T>(v);
  } else if constexpr (PageForm<T>) {
    return Form<T>::read(v);
  } else if constexpr (kIsUnchecked<T>) {
    auto text = VELMO_TRY(json::read_value<std::string>(v));
    return T{std::move(text)};
  } else if constexpr (kIsOptional<T>) {
    if (v.is_null()) return T();
    auto inner = VELMO_TRY(read<typename T::value_type>(v));
    return T(std::move(inner));
  } else if constexpr (detail::kIsVector<T>) {
    const auto* items = VELMO_TRY(json::read_array(v));
    T out;
    out.reserve(items->size());
    for (const auto& item : *items)
      out.push_back(VELMO_TRY(read<typename T::value_type>(item)));
    return out;
  } else {
    static_assert(!PageUnion<T>, "a union is only written to the page");
    return json::read_value<T>(v);
  }
}

// ---------------------------------------------------------------------------------------------
// TypeScript

// Builds the TypeScript form of page types: `type<T>()` gives the type expression and declares
// every record, enumeration, union and named form it reaches, once; `declarations()` prints
// them, the type aliases (enumerations, unions, named forms) first, each group in the order
// first reached.
class TypeScript {
 public:
  template <typename T>
  std::string type();

  std::string declarations() const;

 private:
  template <typename Record>
  void declare_record();
  template <typename Enum>
  void declare_enum();
  template <typename Variant>
  void declare_union();
  bool first_time(std::string_view name);

  std::vector<std::string> m_names;
  std::vector<std::string> m_aliases;
  std::vector<std::string> m_records;
};

template <typename T>
std::string TypeScript::type() {
  if constexpr (PageRecord<T>) {
    declare_record<T>();
    return std::string(Fields<T>::kName);
  } else if constexpr (PageEnum<T>) {
    declare_enum<T>();
    return std::string(Names<T>::kName);
  } else if constexpr (PageUnion<T>) {
    declare_union<T>();
    return std::string(Union<T>::kName);
  } else if constexpr (PageForm<T>) {
    if (Form<T>::kName.empty()) return std::string(Form<T>::kTypeScript);
    if (first_time(Form<T>::kName)) {
      m_aliases.push_back("export type " + std::string(Form<T>::kName) + " = " +
                          std::string(Form<T>::kTypeScript) + ";\n");
    }
    return std::string(Form<T>::kName);
  } else if constexpr (kIsUnchecked<T>) {
    return type<typename T::Set>();
  } else if constexpr (kIsOptional<T>) {
    return type<typename T::value_type>() + " | null";
  } else if constexpr (detail::kIsVector<T>) {
    const std::string item = type<typename T::value_type>();
    return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
  } else if constexpr (kIsChannel<T>) {
    return "Channel<" + type<typename T::Message>() + ">";
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    return "null";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, time::TimePoint>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else {
    static_assert(std::is_same_v<T, Json>, "no TypeScript form for this type");
    return "unknown";
  }
}

template <typename Record>
void TypeScript::declare_record() {
  if (!first_time(Fields<Record>::kName)) return;
  // Reserve the slot first: a field's type may declare further records.
  const std::size_t slot = m_records.size();
  m_records.emplace_back();
  std::string body = "export interface " + std::string(Fields<Record>::kName) + " {\n";
  detail::for_each_field<Record>([&](const auto& f) {
    if constexpr (detail::kIsTag<decltype(f)>) {
      body += "  " + std::string(f.key) + ": " + Json(std::string(f.text)).dump() + ";\n";
    } else {
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      if constexpr (kIsOptional<T>) {
        if (f.presence == Presence::OmittedWhenEmpty) {
          body += "  " + std::string(f.key.name) + "?: " + type<typename T::value_type>() + ";\n";
          return;
        }
      }
      body += "  " + std::string(f.key.name) + ": " + type<T>() + ";\n";
    }
  });
  m_records[slot] = body + "}\n";
}

template <typename Enum>
void TypeScript::declare_enum() {
  if (!first_time(Names<Enum>::kName)) return;
  std::string union_type;
  for (const Enum v : Names<Enum>::kValues) {
    union_type += union_type.empty() ? "" : " | ";
    union_type += value(v).dump();
  }
  m_aliases.push_back("export type " + std::string(Names<Enum>::kName) + " = " + union_type +
                      ";\n");
}

template <typename Variant>
void TypeScript::declare_union() {
  if (!first_time(Union<Variant>::kName)) return;
  // Reserve the slot first, as for records.
  const std::size_t slot = m_aliases.size();
  m_aliases.emplace_back();
  std::string union_type;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((union_type += (I == 0 ? "" : " | ") + type<std::variant_alternative_t<I, Variant>>()), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>());
  m_aliases[slot] =
      "export type " + std::string(Union<Variant>::kName) + " = " + union_type + ";\n";
}

}  // namespace velmo::page
