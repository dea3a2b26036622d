// Reading described records straight from JSON text, in one pass and
// without a tree of values, for the texts that are plainly well formed and
// plainly fit the record. At anything else (a syntax error, a byte order
// mark, a value the record refuses, a type this reader does
// not handle) it gives up, and the caller takes the tree path (parse, then
// read), which decides and words the refusal. What it does read is what
// the tree path reads from the same text.
//
// It handles bool, integers, std::string, enumerations with json_words,
// vectors of those, described records (and std::optional of all of them
// as opt and nullable take it). It gives up at floating point numbers,
// maps, std::array, std::pair, json::Value, types with a read_json of their
// own, records read from an array, and records that flatten a member which
// is not a described record.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "json/scanner.hpp"
#include "json/value.hpp"

namespace plaxon::json {

namespace direct {

/// A pull reader over JSON text. Each reader is called at the first byte
/// of a value (white space before it skipped) and leaves the cursor just
/// past it; false when it gives up, the cursor then anywhere.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void blank() {
    // Compact text has none: one test for that.
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') {
      const char* q = p_;
      while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
      p_ = q;
    }
  }
  bool at_end() const { return p_ == end_; }
  bool next_is(char c) const { return p_ < end_ && *p_ == c; }
  /// Past `c` when it is next.
  bool take(char c) {
    if (!next_is(c)) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  /// At a quotation mark: the decoded string into `out`.
  bool string(std::string& out) {
    const char* const run = p_ + 1;
    const char* const q = detail::quick_plain_run(run, end_);
    out.assign(run, q);
    if (q != end_ && *q == '"') {
      p_ = q + 1;
      return true;
    }
    return rest(out, q);
  }
  /// At a quotation mark: the decoded string, seen in the text itself when
  /// it has no escapes, else in a buffer that the next text() reuses.
  bool text(std::string_view& out) {
    const char* const run = p_ + 1;
    const char* const q = detail::quick_plain_run(run, end_);
    if (q != end_ && *q == '"') {
      out = std::string_view(run, static_cast<std::size_t>(q - run));
      p_ = q + 1;
      return true;
    }
    scratch_.assign(run, q);
    if (!rest(scratch_, q)) return false;
    out = scratch_;
    return true;
  }

  /// An integer without a fraction or an exponent that T holds; as
  /// detail::read_integer takes the number the scanner makes of it.
  template <class T>
  bool integer(T& out) {
    const detail::Number n = detail::scan_number(p_, end_);
    if (n.kind == detail::Number::Unsigned) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n.u);
      return true;
    }
    if (n.kind == detail::Number::Negative) {
      if (!std::in_range<T>(n.i)) return false;
      out = static_cast<T>(n.i);
      return true;
    }
    return false;
  }

  /// At '{': into the object; `more` when a member follows.
  bool open_object(bool& more) {
    if (!take('{') || !enter()) return false;
    blank();
    more = !take('}');
    return more || leave();
  }
  /// At a member: its key (as text() gives it), then at its value.
  bool key(std::string_view& out) {
    if (!next_is('"') || !text(out)) return false;
    blank();
    if (!take(':')) return false;
    blank();
    return true;
  }
  /// After a member's value: at the next member (`more`), or past the
  /// object's closing brace.
  bool next_member(bool& more) {
    blank();
    more = take(',');
    if (more) {
      blank();
      return true;
    }
    return take('}') && leave();
  }
  /// At '{': calls `member(key)` at each member's value, in order.
  template <class F>
  bool members(F&& member) {
    bool more = false;
    if (!open_object(more)) return false;
    while (more) {
      std::string_view key;
      if (!this->key(key) || !member(key) || !next_member(more)) return false;
    }
    return true;
  }
  /// At '[': calls `item()` at each element.
  template <class F>
  bool items(F&& item) {
    if (!take('[') || !enter()) return false;
    blank();
    if (take(']')) return leave();
    for (;;) {
      if (!item()) return false;
      blank();
      if (take(',')) {
        blank();
        continue;
      }
      return take(']') && leave();
    }
  }

  /// Past any value, checked as the scanner checks it, nesting included.
  bool skip() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return members([this](std::string_view) { return skip(); });
      case '[':
        return items([this] { return skip(); });
      case '"': {
        std::string_view ignored;
        return text(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return detail::scan_number(p_, end_).kind != detail::Number::Refused;
    }
  }

 private:
  // The parser refuses a container that would open past kMaxDepth.
  bool enter() { return depth_++ < kMaxDepth; }
  bool leave() {
    --depth_;
    return true;
  }

  // From `q`, where a run already in `out` stopped short of the closing
  // quotation mark: the escapes and runs after it.
  bool rest(std::string& out, const char* q) {
    for (;;) {
      if (q == end_ || *q != '\\') return false;
      p_ = q;
      if (!detail::unescape(p_, end_, out)) return false;
      const char* const run = p_;
      q = detail::quick_plain_run(run, end_);
      out.append(run, q);
      if (q != end_ && *q == '"') {
        p_ = q + 1;
        return true;
      }
    }
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string scratch_;  // keys and words that have escapes
};

