/*
 * Turns protocol records into short text for people. Messages and events are first serialized to
 * JSON, then parsed and printed again in a struct-like form under their tag's name, so new fields
 * show up without a change here. Frames that carry bulk data are summed up by size or position
 * instead of being printed in full. Layout trees are flattened into lists of session ids.
 */
#include "client/render.hpp"

#include <cstdio>
#include "client/text.hpp"

#include <fmt/core.h>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"

namespace plaxon::client {
namespace {

// Walks the tree depth first, adding a session at each pane. Whatever is not a pane is taken as a
// split, and both of its children must be present because they are dereferenced unchecked.
void collect(const protocol::LayoutNode& node, std::vector<std::string>& out) {
  if (const auto* pane = std::get_if<protocol::Pane>(&node)) {
    out.push_back(pane->session);
    return;
  }
  const auto& split = std::get<protocol::Split>(node);
  collect(*split.before, out);
  collect(*split.after, out);
}

void render_value(const json::Value& v, std::string& out);

// `skip` applies to this level only: render_value passes an empty name for nested objects, so a
// tag-like key inside them is still shown.
void render_fields(const json::Object& members, std::string_view skip, std::string& out) {
  bool first = true;
  out += "{";
  for (const auto& [key, value] : members) {
    if (key == skip) continue;
    out += first ? " " : ", ";
    first = false;
    out += key;
    out += ": ";
    render_value(value, out);
  }
  // `first` is still true when nothing was printed, which gives "{}" instead of "{ }".
  out += first ? "}" : " }";
}

void render_value(const json::Value& v, std::string& out) {
  if (const auto* object = v.object()) return render_fields(*object, {}, out);
  if (const auto* array = v.array()) {
    out += "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out += ", ";
      render_value((*array)[i], out);
    }
    out += "]";
    return;
  }
  // Strings, numbers, booleans and null keep their JSON form, so strings come out quoted and
  // escaped.
  json::Writer w;
  json::write_value(w, v);
  out += w.text();
}

// The message's JSON, named by its tag and without the tag key.
std::string render_tagged(const std::string& json, std::string_view tag_key, std::string_view tag) {
  std::string out = upper_camel(tag);
  auto value = json::parse(json);
  // Text that does not parse to an object leaves just the name. Otherwise
  // {"op":"hello_ok","proto":1} becomes "HelloOk { proto: 1 }".
  if (!value || !value->object()) return out;
  out += " ";
  render_fields(*value->object(), tag_key, out);
  return out;
}

}  // namespace

std::vector<std::string> pane_sessions(const protocol::LayoutNode& node) {
  std::vector<std::string> out;
  collect(node, out);
  return out;
}

std::string group_lines(const std::vector<protocol::Group>& groups) {
  std::string out;
  for (const auto& group : groups) {
    std::string sessions;
    // The separator goes before every session but the first: sessions a and b of group g give "  g
    // a b".
    for (const auto& s : pane_sessions(group.root)) sessions += (sessions.empty() ? "" : " ") + shown_text(s);
    out += fmt::format("  {}  {}\n", shown_text(group.id), sessions);
  }
  return out;
}

std::string upper_camel(std::string_view tag) {
  std::string out;
  bool upper = true;
  for (char c : tag) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are shifted; a digit after an underscore stays as it is and still uses up the
    // pending capital.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string render_control(const protocol::Control& message) {
  return render_tagged(protocol::control_to_json(message), "op", protocol::op_word(message));
}

std::string render_event(const protocol::Event& event) {
  return render_tagged(protocol::event_to_json(event), "ev", protocol::event_tag(event));
}

std::string render_frame(const std::optional<protocol::Frame>& frame) {
  if (!frame) return "end of stream";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branch is chosen at compile time by the alternative's type. The last one takes
        // whatever is left, so a new frame type needs its own branch: without `data` and `offset`
        // it would not compile, and with them it would be labelled UploadChunk.
        if constexpr (std::is_same_v<T, protocol::Boxed<protocol::Control>>)
          return render_control(*v);
        else if constexpr (std::is_same_v<T, protocol::Boxed<protocol::Event>>)
          return render_event(*v);
        else if constexpr (std::is_same_v<T, protocol::UnknownOp>)
          return fmt::format("UnknownOp {{ op: {}, seq: {} }}", json::quote(v.tagged.op),
                             v.tagged.seq ? fmt::format("{}", *v.tagged.seq) : "null");
        else if constexpr (std::is_same_v<T, protocol::Data>)
          return fmt::format("Data({} bytes)", v.bytes.size());
        else if constexpr (std::is_same_v<T, protocol::Viewport>)
          return fmt::format("Viewport {{ rows: {}, cols: {}, claim: {} }}", v.rows, v.cols, v.claim);
        else if constexpr (std::is_same_v<T, protocol::Snapshot>)
          return fmt::format("Snapshot({}x{})", v.cols, v.rows);
        else if constexpr (std::is_same_v<T, protocol::History>)
          return fmt::format("History({} rows)", v.rows);
        else if constexpr (std::is_same_v<T, protocol::GridDiff>)
          return fmt::format("GridDiff({} rows changed)", v.dirty_rows.size());
        else if constexpr (std::is_same_v<T, protocol::FileChunk>)
          return fmt::format("FileChunk({} bytes at {})", v.data.size(), v.offset);
        else
          return fmt::format("UploadChunk({} bytes at {})", v.data.size(), v.offset);
      },
      frame->value);
}

}  // namespace plaxon::client
