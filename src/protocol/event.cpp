/*
 * Turns events into JSON objects tagged by "ev" and back. An alternative's position in
 * Event::Message indexes both the tag words and the table of readers and writers, so the variant's
 * order settles all of them. Decoding parses within the byte limit, finds the tag, then lets the
 * matching reader fill the event.
 */
#include "protocol/event.hpp"

#include <utility>

namespace plaxon::protocol {

namespace {

constexpr std::string_view kInputActionWords[] = {"press", "release", "repeat", "motion"};

struct Entry {
  void (*read)(const json::Object& members, Event& out, json::Decoder& d);
  void (*write)(json::Writer& w, const Event& event);
};

template <std::size_t I>
void read_alternative(const json::Object& members, Event& out, json::Decoder& d) {
  json::detail::read_fields(members, out.msg.template emplace<I>(), d);
}

template <std::size_t I>
void write_alternative(json::Writer& w, const Event& event) {
  json::detail::write_fields(w, std::get<I>(event.msg));
}

template <std::size_t... I>
constexpr std::array<Entry, sizeof...(I)> make_table(std::index_sequence<I...>) {
  return {Entry{&read_alternative<I>, &write_alternative<I>}...};
}
constexpr auto kEntries = make_table(std::make_index_sequence<kEventTags>{});

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> tag_words(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Event::Message>::tag...};
}
// One word more than kEntries has rows: the last alternative has a tag but no reader or writer.
constexpr auto kTags = tag_words(std::make_index_sequence<kEventTags + 1>{});

}  // namespace

std::span<const std::string_view> json_words(InputAction) { return kInputActionWords; }

std::size_t match_event_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kEventTags; ++i)
    if (kTags[i] == tag) return i;
  return kEventTags;
}

std::string_view event_tag(const Event& event) { return kTags[event.msg.index()]; }

void serialize_event(json::Writer& w, const Event& event) {
  std::size_t index = event.msg.index();
  w.begin_object();
  w.key("ev");
  w.string(kTags[index]);
  // The index past the table has no writer, so such an event is written as its "ev" alone.
  if (index < kEventTags) kEntries[index].write(w, event);
  w.end_object();
}

std::string event_to_json(const Event& event) {
  json::Writer w;
  serialize_event(w, event);
  return w.take();
}

Result<Event> decode_event_json(std::string_view payload, const DecodeLimits& limits) {
  json::ParseOptions options;
  options.max_bytes = limits.max_value_bytes;
  PLAXON_TRY_ASSIGN(json::Value value, json::parse(payload, options));
  const json::Object* members = value.object();
  if (!members) return fail(json::invalid_type(value, "internally tagged enum Event"));
  const json::Value* tag = nullptr;
  // Runs through all members instead of stopping at the first match, so that a second "ev" is
  // found and refused.
  for (const auto& [key, v] : *members) {
    if (key != "ev") continue;
    if (tag) return fail("duplicate field `ev`");
    tag = &v;
  }
  if (!tag) return fail("missing field `ev`");
  const std::string* word = tag->string();
  if (!word) return fail(json::invalid_type(*tag, "variant identifier"));
  Event event;
  std::size_t index = match_event_tag(*word);
  // An unmatched tag is a success, not an error; the other members are dropped unread.
  if (index == kEventTags) {
    event.msg.emplace<event::Unknown>();
    return event;
  }
  json::Decoder d;
  kEntries[index].read(*members, event, d);
  // Field errors gather in the decoder while the event may be half filled, so check before
  // returning it.
  if (!d.ok()) return fail(d.error());
  return event;
}

}  // namespace plaxon::protocol
