// The strict JSON reader and the control and event message decoders. The
// scanner reads as nlohmann's parser alone, but where that parser parts from
// JSON; a value that parses writes back to text that parses to the same
// text; packing and dropping members accept what the plain reader accepts;
// a message that decodes encodes to text that decodes to the same message;
// the op and seq of one that does not are what the rules read from the
// whole tree.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "../replay/fuzz_check.hpp"
#include "../replay/tagged_reference.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

std::string written(const json::Value& value) {
  json::Writer w;
  json::write_value(w, value);
  return w.take();
}

// A value with the kind of every number, for comparing two readers.
std::string dump(const json::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, json::Array>) {
          std::string out = "[";
          for (const auto& item : v) out += dump(item) + ",";
          return out + "]";
        } else if constexpr (std::is_same_v<T, json::Object>) {
          std::string out = "{";
          for (const auto& [k, item] : v) out += json::quote(k) + ":" + dump(item) + ",";
          return out + "}";
        } else if constexpr (std::is_same_v<T, json::PackedBytes>) {
          std::string out = "bytes(";
          for (auto b : v.bytes) out += std::to_string(b) + ",";
          return out + (v.refused ? dump(*v.refused) : "") + ")";
        } else if constexpr (std::is_same_v<T, double>) {
          return "f" + json::format_double(v);
        } else {
          return json::describe_unexpected(json::Value{v});
        }
      },
      value.data);
}

// The scanner against nlohmann's parser alone: the same values, the same
// refusals in the same words, except where nlohmann's parser parts from
// JSON: it refuses a number past a double's range, and ends the text at a
// NUL byte.
void same_as_nlohmann(std::string_view text, const json::ParseOptions& options) {
  const auto mine = json::parse(text, options);
  const auto theirs = json::detail::parse_with_nlohmann(text, options);
  const bool overflow = !theirs && theirs.error().to_string().find("number overflow") != std::string::npos;
  if (mine && theirs) {
    check(dump(*mine) == dump(*theirs), "the scanner reads as nlohmann's parser");
  } else if (!mine && theirs) {
    const std::size_t nul = text.find('\0');
    check(nul != std::string_view::npos && mine.error().to_string().starts_with("trailing characters at offset "),
          "the scanner refuses only what follows a NUL where nlohmann's parser accepts");
  } else if (mine) {
    check(overflow, "the scanner accepts only numbers past a double's range where nlohmann's parser refuses");
  } else {
    check(overflow || mine.error().to_string() == theirs.error().to_string(),
          "the scanner refuses in nlohmann's words");
  }
}

void scanner(std::string_view text) {
  same_as_nlohmann(text, {});
  static constexpr std::string_view kKept[] = {"op", "data"};
  json::ParseOptions options;
  options.packed_key = "data";
  options.kept_keys = std::span<const std::string_view>(kKept);
  options.max_depth = 8;
  options.max_bytes = 4096;
  same_as_nlohmann(text, options);
}

void values(std::string_view text) {
  scanner(text);
  auto value = json::parse(text);
  json::ParseOptions packing;
  packing.packed_key = "data";
  auto packed = json::parse(text, packing);
  check(value.has_value() == packed.has_value(), "packing accepts what parse accepts");
  if (!value) {
    check(packed.error().message() == value.error().message(), "packing refuses with parse's message");
    return;
  }
  static constexpr std::string_view kNone[] = {"op"};
  json::ParseOptions dropping;
  dropping.kept_keys = std::span<const std::string_view>(kNone);
  check(json::parse(text, dropping).has_value(), "dropping members accepts what parse accepts");
  const std::string once = written(*value);
  auto again = json::parse(once);
  check(again.has_value(), "written JSON parses");
  check(written(*again) == once, "written JSON is stable");
}

// Whether the text holds a number past a float's range: a float field reads
// it as infinite, which writes as null, so such a message does not round
// trip.
bool past_float_range(const json::Value& value) {
  if (const auto* d = std::get_if<double>(&value.data)) return !(std::fabs(*d) <= std::numeric_limits<float>::max());
  if (const auto* items = value.array())
    for (const auto& item : *items)
      if (past_float_range(item)) return true;
  if (const auto* members = value.object())
    for (const auto& [key, item] : *members)
      if (past_float_range(item)) return true;
  return false;
}
bool round_trips(std::string_view text) {
  auto value = json::parse(text);
  return value && !past_float_range(*value);
}

void controls(std::string_view text) {
  auto message = protocol::decode_control_json(text);
  if (!message) {
    // What the frame reader falls back on for a message that does not decode.
    const auto peeked = protocol::peek_control_op(text);
    const auto reference = fuzz::reference_tagged(text);
    check(peeked.has_value() == reference.has_value(), "peek_control_op accepts what the rules accept");
    if (peeked) check(*peeked == *reference, "peek_control_op reads the op and seq of the whole tree");
    return;
  }
  check(protocol::decode_control_json_without_tombstones(text).has_value(), "tombstone-skipping decode accepts");
  if (!round_trips(text)) return;
  const std::string once = protocol::control_to_json(*message);
  auto back = protocol::decode_control_json(once);
  check(back.has_value() && *back == *message, "control message round trip");
  check(protocol::control_to_json(*back) == once, "control message encoding is stable");
}

void events(std::string_view text) {
  auto event = protocol::decode_event_json(text);
  if (!event || !round_trips(text)) return;
  const std::string once = protocol::event_to_json(*event);
  auto back = protocol::decode_event_json(once);
  check(back.has_value() && *back == *event, "event round trip");
  check(protocol::event_to_json(*back) == once, "event encoding is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  values(text);
  controls(text);
  events(text);
  return 0;
}
