// The parser drives nlohmann's SAX interface and builds our own tree, so
// that repeated keys and the lexical kind of each number survive.
#include "json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/scanner.hpp"
#include "json/writer.hpp"

namespace plaxon::json {

const Value* Value::find(std::string_view key) const {
  const Object* members = object();
  if (!members) return nullptr;
  for (const auto& [k, v] : *members)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// Room that a parse works in, kept by the thread between parses so that a
// short message allocates none of it; what a large one grew is let go.
struct Scratch {
  std::vector<Value*> stack;
  std::vector<std::string> pending_keys;
  std::vector<Array> items;     // the elements of the open array at each depth
  std::vector<Object> members;  // the members of the open object at each depth
};
thread_local Scratch t_scratch;

void recycle(Scratch&& s) {
  constexpr std::size_t kKeptDepths = 8;
  constexpr std::size_t kKeptElements = 256;
  auto trim = [](auto& v) {
    if (v.capacity() > kKeptElements)
      std::decay_t<decltype(v)>().swap(v);
    else
      v.clear();
  };
  trim(s.stack);
  trim(s.pending_keys);
  if (s.items.size() > kKeptDepths) {
    s.items.resize(kKeptDepths);
    s.members.resize(kKeptDepths);
  }
  for (auto& items : s.items) trim(items);
  for (auto& members : s.members) trim(members);
  t_scratch = std::move(s);
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseOptions& options)
      : max_depth_(options.max_depth),
        packed_key_(options.packed_key),
        kept_keys_(options.kept_keys),
        max_bytes_(options.max_bytes) {}

  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  ~TreeBuilder() { recycle(std::move(s_)); }

  bool null() {
    return scalar([] { return Value{}; });
  }
  bool boolean(bool b) {
    return scalar([b] { return Value{b}; });
  }
  bool number_integer(std::int64_t n) {
    return scalar([n] { return Value{n}; });
  }
  bool number_unsigned(std::uint64_t n) {
    if (n <= 0xff && !s_.stack.empty() && skip_depth_ == 0 && !dropping_) {
      if (auto* packed = std::get_if<PackedBytes>(&s_.stack.back()->data)) {
        const std::size_t before = packed->bytes.capacity();
        packed->bytes.push_back(static_cast<std::uint8_t>(n));
        return charge_growth(before, packed->bytes.capacity(), 1);
      }
    }
    return scalar([n] { return Value{n}; });
  }
  bool number_float(double d, const std::string&) {
    return scalar([d] { return Value{d}; });
  }
  // Strings and keys keep no more room than they need (nlohmann's buffer
  // has room to grow), so that what they are charged is their length.
  bool string(std::string& s) {
    return scalar([&s] {
      s.shrink_to_fit();
      return Value{std::move(s)};
    });
  }
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    return open([] { return Value{Object{}}; });
  }
  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    if (kept_keys_ && s_.stack.size() == 1 && s_.stack.back()->is_object()) {
      const auto& kept = *kept_keys_;
      if (std::find(kept.begin(), kept.end(), std::string_view(k)) == kept.end()) {
        skip_next_ = true;
        return true;
      }
    }
    k.shrink_to_fit();
    s_.pending_keys.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    return open([this] {
      const bool packing = !packed_key_.empty() && s_.stack.size() == 1 && s_.stack.back()->is_object() &&
                           s_.pending_keys.back() == packed_key_;
      return packing ? Value{PackedBytes{}} : Value{Array{}};
    });
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
    if (error_.empty()) error_ = syntax_message(position, last_token, ex);
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static std::string syntax_message(std::size_t position, const std::string& last_token,
                                    const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    if (last_token.empty() || what.find("unexpected end of input") != std::string::npos)
      return "EOF while parsing a value";
    if (what.find("expected end of input") != std::string::npos)
      return fmt::format("trailing characters at offset {}", position);
    // nlohmann's texts start with "[json.exception.parse_error.101] parse
    // error at line 1, column 2: "; keep only the explanation after that.
    auto colon = what.find(": ");
    std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    return fmt::format("invalid JSON at offset {}: {}", position, detail);
  }

  // A value that is skipped, or the element that ends a packed array's
  // packing, is not built; true when `event` has been taken that way.
  enum class Skip { No, Scalar, Container };
  Skip skipping(bool container) {
    if (skip_depth_ > 0) return container ? Skip::Container : Skip::Scalar;
    if (skip_next_) {
      skip_next_ = false;
      return container ? Skip::Container : Skip::Scalar;
    }
    if (dropping_) return container ? Skip::Container : Skip::Scalar;
    return Skip::No;
  }
  // An element that is not a byte, in a packed array.
  bool refuses_in_packed() const {
    return !dropping_ && skip_depth_ == 0 && !skip_next_ && !s_.stack.empty() &&
           std::holds_alternative<PackedBytes>(s_.stack.back()->data);
  }

