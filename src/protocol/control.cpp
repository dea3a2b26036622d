#include "protocol/control.hpp"

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "json/direct.hpp"
#include "protocol/control_codec.hpp"

namespace plaxon::protocol {

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> op_words(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Control::Message>::tag...};
}
constexpr auto kOpWords = op_words(std::make_index_sequence<kControlOps + 1>{});

const control_codec::Entry& entry(std::size_t index) {
  return is_request_op(index) ? control_codec::request_entries()[index] : control_codec::reply_entries()[index];
}

// The value of the single "op" key of a message object.
Result<const std::string*> find_op(const json::Object& members) {
  const json::Value* op = nullptr;
  for (const auto& [key, value] : members) {
    if (key != "op") continue;
    if (op) return fail("duplicate field `op`");
    op = &value;
  }
  if (!op) return fail("missing field `op`");
  const std::string* word = op->string();
  if (!word) return fail(json::invalid_type(*op, "variant identifier"));
  return word;
}

}  // namespace

std::size_t match_control_op(std::string_view op) {
  for (std::size_t i = 0; i < kControlOps; ++i)
    if (kOpWords[i] == op) return i;
  return kControlOps;
}

std::string_view op_word(const Control& message) { return kOpWords[message.msg.index()]; }

std::optional<std::uint64_t> request_seq(const Control& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint64_t> {
        if constexpr (requires { m.seq; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(m.seq)>, control::Seq>) return m.seq;
        }
        return std::nullopt;
      },
      message.msg);
}

Control make_error_reply(std::optional<std::uint64_t> re, ErrorCode code, std::string message, bool retryable) {
  return control::Error{re, code, std::move(message), retryable};
}

void serialize_control(json::Writer& w, const Control& message) {
  std::size_t index = message.msg.index();
  w.begin_object();
  w.key("op");
  w.string(kOpWords[index]);
  if (index < kControlOps) entry(index).write(w, message);
  w.end_object();
}

std::string control_to_json(const Control& message) {
  json::Writer w;
  // A listing runs to tens of kilobytes: room made once, not as it grows.
  if (const auto* listing = message.get_if<control::Sessions>())
    w.reserve(256 + 512 * listing->sessions.size() + 320 * listing->tombstones.size());
  serialize_control(w, message);
  return w.take();
}

// The byte array of "send" is read into bytes as it is parsed, not into a
// tree of values (a 16 MiB request would otherwise cost many times its size).
constexpr std::string_view kPackedKey = "data";

namespace {

Result<Control> decode_control_value(const json::Value& value) {
  const json::Object* members = value.object();
  if (!members) return fail(json::invalid_type(value, "internally tagged enum Control"));
  PLAXON_TRY_ASSIGN(const std::string* op, find_op(*members));
  Control message;
  std::size_t index = match_control_op(*op);
  if (index == kControlOps) {
    message.msg.emplace<control::Unknown>();
    return message;
  }
  json::Decoder d;
  entry(index).read(*members, message, d);
  if (!d.ok()) return fail(d.error());
  return message;
}

}  // namespace

namespace {

// The keys worth building for the op the payload names: those its message
// reads, and "op". None (keep every member) when the op cannot be told
// without parsing, or its message reads keys not listed.
std::optional<std::vector<std::string_view>> read_keys(std::string_view payload) {
  const auto op = json::top_level_string(payload, "op");
  if (!op) return std::nullopt;
  std::vector<std::string_view> keys{"op"};
  const std::size_t index = match_control_op(*op);
  if (index < kControlOps && !entry(index).keys(keys)) return std::nullopt;
  return keys;
}

}  // namespace

Result<Control> decode_control_json(std::string_view payload, const DecodeLimits& limits) {
  // The direct reader knows no bound on what it builds: only for a reader
  // that sets none.
  if (limits.max_value_bytes == std::numeric_limits<std::size_t>::max())
    if (auto sessions = json::read_direct_tagged<control::Sessions>(payload, "op", control::Sessions::tag))
      return Control(std::move(*sessions));
  json::ParseOptions options;
  options.packed_key = kPackedKey;
  options.max_bytes = limits.max_value_bytes;
  const auto keys = read_keys(payload);
  if (keys) options.kept_keys = std::span<const std::string_view>(*keys);
  PLAXON_TRY_ASSIGN(json::Value value, json::parse_with(payload, options));
  return decode_control_value(value);
}

Result<Control> decode_control_json_without_tombstones(std::string_view payload) {
  // A listing as the daemon writes it is read straight into its records;
  // anything else goes the tree's way, which words every refusal.
  if (auto sessions = json::read_direct_tagged<control::Sessions>(payload, "op", control::Sessions::tag, "tombstones"))
    return Control(std::move(*sessions));
  PLAXON_TRY_ASSIGN(json::Value value, json::parse_without(payload, "tombstones"));
  return decode_control_value(value);
}

Result<Tagged> peek_control_op(std::string_view payload, const DecodeLimits& limits) {
  static constexpr std::string_view kTaggedKeys[] = {"op", "seq"};
  json::ParseOptions options;
  options.kept_keys = std::span<const std::string_view>(kTaggedKeys);
  options.max_bytes = limits.max_value_bytes;
  auto parsed = json::parse_with(payload, options);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const json::Value& value = *parsed;
  Tagged tagged;
  json::Decoder d;
  auto read_seq = [&](const json::Value& v) {
    if (v.is_null()) return;
    tagged.seq.emplace();
    json::read(v, *tagged.seq, d);
  };
  if (const json::Object* members = value.object()) {
    bool have_op = false;
    bool have_seq = false;
    for (const auto& [key, v] : *members) {
      if (key == "op") {
        if (have_op) return fail("duplicate field `op`");
        have_op = true;
        json::read(v, tagged.op, d);
      } else if (key == "seq") {
        if (have_seq) return fail("duplicate field `seq`");
        have_seq = true;
        read_seq(v);
      }
      if (!d.ok()) return fail(d.error());
    }
    if (!have_op) return fail("missing field `op`");
    return tagged;
  }
  if (const json::Array* items = value.array()) {
    if (items->empty() || items->size() > 2)
      return fail("invalid length {}, expected struct Tagged with 2 elements", items->size());
    json::read((*items)[0], tagged.op, d);
    if (d.ok() && items->size() == 2) read_seq((*items)[1]);
    if (!d.ok()) return fail(d.error());
    return tagged;
  }
  return fail(json::invalid_type(value, "struct Tagged"));
}

}  // namespace plaxon::protocol
