// Strict reading and ordered writing of records as JSON.
//
// A record describes its fields once, in wire order, for both directions:
//
//   struct Attach { std::string session; std::uint16_t rows = 0; std::optional<std::uint64_t> seq; };
//   template <class F> void describe(F& f, Attach& r) {
//     f.req("session", r.session);
//     f.req("rows", r.rows);
//     f.opt("seq", r.seq);
//   }
//
// Field kinds:
//   req       required; missing -> "missing field `{}`"
//   opt       std::optional; absent or null reads as none; left out when none
//   nullable  std::optional; absent or null reads as none; written as null when none
//   def       absent keeps the record's default; always written
//   def_omit  absent keeps the default; left out when equal to a value-initialised T
//
// Reading accepts keys in any order, ignores unknown keys, refuses a repeated
// known key ("duplicate field `{}`"), numbers outside the field's width and
// values of the wrong type. Enumerations declare their words with
// `json_words(E)` (found by argument-dependent lookup; the enum's values are
// 0..N-1 in word order). Any other type may supply `read_json(const Value&,
// T&, Decoder&)` and `write_json(Writer&, const T&)` of its own.
//
// Internally tagged unions (a std::variant of records, each with a
// `static constexpr std::string_view tag`) go through read_tagged and
// write_tagged; an alternative with `static constexpr bool catch_all = true`
// takes words that no other alternative names.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace plaxon::json {

/// Collects the first failure of a read; later reads become no-ops.
class Decoder {
 public:
  bool ok() const { return error_.empty(); }
  void fail(std::string message) {
    if (error_.empty()) error_ = message.empty() ? "invalid value" : std::move(message);
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

std::string invalid_type(const Value& value, std::string_view expected);
/// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`" and
/// "expected `a` or `b`" for one and two words).
std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected);
/// The accepted words as unknown_variant lists them: "one of `a`, `b`".
std::string expected_words(std::span<const std::string_view> expected);

void write_value(Writer& w, const Value& value);

template <class T>
void read(const Value& v, T& out, Decoder& d);
template <class T>
void write(Writer& w, const T& value);

namespace detail {

struct FieldCounter {
  std::size_t count = 0;
  template <class T> void req(std::string_view, T&) { ++count; }
  template <class T> void opt(std::string_view, T&) { ++count; }
  template <class T> void nullable(std::string_view, T&) { ++count; }
  template <class T> void def(std::string_view, T&) { ++count; }
  template <class T> void def_omit(std::string_view, T&) { ++count; }
};

// Decodes one member into the field of the same name.
struct MemberReader {
  std::string_view key;
  const Value& value;
  Decoder& d;
  std::vector<bool>& seen;
  std::size_t index = 0;
  bool matched = false;

  template <class T> void req(std::string_view name, T& m) {
    if (claim(name)) read(value, m, d);
  }
  template <class T> void def(std::string_view name, T& m) { req(name, m); }
  template <class T> void def_omit(std::string_view name, T& m) { req(name, m); }
  template <class T> void opt(std::string_view name, std::optional<T>& m) {
    if (!claim(name)) return;
    if (value.is_null()) {
      m.reset();
    } else {
      m.emplace();
      read(value, *m, d);
    }
  }
  template <class T> void nullable(std::string_view name, std::optional<T>& m) { opt(name, m); }

