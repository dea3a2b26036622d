// Small builders for views in tests, a fake session registry, and a
// scratch directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "arrangement/requests.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::arrangement::testing {

// Returns a LayoutNode and not a Pane, so the result can serve as a group's root or as a child in
// split().
inline protocol::LayoutNode pane(std::string id, std::string session) {
  return protocol::Pane{std::move(id), std::nullopt, protocol::PaneKind::terminal, std::move(session)};
}

inline protocol::LayoutNode split(protocol::LayoutNode before, protocol::LayoutNode after, double ratio = 0.5,
                                  std::optional<std::string> id = std::nullopt,
                                  protocol::SplitDirection dir = protocol::SplitDirection::right) {
  protocol::Split s;
  s.id = std::move(id);
  s.direction = dir;
  s.ratio = ratio;
  s.before = std::move(before);
  s.after = std::move(after);
  return s;
}

// Nothing checks that focused and zoomed name panes in root; the caller has to pass matching ids.
inline protocol::Group group(std::string id, protocol::LayoutNode root, std::string focused,
                             std::optional<std::string> zoomed = std::nullopt) {
  protocol::Group g;
  g.id = std::move(id);
  g.root = std::move(root);
  g.focused = std::move(focused);
  g.zoomed = std::move(zoomed);
  return g;
}

inline protocol::Project project(std::string id, std::string path, std::vector<protocol::Group> groups = {}) {
  protocol::Project p;
  p.id = std::move(id);
  // The label must be taken before path is moved from on the next line. /srv/app gives "app", and
  // "/" gives an empty label.
  p.label = std::filesystem::path(path).filename().string();
  p.path = std::move(path);
  p.groups = std::move(groups);
  return p;
}

/// A chain of splits `depth` deep whose deepest-right leaf is "pane:last".
inline protocol::LayoutNode chain(std::size_t depth) {
  protocol::LayoutNode node = pane("pane:last", "s-last");
  // Each pass puts one new pane in front and pushes the older tree a level down: chain(1) is the
  // bare pane, chain(3) has two splits.
  for (std::size_t i = 1; i < depth; ++i)
    node = split(pane("pane:c" + std::to_string(i), "s-c" + std::to_string(i)), std::move(node));
  return node;
}

class FakeSessions : public SessionControl {
 public:
  // std::less<> lets contains() look up a string_view without building a string.
  std::set<std::string, std::less<>> live;
  std::set<std::string, std::less<>> handing_off;
  std::vector<std::string> ended;

  bool is_live(std::string_view id) const override { return live.contains(id); }
  EndAsk end(std::string_view id) override {
    // This comes first, so a session in both sets answers busy and is not recorded in ended.
    if (handing_off.contains(id)) return EndAsk::busy;
    if (!live.contains(id)) return EndAsk::gone;
    // The id stays in live, so asking again records it a second time.
    ended.emplace_back(id);
    return EndAsk::asked;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plaxon-view-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, hence the writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A directory whose permissions a test took away could not be emptied, so they are restored
    // first. The error code keeps the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace plaxon::arrangement::testing
