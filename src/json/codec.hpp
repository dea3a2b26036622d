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
//   def_omit  absent keeps the default; left out when equal to a value-initialised T,
//             or to the value given as a third argument (def_omit("x", r.x, true))
//   flatten   a nested record whose keys stand in the enclosing object: a
//             described record is read and written field by field; any other
//             type supplies read_json_members(const Object&, T&, Decoder&) and
//             write_json_members(Writer&, const T&) (tagged unions:
//             read_tagged_members / write_tagged_members)
//
// Reading accepts keys in any order, ignores unknown keys, refuses a repeated
// known key ("duplicate field `{}`"), numbers outside the field's width and
// values of the wrong type. Enumerations declare their words with
// `json_words(E)` (found by argument-dependent lookup; the enum's values are
// 0..N-1 in word order). Any other type may supply `read_json(const Value&,
// T&, Decoder&)` and `write_json(Writer&, const T&)` of its own. A
// write_json for a std::variant must not take its alternatives by implicit
// conversion (make it a template constrained with std::same_as), or writing
// one alternative alone would call it again and recurse.
//
// std::array<T, N> reads from an array of exactly N values and std::pair
// from an array of two ("invalid length {}, expected ..."). A record with
// `static constexpr bool json_accepts_array = true` also reads from an array
// of its values in field order.
//
// Internally tagged unions (a std::variant of records, each with a
// `static constexpr std::string_view tag`) go through read_tagged and
// write_tagged; an alternative with `static constexpr bool catch_all = true`
// takes words that no other alternative names.
#pragma once

#include <array>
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
  template <class T>
  void req(std::string_view, T&) {
    ++count;
  }
  template <class T>
  void opt(std::string_view, T&) {
    ++count;
  }
  template <class T>
  void nullable(std::string_view, T&) {
    ++count;
  }
  template <class T>
  void def(std::string_view, T&) {
    ++count;
  }
  template <class T>
  void def_omit(std::string_view, T&) {
    ++count;
  }
  template <class T>
  void def_omit(std::string_view, T&, const T&) {
    ++count;
  }
  template <class T>
  void flatten(T& m);
};

// Lists the keys a record reads; `complete` turns false at a flattened
// member whose keys only its own reader knows.
struct KeyCollector {
  std::vector<std::string_view>& keys;
  bool complete = true;
  template <class... A>
  void req(std::string_view name, const A&...) {
    keys.push_back(name);
  }
  template <class... A>
  void opt(std::string_view name, const A&...) {
    keys.push_back(name);
  }
  template <class... A>
  void nullable(std::string_view name, const A&...) {
    keys.push_back(name);
  }
  template <class... A>
  void def(std::string_view name, const A&...) {
    keys.push_back(name);
  }
  template <class... A>
  void def_omit(std::string_view name, const A&...) {
    keys.push_back(name);
  }
  template <class T>
  void flatten(T& m);
};

// For readers, whose def and def_omit fields read as req ones and whose
// nullable fields read as opt ones: Self gives req and opt.
template <class Self>
struct ReadsAsReqOrOpt {
  template <class T>
  void def(std::string_view name, T& m) {
    self().req(name, m);
  }
  template <class T>
  void def_omit(std::string_view name, T& m) {
    self().req(name, m);
  }
  template <class T>
  void def_omit(std::string_view name, T& m, const T&) {
    self().req(name, m);
  }
  template <class T>
  void nullable(std::string_view name, std::optional<T>& m) {
    self().opt(name, m);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Decodes one member into the field at `target` (in describe order).
struct MemberReader : ReadsAsReqOrOpt<MemberReader> {
  MemberReader(std::size_t target, const Value& value, Decoder& d) : target(target), value(value), d(d) {}
  std::size_t target;
  const Value& value;
  Decoder& d;
  std::size_t index = 0;

  template <class T>
  void req(std::string_view, T& m) {
    if (index++ == target) read(value, m, d);
  }
  template <class T>
  void flatten(T& m);
  template <class T>
  void opt(std::string_view, std::optional<T>& m) {
    if (index++ != target) return;
    if (value.is_null()) {
      m.reset();
    } else {
      m.emplace();
      read(value, *m, d);
    }
  }
};

// The keys of a record's fields in describe order, found once per record
// type; a key that two fields share belongs to the first.
class FieldKeys {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  explicit FieldKeys(std::vector<std::string_view> names) : names_(std::move(names)) {}
  std::size_t size() const { return names_.size(); }
  /// The field that reads `key`, trying `hint` (the field after the last
  /// one found, as writers keep describe order) first.
  std::size_t find(std::string_view key, std::size_t hint) const {
    if (hint < names_.size() && names_[hint] == key) return first_of(hint);
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == key) return i;
    return npos;
  }

 private:
  std::size_t first_of(std::size_t i) const {
    for (std::size_t j = 0; j < i; ++j)
      if (names_[j] == names_[i]) return j;
    return i;
  }
  std::vector<std::string_view> names_;
};

// Which fields a record's members have set.
class SeenFields {
 public:
  explicit SeenFields(std::size_t count) {
    if (count > 64) large_.resize(count);
  }
  bool test(std::size_t i) const { return large_.empty() ? (small_ >> i) & 1 : large_[i]; }
  void set(std::size_t i) {
    if (large_.empty())
      small_ |= std::uint64_t{1} << i;
    else
      large_[i] = true;
  }

