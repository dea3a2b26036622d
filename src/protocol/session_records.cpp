/*
 * Supplies the JSON words for EndReason and converts Reporter to and from its tagged object by
 * hand. Both word tables are indexed by enumerator value, so their order must follow the enums in
 * the header. A failed read reports through the decoder and leaves the output unchanged.
 */
#include "protocol/session_records.hpp"

namespace plaxon::protocol {

namespace {
constexpr std::string_view kEndReasonWords[] = {"exited", "killed", "daemon_stopped", "daemon_lost"};
constexpr std::string_view kReporterWords[] = {"this_mac", "device"};
}  // namespace

std::span<const std::string_view> json_words(EndReason) { return kEndReasonWords; }

// Reporter is an internally tagged union of two unit variants: {"kind": word}.
void read_json(const json::Value& v, Reporter& out, json::Decoder& d) {
  const json::Object* members = v.object();
  if (!members) {
    d.fail(json::invalid_type(v, "internally tagged enum Reporter"));
    return;
  }
  const json::Value* kind = nullptr;
  // Goes on past the first match so that a second "kind" is caught; other keys are ignored.
  for (const auto& [key, value] : *members) {
    if (key != "kind") continue;
    if (kind) {
      d.fail("duplicate field `kind`");
      return;
    }
    kind = &value;
  }
  if (!kind) {
    d.fail("missing field `kind`");
    return;
  }
  const std::string* word = kind->string();
  if (!word) {
    d.fail(json::invalid_type(*kind, "variant identifier"));
    return;
  }
  for (std::size_t i = 0; i < std::size(kReporterWords); ++i) {
    if (kReporterWords[i] == *word) {
      out = static_cast<Reporter>(i);
      return;
    }
  }
  d.fail(json::unknown_variant(*word, kReporterWords));
}

void write_json(json::Writer& w, const Reporter& value) {
  w.begin_object();
  w.key("kind");
  w.string(kReporterWords[static_cast<std::size_t>(value)]);
  w.end_object();
}

}  // namespace plaxon::protocol