  template <class Make>
  bool scalar(Make make) {
    if (refuses_in_packed()) {
      std::get<PackedBytes>(s_.stack.back()->data).refused = std::make_shared<const Value>(make());
      dropping_ = true;
      return true;
    }
    if (skipping(false) != Skip::No) return true;
    return put(make());
  }
  template <class Make>
  bool open(Make make) {
    if (s_.stack.size() + skip_depth_ >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (refuses_in_packed()) {
      // An empty container of the same kind stands for the element.
      Value shown = make();
      if (std::holds_alternative<PackedBytes>(shown.data)) shown = Value{Array{}};
      std::get<PackedBytes>(s_.stack.back()->data).refused = std::make_shared<const Value>(std::move(shown));
      dropping_ = true;
      skip_depth_ = 1;
      return true;
    }
    if (skipping(true) != Skip::No) {
      ++skip_depth_;
      return true;
    }
    Value* slot = place(make());
    if (!slot) return false;
    s_.stack.push_back(slot);
    if (s_.items.size() < s_.stack.size()) {
      s_.items.resize(s_.stack.size());
      s_.members.resize(s_.stack.size());
    }
    return true;
  }
  // The open container's elements wait in its depth's scratch vector
  // (whose room later siblings reuse) and move into one block of their
  // exact size at the end.
  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    dropping_ = false;
    Value* top = s_.stack.back();
    const std::size_t depth = s_.stack.size() - 1;
    if (auto* arr = std::get_if<Array>(&top->data)) {
      Array& items = s_.items[depth];
      arr->assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      items.clear();
    } else if (auto* obj = std::get_if<Object>(&top->data)) {
      Object& members = s_.members[depth];
      obj->assign(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
      members.clear();
    }
    s_.stack.pop_back();
    return true;
  }
  bool put(Value v) { return place(std::move(v)) != nullptr; }
  Value* place(Value v) {
    if (const auto* s = v.string(); s && s->capacity() > kInlineString) {
      if (!charge(s->capacity() + 1 + kBlockOverhead)) return nullptr;
    }
    if (s_.stack.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = s_.stack.back();
    const std::size_t depth = s_.stack.size() - 1;
    if (std::holds_alternative<Array>(top->data)) {
      Array& items = s_.items[depth];
      if (!charge(sizeof(Value) + (items.empty() ? kBlockOverhead : 0))) return nullptr;
      items.push_back(std::move(v));
      return &items.back();
    }
    Object& members = s_.members[depth];
    if (!charge(sizeof(Member) + (members.empty() ? kBlockOverhead : 0))) return nullptr;
    members.emplace_back(std::move(s_.pending_keys.back()), std::move(v));
    s_.pending_keys.pop_back();
    if (const std::size_t key = members.back().first.capacity(); key > kInlineString) {
      if (!charge(key + 1 + kBlockOverhead)) return nullptr;
    }
    return &members.back().second;
  }

  // What the values take in memory, kept under max_bytes_.
  static constexpr std::size_t kInlineString = 15;
  static constexpr std::size_t kBlockOverhead = 16;
  bool charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= max_bytes_) return true;
    if (error_.empty()) error_ = fmt::format("{}: the values take more than {} bytes", kTooLargeMessage, max_bytes_);
    return false;
  }
  bool charge_growth(std::size_t before, std::size_t after, std::size_t element) {
    if (after == before) return true;
    return charge((after - before) * element + kBlockOverhead);
  }

  std::size_t max_depth_;
  std::string_view packed_key_;
  std::optional<std::span<const std::string_view>> kept_keys_;
  std::size_t max_bytes_ = std::numeric_limits<std::size_t>::max();
  std::size_t used_ = 0;
  std::size_t skip_depth_ = 0;  // open containers of a value being skipped
  bool skip_next_ = false;      // the next value is a member that is not kept
  bool dropping_ = false;       // the packed array's elements after a refused one
  Value root_;
  Scratch s_ = std::exchange(t_scratch, Scratch{});
  std::string error_;
};

Result<Value> run_nlohmann(std::string_view text, TreeBuilder& builder) {
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace

// The scanner decides; a text it refuses, nlohmann's parser reads anew into
// a fresh builder to word the refusal.
Result<Value> parse(std::string_view text, const ParseOptions& options) {
  std::size_t refused_at = 0;
  {
    TreeBuilder builder(options);
    detail::Scanner scanner(text, builder);
    switch (scanner.run()) {
      case detail::Scan::Done:
        return builder.take();
      case detail::Scan::Stopped:
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
      case detail::Scan::Refused:
        refused_at = scanner.offset();
        break;
    }
  }
  TreeBuilder builder(options);
  auto worded = run_nlohmann(text, builder);
  if (!worded) return worded;
  // nlohmann's parser ends the text at a NUL byte; the scanner does not.
  return fail("trailing characters at offset {}", refused_at + 1);
}

namespace detail {

double past_range(const char* begin, const char* end) { return std::strtod(std::string(begin, end).c_str(), nullptr); }

Result<Value> parse_with_nlohmann(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(options);
  return run_nlohmann(text, builder);
}

}  // namespace detail

bool is_too_large(const Error& error) { return error.root().starts_with(kTooLargeMessage); }

std::string describe_unexpected(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "null";
        else if constexpr (std::is_same_v<T, bool>)
          return fmt::format("boolean `{}`", v);
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
          return fmt::format("integer `{}`", v);
        else if constexpr (std::is_same_v<T, double>)
          return fmt::format("floating point `{}`", std::isfinite(v) ? format_double(v) : v < 0 ? "-inf" : "inf");
        else if constexpr (std::is_same_v<T, std::string>)
          return fmt::format("string {}", quote(v));
        else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, PackedBytes>)
          return "sequence";
        else
          return "map";
      },
      value.data);
}

}  // namespace plaxon::json
