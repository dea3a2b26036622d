// The strict JSON reader and the control and event message decoders. A value
// that parses writes back to text that parses to the same text; the packing
// and skipping readers accept what the plain reader accepts; a message that
// decodes encodes to text that decodes to the same message.
#include <cstdint>
#include <string>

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

void values(std::string_view text) {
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