 private:
  bool claim(std::string_view name) {
    std::size_t i = index++;
    if (matched || name != key) return false;
    matched = true;
    if (seen[i]) {
      d.fail(fmt::format("duplicate field `{}`", name));
      return false;
    }
    seen[i] = true;
    return true;
  }
};

struct MissingChecker {
  const std::vector<bool>& seen;
  Decoder& d;
  std::size_t index = 0;
  template <class T> void req(std::string_view name, T&) {
    if (!seen[index++]) d.fail(fmt::format("missing field `{}`", name));
  }
  template <class T> void opt(std::string_view, T&) { ++index; }
  template <class T> void nullable(std::string_view, T&) { ++index; }
  template <class T> void def(std::string_view, T&) { ++index; }
  template <class T> void def_omit(std::string_view, T&) { ++index; }
};

struct FieldWriter {
  Writer& w;
  template <class T> void req(std::string_view name, const T& m) {
    w.key(name);
    write(w, m);
  }
  template <class T> void def(std::string_view name, const T& m) { req(name, m); }
  template <class T> void def_omit(std::string_view name, const T& m) {
    if (!(m == T{})) req(name, m);
  }
  template <class T> void opt(std::string_view name, const std::optional<T>& m) {
    if (m) req(name, *m);
  }
  template <class T> void nullable(std::string_view name, const std::optional<T>& m) {
    w.key(name);
    if (m) write(w, *m);
    else w.null();
  }
};

template <class T>
concept Described = requires(T& t, FieldCounter& c) { describe(c, t); };

template <class T>
concept HasWords = std::is_enum_v<T> && requires(T t) {
  { json_words(t) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class T>
concept CustomRead = requires(const Value& v, T& t, Decoder& d) { read_json(v, t, d); };
template <class T>
concept CustomWrite = requires(Writer& w, const T& t) { write_json(w, t); };

template <class T>
concept Tagged = requires {
  { T::tag } -> std::convertible_to<std::string_view>;
};

template <class T>
std::string record_name() {
  if constexpr (requires { T::json_name; }) return fmt::format("struct {}", T::json_name);
  else return "a map";
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

template <class T>
void read_integer(const Value& v, T& out, Decoder& d) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > static_cast<std::uint64_t>(hi))
      d.fail(fmt::format("invalid value: integer `{}`, expected {}", *u, integer_name<T>()));
    else
      out = static_cast<T>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    if (!std::in_range<T>(*i) || *i < static_cast<std::int64_t>(lo))
      d.fail(fmt::format("invalid value: integer `{}`, expected {}", *i, integer_name<T>()));
    else
      out = static_cast<T>(*i);
  } else {
    d.fail(invalid_type(v, integer_name<T>()));
  }
}

template <class R>
void read_fields(const Object& members, R& r, Decoder& d) {
  FieldCounter counter;
  describe(counter, r);
  std::vector<bool> seen(counter.count, false);
  for (const auto& [key, value] : members) {
    MemberReader reader{key, value, d, seen};
    describe(reader, r);
    if (!d.ok()) return;
  }
  MissingChecker checker{seen, d};
  describe(checker, r);
}

template <class R>
void write_fields(Writer& w, const R& r) {
  FieldWriter writer{w};
  describe(writer, const_cast<R&>(r));
}

template <class V, std::size_t I = 0>
bool emplace_by_tag(V& out, std::string_view word) {
  if constexpr (I < std::variant_size_v<V>) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (requires { A::tag; }) {
      if (A::tag == word) {
        out.template emplace<I>();
        return true;
      }
    }
    return emplace_by_tag<V, I + 1>(out, word);
  } else {
    return false;
  }
}

template <class V, std::size_t... I>
std::vector<std::string_view> tags_of(std::index_sequence<I...>) {
  std::vector<std::string_view> words;
  (
      [&] {
        using A = std::variant_alternative_t<I, V>;
        if constexpr (requires { A::tag; }) words.push_back(A::tag);
      }(),
      ...);
  return words;
}

template <class V, std::size_t I = 0>
bool emplace_catch_all(V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (requires { A::catch_all; }) {
      out.template emplace<I>();
      return true;
    }
    return emplace_catch_all<V, I + 1>(out);
  } else {
    return false;
  }
}

}  // namespace detail

/// All tag words of a tagged union, in alternative order.
template <class V>
std::vector<std::string_view> variant_tags() {
  return detail::tags_of<V>(std::make_index_sequence<std::variant_size_v<V>>{});
}

/// Reads an internally tagged union: the tag key names the alternative, the
/// other keys are its fields.
template <class V>
void read_tagged(const Value& v, V& out, std::string_view tag_key, Decoder& d) {
  const Object* members = v.object();
  if (!members) {
    d.fail(invalid_type(v, "internally tagged enum"));
    return;
  }
  const Value* tag = nullptr;
  for (const auto& [k, value] : *members) {
    if (k != tag_key) continue;
    if (tag) {
      d.fail(fmt::format("duplicate field `{}`", tag_key));
      return;
    }
    tag = &value;
  }
  if (!tag) {
    d.fail(fmt::format("missing field `{}`", tag_key));
    return;
  }
  const std::string* word = tag->string();
  if (!word) {
    d.fail(invalid_type(*tag, "variant identifier"));
    return;
  }
  if (!detail::emplace_by_tag(out, *word) && !detail::emplace_catch_all(out)) {
    auto words = variant_tags<V>();
    d.fail(unknown_variant(*word, words));
    return;
  }
  std::visit(
      [&](auto& alt) {
        if constexpr (detail::Described<std::decay_t<decltype(alt)>>)
          detail::read_fields(*members, alt, d);
      },
      out);
}