template <class T>
bool pull(Cursor& c, T& out);

/// a == b, for the short keys of records without a call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8 && n <= 16)
    return load(a.data(), std::uint64_t{}) == load(b.data(), std::uint64_t{}) &&
           load(a.data() + n - 8, std::uint64_t{}) == load(b.data() + n - 8, std::uint64_t{});
  if (n >= 4 && n < 8)
    return load(a.data(), std::uint32_t{}) == load(b.data(), std::uint32_t{}) &&
           load(a.data() + n - 4, std::uint32_t{}) == load(b.data() + n - 4, std::uint32_t{});
  return a == b;
}

/// What the reader needs to know of record R, found once.
struct Plan {
  bool fields_only = false;  // every flattened member is a described record
  bool distinct = false;     // no two fields share a key
};
template <class R>
const Plan& plan_of() {
  static const Plan plan = [] {
    std::vector<std::string_view> names;
    Plan p;
    p.fields_only = record_keys<R>(names);
    p.distinct = true;
    for (std::size_t i = 0; i < names.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (names[i] == names[j]) p.distinct = false;
    return p;
  }();
  return plan;
}

// Reads one member's value into the field at `target` (in describe order),
// as detail::MemberReader does from a tree.
struct MemberPuller : detail::ReadsAsReqOrOpt<MemberPuller> {
  MemberPuller(std::size_t target, Cursor& c) : target(target), c(c) {}
  std::size_t target;
  Cursor& c;
  bool ok = true;
  std::size_t index = 0;

  template <class T>
  void req(std::string_view, T& m) {
    if (index++ == target) ok = pull(c, m);
  }
  template <class T>
  void opt(std::string_view, std::optional<T>& m) {
    if (index++ == target) ok = pull_optional(c, m);
  }
  template <class T>
  void flatten(T& m) {
    if constexpr (detail::Described<T>) describe(*this, m);
  }

  // Null reads as none.
  template <class T>
  static bool pull_optional(Cursor& c, std::optional<T>& m) {
    if (c.literal("null")) {
      m.reset();
      return true;
    }
    m.emplace();
    return pull(c, *m);
  }
};

// Reads the members that come in describe order, in one pass over the
// fields: each field takes the pending member when it has the field's key
// (as FieldKeys::find would give it, the keys being distinct), and is
// passed by otherwise. Stops at the first member that no later field
// takes, leaving it pending.
struct InOrderPuller : detail::ReadsAsReqOrOpt<InOrderPuller> {
  InOrderPuller(Cursor& c, detail::SeenFields& seen, std::size_t excluded, std::string_view key)
      : c(c), seen(seen), excluded(excluded), key(key) {}
  Cursor& c;
  detail::SeenFields& seen;
  std::size_t excluded;  // a field that must not take its key here
  std::string_view key;  // the pending member's
  bool more = true;      // whether a member is pending
  bool ok = true;
  std::size_t index = 0;
  std::size_t last = detail::FieldKeys::npos;

  template <class T>
  void req(std::string_view name, T& m) {
    if (takes(name)) ok = pull(c, m) && advance();
  }
  template <class T>
  void opt(std::string_view name, std::optional<T>& m) {
    if (takes(name)) ok = MemberPuller::pull_optional(c, m) && advance();
  }
  template <class T>
  void flatten(T& m) {
    if constexpr (detail::Described<T>) describe(*this, m);
  }

 private:
  bool takes(std::string_view name) {
    const std::size_t i = index++;
    if (!more || !ok || !same_key(key, name) || i == excluded) return false;
    seen.set(i);
    last = i;
    return true;
  }
  bool advance() { return c.next_member(more) && (!more || c.key(key)); }
};

/// The members of an object read into record R's fields, as
/// detail::read_fields reads them: unknown keys skipped, a repeated field or
/// a missing required one given up on. A top-level message may name a tag
/// key, which must not come again, and a key whose members read as absent.
template <class R>
class Fields {
 public:
  explicit Fields(R& r, std::string_view tag_key = {}, std::string_view skipped_key = {})
      : r_(r), keys_(detail::field_keys<R>()), seen_(keys_.size()), tag_key_(tag_key), skipped_key_(skipped_key) {}

  /// From the member at the cursor (when `more`) past the object's end.
  bool read(Cursor& c, bool more) {
    if (!plan_of<R>().fields_only) return false;
    std::string_view key;
    if (more && !c.key(key)) return false;
    if (more && plan_of<R>().distinct) {
      const std::size_t excluded = skipped_key_.empty() ? detail::FieldKeys::npos : keys_.find(skipped_key_, 0);
      InOrderPuller in_order{c, seen_, excluded, key};
      describe(in_order, r_);
      if (!in_order.ok) return false;
      more = in_order.more;
      key = in_order.key;
      if (in_order.last != detail::FieldKeys::npos) hint_ = in_order.last + 1;
    }
    while (more) {
      if (!member(c, key) || !c.next_member(more)) return false;
      if (more && !c.key(key)) return false;
    }
    return complete();
  }

 private:
  // At the value of the member `key`.
  bool member(Cursor& c, std::string_view key) {
    if (!tag_key_.empty() && key == tag_key_) return false;
    if (!skipped_key_.empty() && key == skipped_key_) return c.skip();
    const std::size_t i = keys_.find(key, hint_);
    if (i == detail::FieldKeys::npos) return c.skip();
    hint_ = i + 1;
    if (seen_.test(i)) return false;
    seen_.set(i);
    MemberPuller puller{i, c};
    describe(puller, r_);
    return puller.ok;
  }
  bool complete() {
    Decoder d;
    detail::MissingChecker checker{seen_, d};
    describe(checker, r_);
    return d.ok();
  }

  R& r_;
  const detail::FieldKeys& keys_;
  detail::SeenFields seen_;
  std::string_view tag_key_;
  std::string_view skipped_key_;
  std::size_t hint_ = 0;
};

template <class R>
bool pull_record(Cursor& c, R& r) {
  bool more = false;
  return c.open_object(more) && Fields<R>(r).read(c, more);
}

/// The value at the cursor into `out`, as json::read takes it from a tree;
/// false where that would refuse it or this reader does not handle it.
template <class T>
bool pull(Cursor& c, T& out) {
  if constexpr (detail::CustomRead<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.literal("true")) {
      out = true;
      return true;
    }
    if (c.literal("false")) {
      out = false;
      return true;
    }
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    return c.integer(out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return c.next_is('"') && c.string(out);
  } else if constexpr (std::is_same_v<T, Value> || detail::FixedArray<T>::value || detail::Pair<T>::value) {
    return false;
  } else if constexpr (detail::HasWords<T>) {
    std::string_view word;
    if (!c.next_is('"') || !c.text(word)) return false;
    std::span<const std::string_view> words = json_words(T{});
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        out = static_cast<T>(i);
        return true;
      }
    }
    return false;
  } else if constexpr (requires {
                         typename T::value_type;
                         out.push_back(std::declval<typename T::value_type>());
                       }) {
    out.clear();
    return c.items([&] {
      // Room for a few at once: most are short.
      if constexpr (requires { out.reserve(4); })
        if (out.capacity() == 0) out.reserve(4);
      out.emplace_back();
      return pull(c, out.back());
    });
  } else if constexpr (requires {
                         typename T::mapped_type;
                         out.insert_or_assign(std::string(), std::declval<typename T::mapped_type>());
                       }) {
    return false;
  } else if constexpr (detail::Described<T>) {
    return pull_record(c, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

}  // namespace direct

/// An internally tagged message as record R: the text an object whose first
/// member is `tag_key` with the string `tag_word`, its other members R's
/// fields. When `skipped_key` is not empty, the top-level members of that
/// key read as absent (checked as JSON, as the tree path checks them).
/// None where the tree path (parse(), then the tag and read_fields()) might
/// read anything else, or refuse.
template <class R>
std::optional<R> read_direct_tagged(std::string_view text, std::string_view tag_key, std::string_view tag_word,
                                    std::string_view skipped_key = {}) {
  static_assert(detail::Described<R>, "a tagged message is a described record");
  // A field of the tag's own key would read the tag too.
  if (tag_key.empty() || tag_key == skipped_key || detail::field_keys<R>().find(tag_key, 0) != detail::FieldKeys::npos)
    return std::nullopt;
  direct::Cursor c(text);
  c.blank();
  bool more = false;
  std::string_view key, word;
  if (!c.open_object(more) || !more || !c.key(key) || key != tag_key) return std::nullopt;
  if (!c.next_is('"') || !c.text(word) || word != tag_word || !c.next_member(more)) return std::nullopt;
  R out{};
  if (!direct::Fields<R>(out, tag_key, skipped_key).read(c, more)) return std::nullopt;
  c.blank();
  if (!c.at_end()) return std::nullopt;
  return out;
}

}  // namespace plaxon::json
