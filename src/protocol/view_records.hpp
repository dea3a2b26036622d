// View records: the daemon's arrangement of sessions into projects, groups
// and layout trees (View, Project, Group, LayoutNode = Split | Pane), and
// the records that arrangement requests carry (MoveTarget, ImportProject,
// ImportGroup). One form serves the wire (compact), "view.json" (the same
// keys indented by two spaces) and the handoff header.
//
// A LayoutNode is written {"split": {...}} or {"pane": {...}}; a Split holds
// its children through Indirect so that nodes stay plain copyable values.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"

namespace plaxon::protocol {

/// A heap-held value with value semantics: copies are deep, comparison
/// compares the held values. Only a moved-from Indirect is empty; it may be
/// assigned, copied (giving an empty one) and destroyed.
template <class T>
class Indirect {
 public:
  Indirect() : p_(std::make_unique<T>()) {}
  Indirect(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Indirect(const Indirect& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  ~Indirect() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Indirect& a, const Indirect& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

/// The axis of a split: "right" (code 0) or "down" (code 1).
enum class SplitDirection : std::uint8_t { right = 0, down = 1 };
std::span<const std::string_view> json_words(SplitDirection);

/// What a pane shows; "terminal" is the only kind.
enum class PaneKind : std::uint8_t { terminal = 0 };
std::span<const std::string_view> json_words(PaneKind);

/// A leaf of a layout tree, showing one session.
struct Pane {
  static constexpr std::string_view json_name = "Pane";
  std::string id;
  std::optional<std::string> label;
  PaneKind kind = PaneKind::terminal;
  std::string session;
  bool operator==(const Pane&) const = default;
};
template <class F>
void describe(F& f, Pane& r) {
  f.req("id", r.id);
  f.opt("label", r.label);
  f.req("kind", r.kind);
  f.req("session", r.session);
}

struct Split;
/// One node of a layout tree: a leaf Pane or an inner Split (a default
/// node is a Pane, so that default construction ends).
using LayoutNode = std::variant<Pane, Split>;

/// An inner node with two children; `before` comes first.
struct Split {
  static constexpr std::string_view json_name = "Split";
  std::optional<std::string> id;
  SplitDirection direction = SplitDirection::right;
  double ratio = 0.5;
  bool pinned = false;
  Indirect<LayoutNode> before;
  Indirect<LayoutNode> after;
  bool operator==(const Split&) const = default;
};
template <class F>
void describe(F& f, Split& r) {
  f.opt("id", r.id);
  f.req("direction", r.direction);
  f.req("ratio", r.ratio);
  f.def_omit("pinned", r.pinned);
  f.req("before", *r.before);
  f.req("after", *r.after);
}

void read_json(const json::Value& v, LayoutNode& out, json::Decoder& d);
void write_layout_node(json::Writer& w, const LayoutNode& node);
// A template, so that a Split or Pane alone never converts to a node here.
template <std::same_as<LayoutNode> T>
void write_json(json::Writer& w, const T& node) {
  write_layout_node(w, node);
}

/// One tab-like set of panes.
struct Group {
  static constexpr std::string_view json_name = "Group";
  std::string id;
  std::optional<std::string> label;
  LayoutNode root;
  std::string focused;
  std::optional<std::string> zoomed;
  bool operator==(const Group&) const = default;
};
template <class F>
void describe(F& f, Group& r) {
  f.req("id", r.id);
  f.opt("label", r.label);
  f.req("root", r.root);
  f.req("focused", r.focused);
  f.opt("zoomed", r.zoomed);
}

/// One workspace project.
struct Project {
  static constexpr std::string_view json_name = "Project";
  std::string id;
  std::string path;
  std::string label;
  bool pinned = false;
  std::vector<Group> groups;
  bool operator==(const Project&) const = default;
};
template <class F>
void describe(F& f, Project& r) {
  f.req("id", r.id);
  f.req("path", r.path);
  f.req("label", r.label);
  f.def_omit("pinned", r.pinned);
  f.def("groups", r.groups);
}

/// The whole arrangement.
struct View {
  static constexpr std::string_view json_name = "View";
  std::uint64_t revision = 0;
  std::vector<Project> projects;
  std::vector<Group> loose;
  bool seeded = false;
  std::optional<std::string> seed;
  bool operator==(const View&) const = default;
};
template <class F>
void describe(F& f, View& r) {
  f.req("revision", r.revision);
  f.def("projects", r.projects);
  f.def("loose", r.loose);
  f.def_omit("seeded", r.seeded);
  f.opt("seed", r.seed);
}

/// "pane_move": beside the pane `anchor`, in a split of `direction`.
struct MoveBeside {
  static constexpr std::string_view tag = "beside";
  std::string anchor;
  SplitDirection direction = SplitDirection::right;
  bool before = false;
  bool operator==(const MoveBeside&) const = default;
};
template <class F>
void describe(F& f, MoveBeside& r) {
  f.req("anchor", r.anchor);
  f.req("direction", r.direction);
  f.def_omit("before", r.before);
}

/// "pane_move": into a new group of its own.
struct MoveToNewGroup {
  static constexpr std::string_view tag = "new_group";
  bool operator==(const MoveToNewGroup&) const = default;
};

/// Where a moved pane goes. Its keys ("to" first) stand directly in the
/// "pane_move" request: describe it there with `f.flatten(target)`.
using MoveTarget = std::variant<MoveBeside, MoveToNewGroup>;
void read_json_members(const json::Object& members, MoveTarget& out, json::Decoder& d);
void write_json_members(json::Writer& w, const MoveTarget& target);

/// A group brought in by "view_import".
struct ImportGroup {
  static constexpr std::string_view json_name = "ImportGroup";
  std::optional<std::string> label;
  std::vector<std::string> sessions;
  bool operator==(const ImportGroup&) const = default;
};
template <class F>
void describe(F& f, ImportGroup& r) {
  f.opt("label", r.label);
  f.def("sessions", r.sessions);
}

/// A project brought in by "view_import".
struct ImportProject {
  static constexpr std::string_view json_name = "ImportProject";
  std::string path;
  std::optional<std::string> label;
  bool pinned = false;
  std::vector<ImportGroup> groups;
  bool operator==(const ImportProject&) const = default;
};
template <class F>
void describe(F& f, ImportProject& r) {
  f.req("path", r.path);
  f.opt("label", r.label);
  f.def_omit("pinned", r.pinned);
  f.def("groups", r.groups);
}

/// The view as "view.json" holds it: the same keys, indented by two spaces.
std::string view_file_text(const View& view);
/// Reads a view from JSON text (nesting limited to json::kMaxDepth).
Result<View> deserialize_view(std::string_view text);
/// Reads a view from an already parsed value.
Result<View> deserialize_view(const json::Value& value);

}  // namespace plaxon::protocol
