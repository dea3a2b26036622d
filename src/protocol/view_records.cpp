/*
 * Converts layout nodes and move targets between JSON and their variants, and reads or writes
 * whole views. Layout nodes recurse: a Split is handed to the codec, which comes back here for its
 * two children. Errors travel in the decoder, or as a failed Result from deserialize_view.
 */
#include "protocol/view_records.hpp"

#include <fmt/core.h>

namespace plaxon::protocol {

namespace {
constexpr std::string_view kSplitDirectionWords[] = {"right", "down"};
constexpr std::string_view kPaneKindWords[] = {"terminal"};
constexpr std::string_view kLayoutNodeWords[] = {"split", "pane"};

std::string not_single_key(std::size_t count) {
  return fmt::format("invalid length {}, expected a map with the single key `split` or `pane`", count);
}
}  // namespace

std::span<const std::string_view> json_words(SplitDirection) { return kSplitDirectionWords; }
std::span<const std::string_view> json_words(PaneKind) { return kPaneKindWords; }

// The node's single key picks the record; a second key is refused after the
// record has been read, as a streaming reader would find it.
void read_json(const json::Value& v, LayoutNode& out, json::Decoder& d) {
  const json::Object* members = v.object();
  if (!members) {
    d.fail(json::invalid_type(v, "enum LayoutNode"));
    return;
  }
  if (members->empty()) {
    d.fail(not_single_key(0));
    return;
  }
  const auto& [key, inner] = members->front();
  if (key == "split") {
    Split split;
    json::read(inner, split, d);
    // Assigns only after a good read, so a broken split leaves the output as it was.
    if (d.ok()) out = std::move(split);
  } else if (key == "pane") {
    Pane pane;
    json::read(inner, pane, d);
    if (d.ok()) out = std::move(pane);
  } else {
    d.fail(json::unknown_variant(key, kLayoutNodeWords));
    return;
  }
  // An error inside the record takes precedence over the extra key. By now the output already
  // holds the new node, so the decoder's state decides whether it counts.
  if (d.ok() && members->size() > 1) d.fail(not_single_key(members->size()));
}

void write_layout_node(json::Writer& w, const LayoutNode& node) {
  w.begin_object();
  std::visit(
      [&](const auto& n) {
        // Whatever is not a Split is written as "pane", so a third alternative would need its own
        // key here.
        w.key(std::is_same_v<std::decay_t<decltype(n)>, Split> ? "split" : "pane");
        json::write(w, n);
      },
      node);
  w.end_object();
}

void read_json_members(const json::Object& members, MoveTarget& out, json::Decoder& d) {
  json::read_tagged_members(members, out, "to", d);
}

void write_json_members(json::Writer& w, const MoveTarget& target) { json::write_tagged_members(w, target, "to"); }

std::string view_file_text(const View& view) { return json::to_text(view, true); }

Result<View> deserialize_view(std::string_view text) {
  // The depth limit also bounds the recursion in read_json, since each nested Split adds levels to
  // the text.
  auto parsed = json::parse(text, json::kMaxDepth);
  if (!parsed) return fail(std::move(parsed.error()));
  return deserialize_view(*parsed);
}

Result<View> deserialize_view(const json::Value& value) { return json::from_value<View>(value); }

}  // namespace plaxon::protocol