/// Writes an internally tagged union with its tag first; a catch-all
/// alternative writes its own `tag` word.
template <class V>
void write_tagged(Writer& w, const V& value, std::string_view tag_key) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        w.begin_object();
        w.key(tag_key);
        w.string(A::tag);
        if constexpr (detail::Described<A>) detail::write_fields(w, alt);
        w.end_object();
      },
      value);
}

template <class T>
void read(const Value& v, T& out, Decoder& d) {
  if (!d.ok()) return;
  if constexpr (detail::CustomRead<T>) {
    read_json(v, out, d);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = std::get_if<bool>(&v.data)) out = *b;
    else d.fail(invalid_type(v, "a boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    detail::read_integer(v, out, d);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto* f = std::get_if<double>(&v.data)) out = static_cast<T>(*f);
    else if (const auto* u = std::get_if<std::uint64_t>(&v.data)) out = static_cast<T>(*u);
    else if (const auto* i = std::get_if<std::int64_t>(&v.data)) out = static_cast<T>(*i);
    else d.fail(invalid_type(v, "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = v.string()) out = *s;
    else d.fail(invalid_type(v, "a string"));
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (detail::HasWords<T>) {
    const std::string* s = v.string();
    if (!s) {
      d.fail(invalid_type(v, "variant identifier"));
      return;
    }
    std::span<const std::string_view> words = json_words(T{});
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == *s) {
        out = static_cast<T>(i);
        return;
      }
    }
    d.fail(unknown_variant(*s, words));
  } else if constexpr (requires { typename T::value_type; out.push_back(std::declval<typename T::value_type>()); }) {
    const Array* items = v.array();
    if (!items) {
      d.fail(invalid_type(v, "a sequence"));
      return;
    }
    out.clear();
    out.reserve(items->size());
    for (const Value& item : *items) {
      out.emplace_back();
      read(item, out.back(), d);
      if (!d.ok()) return;
    }
  } else if constexpr (requires { typename T::mapped_type; out.insert_or_assign(std::string(), std::declval<typename T::mapped_type>()); }) {
    const Object* members = v.object();
    if (!members) {
      d.fail(invalid_type(v, "a map"));
      return;
    }
    out.clear();
    for (const auto& [k, item] : *members) {
      typename T::mapped_type m{};
      read(item, m, d);
      if (!d.ok()) return;
      out.insert_or_assign(k, std::move(m));
    }
  } else if constexpr (detail::Described<T>) {
    const Object* members = v.object();
    if (!members) {
      d.fail(invalid_type(v, detail::record_name<T>()));
      return;
    }
    detail::read_fields(*members, out, d);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (detail::CustomWrite<T>) {
    write_json(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(w, value);
  } else if constexpr (detail::HasWords<T>) {
    std::span<const std::string_view> words = json_words(T{});
    auto i = static_cast<std::size_t>(value);
    w.string(i < words.size() ? words[i] : std::string_view("unknown"));
  } else if constexpr (requires { typename T::mapped_type; value.begin()->first; }) {
    w.begin_object();
    for (const auto& [k, item] : value) {
      w.key(k);
      write(w, item);
    }
    w.end_object();
  } else if constexpr (requires { typename T::value_type; value.begin(); value.end(); }) {
    w.begin_array();
    for (const auto& item : value) write(w, item);
    w.end_array();
  } else if constexpr (detail::Described<T>) {
    w.begin_object();
    detail::write_fields(w, value);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

/// Decodes a value already parsed.
template <class T>
Result<T> from_value(const Value& v) {
  T out{};
  Decoder d;
  read(v, out, d);
  if (!d.ok()) return fail(d.error());
  return out;
}

/// Parses JSON text (nesting limited to kMaxDepth) and decodes it.
template <class T>
Result<T> from_text(std::string_view text) {
  PLAXON_TRY_ASSIGN(Value v, parse(text));
  return from_value<T>(v);
}

/// The JSON text of a value: compact, or pretty with two-space indentation.
template <class T>
std::string to_text(const T& value, bool pretty = false) {
  Writer w(pretty);
  write(w, value);
  return w.take();
}

}  // namespace plaxon::json
