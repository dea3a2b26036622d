// The strict JSON reader and the control and event message decoders. A value
// that parses writes back to text that parses to the same text; the packing
// and skipping readers accept what the plain reader accepts; a message that
// decodes encodes to text that decodes to the same message.
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "../replay/fuzz_check.hpp"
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

std::string outcome(const Result<json::Value>& parsed) {
  return parsed ? dump(*parsed) : "error: " + parsed.error().to_string();
}

// The scanner against nlohmann's parser alone: the same values, the same
// refusals in the same words.
void scanner(std::string_view text) {
  json::ParseOptions options;
  check(outcome(json::parse_with(text, options)) == outcome(json::detail::parse_with_nlohmann(text, options)),
        "the scanner reads as nlohmann's parser");
  static constexpr std::string_view kKept[] = {"op", "data"};
  options.packed_key = "data";
  options.kept_keys = std::span<const std::string_view>(kKept);
  options.max_depth = 8;
  options.max_bytes = 4096;
  check(outcome(json::parse_with(text, options)) == outcome(json::detail::parse_with_nlohmann(text, options)),
        "the scanner reads as nlohmann's parser with options");
}

void values(std::string_view text) {
  scanner(text);
  auto value = json::parse(text);
  auto packed = json::parse_packing(text, "data");
  check(value.has_value() == packed.has_value(), "parse_packing accepts what parse accepts");
  if (!value) {
    check(packed.error().message() == value.error().message(), "parse_packing refuses with parse's message");
    return;
  }
  check(json::parse_without(text, "data").has_value(), "parse_without accepts what parse accepts");
  const std::string once = written(*value);
  auto again = json::parse(once);
  check(again.has_value(), "written JSON parses");
  check(written(*again) == once, "written JSON is stable");
}

void controls(std::string_view text) {
  auto message = protocol::decode_control_json(text);
  if (!message) {
    // What the frame reader falls back on for a message that does not decode.
    (void)protocol::peek_control_op(text);
    return;
  }
  check(protocol::decode_control_json_without_tombstones(text).has_value(), "tombstone-skipping decode accepts");
  const std::string once = protocol::control_to_json(*message);
  auto back = protocol::decode_control_json(once);
  check(back.has_value() && *back == *message, "control message round trip");
  check(protocol::control_to_json(*back) == once, "control message encoding is stable");
}

void events(std::string_view text) {
  auto event = protocol::decode_event_json(text);
  if (!event) return;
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