 private:
  std::uint64_t small_ = 0;
  std::vector<bool> large_;
};

struct MissingChecker {
  const SeenFields& seen;
  Decoder& d;
  std::size_t index = 0;
  template <class T>
  void req(std::string_view name, T&) {
    if (!seen.test(index++)) d.fail(fmt::format("missing field `{}`", name));
  }
  template <class T>
  void opt(std::string_view, T&) {
    ++index;
  }
  template <class T>
  void nullable(std::string_view, T&) {
    ++index;
  }
  template <class T>
  void def(std::string_view, T&) {
    ++index;
  }
  template <class T>
  void def_omit(std::string_view, T&) {
    ++index;
  }
  template <class T>
  void def_omit(std::string_view, T&, const T&) {
    ++index;
  }
  template <class T>
  void flatten(T& m);
};

// Reads the flattened members that are not described records, from the
// whole object at once.
struct FlattenReader {
  const Object& members;
  Decoder& d;
  template <class T>
  void req(std::string_view, T&) {}
  template <class T>
  void opt(std::string_view, T&) {}
  template <class T>
  void nullable(std::string_view, T&) {}
  template <class T>
  void def(std::string_view, T&) {}
  template <class T>
  void def_omit(std::string_view, T&) {}
  template <class T>
  void def_omit(std::string_view, T&, const T&) {}
  template <class T>
  void flatten(T& m);
};

struct FieldWriter {
  Writer& w;
  template <class T>
  void req(std::string_view name, const T& m) {
    w.key(name);
    write(w, m);
  }
  template <class T>
  void def(std::string_view name, const T& m) {
    req(name, m);
  }
  template <class T>
  void def_omit(std::string_view name, const T& m) {
    if (!(m == T{})) req(name, m);
  }
  template <class T>
  void flatten(const T& m);
  template <class T>
  void def_omit(std::string_view name, const T& m, const T& omitted) {
    if (!(m == omitted)) req(name, m);
  }
  template <class T>
  void opt(std::string_view name, const std::optional<T>& m) {
    if (m) req(name, *m);
  }
  template <class T>
  void nullable(std::string_view name, const std::optional<T>& m) {
    w.key(name);
    if (m)
      write(w, *m);
    else
      w.null();
  }
};

template <class T>
concept Described = requires(T& t, FieldCounter& c) {
  describe(c, t);
};

template <class T>
concept HasWords = std::is_enum_v<T> && requires(T t) {
  { json_words(t) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class T>
concept CustomRead = requires(const Value& v, T& t, Decoder& d) {
  read_json(v, t, d);
};
template <class T>
concept CustomWrite = requires(Writer& w, const T& t) {
  write_json(w, t);
};

template <class T>
struct FixedArray : std::false_type {};
template <class T, std::size_t N>
struct FixedArray<std::array<T, N>> : std::true_type {};
template <class T>
struct Pair : std::false_type {};
template <class A, class B>
struct Pair<std::pair<A, B>> : std::true_type {};

template <class T>
concept Tagged = requires {
  { T::tag } -> std::convertible_to<std::string_view>;
};

template <class T>
concept MembersCodec = requires(const Object& o, T& t, const T& ct, Decoder& d, Writer& w) {
  read_json_members(o, t, d);
  write_json_members(w, ct);
};

template <class T>
void FieldCounter::flatten(T& m) {
  if constexpr (Described<T>)
    describe(*this, m);
  else
    static_assert(MembersCodec<T>, "flatten needs a described record or member codec");
}
template <class T>
void KeyCollector::flatten(T& m) {
  if constexpr (Described<T>)
    describe(*this, m);
  else
    complete = false;
}
template <class T>
void MemberReader::flatten(T& m) {
  if constexpr (Described<T>) describe(*this, m);
}
template <class T>
void MissingChecker::flatten(T& m) {
  if constexpr (Described<T>) describe(*this, m);
}
template <class T>
void FlattenReader::flatten(T& m) {
  if constexpr (Described<T>)
    describe(*this, m);
  else if (d.ok())
    read_json_members(members, m, d);
}
template <class T>
void FieldWriter::flatten(const T& m) {
  if constexpr (Described<T>)
    describe(*this, const_cast<T&>(m));
  else
    write_json_members(w, m);
}

template <class T>
std::string record_name() {
  if constexpr (requires { T::json_name; })
    return fmt::format("struct {}", T::json_name);
  else
    return "a map";
}

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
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

// A double outside a narrower type's range becomes that type's infinity
// (the plain conversion would be undefined).
template <class T>
T narrow_float(double f) {
  if constexpr (sizeof(T) < sizeof(double)) {
    if (f > static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::infinity();
    if (f < static_cast<double>(std::numeric_limits<T>::lowest())) return -std::numeric_limits<T>::infinity();
  }
  return static_cast<T>(f);
}

template <class R>
const FieldKeys& field_keys() {
  static const FieldKeys keys = [] {
    std::vector<std::string_view> names;
    R record{};
    KeyCollector collector{names};
    describe(collector, record);
    return FieldKeys(std::move(names));
  }();
  return keys;
}

// One pass over the members in document order: the first repeat or bad
// value among them is the one refused.
template <class R>
void read_fields(const Object& members, R& r, Decoder& d) {
  const FieldKeys& keys = field_keys<R>();
  SeenFields seen(keys.size());
  std::size_t hint = 0;
  for (const auto& [key, value] : members) {
    const std::size_t i = keys.find(key, hint);
    if (i == FieldKeys::npos) continue;
    hint = i + 1;
    if (seen.test(i)) {
      d.fail(fmt::format("duplicate field `{}`", key));
      return;
    }
    seen.set(i);
    MemberReader reader{i, value, d};
    describe(reader, r);
    if (!d.ok()) return;
  }
  FlattenReader flattened{members, d};
  describe(flattened, r);
  if (!d.ok()) return;
  MissingChecker checker{seen, d};
  describe(checker, r);
}

// Reads a record from an array of its values in field order; values past
// the array's end count as absent keys.
struct SequenceReader {
  const Array& items;
  Decoder& d;
  std::string_view record;
  std::size_t count;
  std::size_t index = 0;

  template <class T>
  void req(std::string_view, T& m) {
    if (!d.ok()) return;
    if (index >= items.size()) {
      d.fail(fmt::format("invalid length {}, expected {} with {} elements", items.size(), record, count));
      return;
    }
    read(items[index++], m, d);
  }
  template <class T>
  void def(std::string_view, T& m) {
    if (index < items.size() && d.ok()) read(items[index], m, d);
    ++index;
  }
  template <class T>
  void def_omit(std::string_view n, T& m) {
    def(n, m);
  }
  template <class T>
  void def_omit(std::string_view n, T& m, const T&) {
    def(n, m);
  }
  template <class T>
  void opt(std::string_view, std::optional<T>& m) {
    if (index < items.size() && d.ok() && !items[index].is_null()) {
      m.emplace();
      read(items[index], *m, d);
    }
    ++index;
  }
  template <class T>
  void nullable(std::string_view n, std::optional<T>& m) {
    opt(n, m);
  }
  template <class T>
  void flatten(T& m) {
    if constexpr (Described<T>)
      describe(*this, m);
    else
      d.fail(fmt::format("invalid type: sequence, expected {}", record));
  }
};

template <class R>
void read_sequence_fields(const Array& items, R& r, Decoder& d) {
  FieldCounter counter;
  describe(counter, r);
  std::string name = record_name<R>();
  if (items.size() > counter.count) {
    d.fail(fmt::format("invalid length {}, expected {} with {} elements", items.size(), name, counter.count));
    return;
  }
  SequenceReader reader{items, d, name, counter.count};
  describe(reader, r);
}

template <class Fn>
void read_fixed_array(const Value& v, Fn&& read_items, std::size_t n, std::string_view expected, Decoder& d) {
  const Array* items = v.array();
  if (!items) {
    d.fail(invalid_type(v, expected));
    return;
  }
  if (items->size() != n) {
    d.fail(fmt::format("invalid length {}, expected {}", items->size(), expected));
    return;
  }
  read_items(*items);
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

/// Appends the keys that reading record R looks at; false when some of them
/// are known only to a member codec of a flattened field.
template <class R>
bool record_keys(std::vector<std::string_view>& keys) {
  R record{};
  detail::KeyCollector collector{keys};
  describe(collector, record);
  return collector.complete;
}

/// All tag words of a tagged union, in alternative order.
template <class V>
std::vector<std::string_view> variant_tags() {
  return detail::tags_of<V>(std::make_index_sequence<std::variant_size_v<V>>{});
}

/// Reads an internally tagged union from the members of an object: the tag
/// key names the alternative, the other keys are its fields. Used directly
/// for a union whose keys stand in an enclosing object.
template <class V>
void read_tagged_members(const Object& members, V& out, std::string_view tag_key, Decoder& d) {
  const Value* tag = nullptr;
  for (const auto& [k, value] : members) {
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
        if constexpr (detail::Described<std::decay_t<decltype(alt)>>) detail::read_fields(members, alt, d);
      },
      out);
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
  read_tagged_members(*members, out, tag_key, d);
}

/// Writes the tag and the fields of an internally tagged union into an
/// object the caller has opened.
template <class V>
void write_tagged_members(Writer& w, const V& value, std::string_view tag_key) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        w.key(tag_key);
        w.string(A::tag);
        if constexpr (detail::Described<A>) detail::write_fields(w, alt);
      },
      value);
}

/// Writes an internally tagged union with its tag first; a catch-all
/// alternative writes its own `tag` word.
template <class V>
void write_tagged(Writer& w, const V& value, std::string_view tag_key) {
  w.begin_object();
  write_tagged_members(w, value, tag_key);
  w.end_object();
}

template <class T>
void read(const Value& v, T& out, Decoder& d) {
  if (!d.ok()) return;
  if constexpr (detail::CustomRead<T>) {
    read_json(v, out, d);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const auto* b = std::get_if<bool>(&v.data))
      out = *b;
    else
      d.fail(invalid_type(v, "a boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    detail::read_integer(v, out, d);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (const auto* f = std::get_if<double>(&v.data))
      out = detail::narrow_float<T>(*f);
    else if (const auto* u = std::get_if<std::uint64_t>(&v.data))
      out = static_cast<T>(*u);
    else if (const auto* i = std::get_if<std::int64_t>(&v.data))
      out = static_cast<T>(*i);
    else
      d.fail(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = v.string())
      out = *s;
    else
      d.fail(invalid_type(v, "a string"));
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (detail::FixedArray<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    detail::read_fixed_array(
        v,
        [&](const Array& items) {
          for (std::size_t i = 0; i < n && d.ok(); ++i) read(items[i], out[i], d);
        },
        n, fmt::format("an array of length {}", n), d);
  } else if constexpr (detail::Pair<T>::value) {
    detail::read_fixed_array(
        v,
        [&](const Array& items) {
          read(items[0], out.first, d);
          read(items[1], out.second, d);
        },
        2, "a tuple of size 2", d);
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
  } else if constexpr (requires {
                         typename T::value_type;
                         out.push_back(std::declval<typename T::value_type>());
                       }) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (const auto* packed = std::get_if<PackedBytes>(&v.data)) {
        if (packed->refused) {
          std::uint8_t byte = 0;
          read(*packed->refused, byte, d);
          return;
        }
        out = packed->bytes;
        return;
      }
    }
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
  } else if constexpr (requires {
                         typename T::mapped_type;
                         out.insert_or_assign(std::string(), std::declval<typename T::mapped_type>());
                       }) {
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
    if constexpr (requires { requires T::json_accepts_array; }) {
      if (const Array* items = v.array()) {
        detail::read_sequence_fields(*items, out, d);
        return;
      }
    }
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
  } else if constexpr (std::is_same_v<T, float>) {
    w.number_f32(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(w, value);
  } else if constexpr (detail::Pair<T>::value) {
    w.begin_array();
    write(w, value.first);
    write(w, value.second);
    w.end_array();
  } else if constexpr (detail::HasWords<T>) {
    std::span<const std::string_view> words = json_words(T{});
    auto i = static_cast<std::size_t>(value);
    w.string(i < words.size() ? words[i] : std::string_view("unknown"));
  } else if constexpr (requires {
                         typename T::mapped_type;
                         value.begin()->first;
                       }) {
    w.begin_object();
    for (const auto& [k, item] : value) {
      w.key(k);
      write(w, item);
    }
    w.end_object();
  } else if constexpr (requires {
                         typename T::value_type;
                         value.begin();
                         value.end();
                       }) {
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
