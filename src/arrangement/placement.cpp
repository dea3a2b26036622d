/*
 * Decides where a session's pane goes in the view and edits the view to match. A creation passes
 * through twice: `prepare_create` settles directory and place before the spawn without changing
 * anything, and `place_created_session` applies that plan afterwards, first trying to reuse a pane
 * of an ended session and otherwise building a new group. The view may change between the two, so
 * the second step checks the frozen state and the project again. Throughout, an absent project
 * index means the loose groups.
 */
#include "arrangement/placement.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "arrangement/ids.hpp"
#include "arrangement/tree.hpp"

namespace plaxon::arrangement {

namespace fs = std::filesystem;
using protocol::Group;
using protocol::LayoutNode;
using protocol::Pane;
using protocol::Split;
using protocol::View;

Result<std::size_t> find_project(const View& view, std::string_view project_id) {
  for (std::size_t i = 0; i < view.projects.size(); ++i)
    if (view.projects[i].id == project_id) return i;
  return fail("no such project: {}", project_id);
}

namespace {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  // Normalising is purely textual: `/w/./app/` becomes the parts `/`, `w`, `app`. The empty part
  // that a trailing slash leaves is dropped, so paths with and without one compare equal.
  for (const auto& part : fs::path(path).lexically_normal())
    if (!part.empty()) out.push_back(part.string());
  return out;
}

// Compares whole components, so `/w/app` holds `/w/app/src` and itself but not `/w/apple`.
bool path_holds(std::string_view outer, std::string_view inner) {
  std::vector<std::string> a = components(outer), b = components(inner);
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<std::size_t> project_for_cwd(const std::vector<protocol::Project>& projects, std::string_view cwd) {
  if (cwd.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    if (!path_holds(projects[i].path, cwd)) continue;
    // With projects at `/w` and `/w/app`, a directory `/w/app/src` lies in both and the longer
    // path wins. Using `>=` lets the later project win a tie.
    if (!best || projects[i].path.size() >= projects[*best].path.size()) best = i;
  }
  return best;
}

NewGroup place_in_new_group(View& view, PlaceTarget target, std::span<const std::string> sessions,
                            std::optional<std::string> label) {
  std::vector<Pane> panes;
  for (const std::string& session : sessions) {
    std::string id;
    // `new_view_id` sees only the view, and these panes aren't in it yet, so each new id is also
    // compared with those made in this loop.
    do {
      id = new_view_id(view, "pane");
    } while (std::any_of(panes.begin(), panes.end(), [&](const Pane& p) { return p.id == id; }));
    panes.push_back(Pane{id, std::nullopt, protocol::PaneKind::terminal, session});
  }
  const std::size_t n = panes.size();
  LayoutNode tree = panes[n - 1];
  // Builds the row from its right end, giving the new left pane 1/k of the width. For three panes
  // A, B, C, k=2 splits B and C at 1/2, then k=3 puts A in front at 1/3; the remaining 2/3 is
  // halved, so each gets a third.
  for (std::size_t k = 2; k <= n; ++k) {
    Split split;
    split.direction = protocol::SplitDirection::right;
    split.ratio = 1.0 / static_cast<double>(k);
    split.before = LayoutNode(panes[n - k]);
    split.after = std::move(tree);
    tree = std::move(split);
  }
  Group group;
  group.id = new_view_id(view, "group");
  group.label = std::move(label);
  group.root = std::move(tree);
  group.focused = panes.front().id;
  // Copies the ids before the group is moved into the view.
  NewGroup out{group.id, panes.front().id};
  if (target.project)
    view.projects[*target.project].groups.push_back(std::move(group));
  else
    view.loose.push_back(std::move(group));
  return out;
}

Result<std::string> resolve_place(View& view, const std::string& session_id, std::string_view cwd,
                                  const protocol::Place& place) {
  // Both ways to fail come before the view is changed, which lets `place_created_session` try
  // again on the same view.
  if (place.project && place.loose) return fail("a place names a project or loose, not both");
  PlaceTarget target;
  if (place.project) {
    PLAXON_TRY_ASSIGN(target.project, find_project(view, *place.project));
  } else if (!place.loose) {
    target.project = project_for_cwd(view.projects, cwd);
  }
  std::string sessions[] = {session_id};
  return place_in_new_group(view, target, sessions, std::nullopt).pane;
}

// If even the current directory can't be read the result is empty, and `project_for_cwd` then
// matches no project. A path that can't be made canonical, such as one that doesn't exist, is
// returned as given.
std::string resolve_session_cwd(const protocol::CreateSpec& spec) {
  std::error_code ec;
  std::string dir = spec.cwd ? *spec.cwd : fs::current_path(ec).string();
  if (dir.empty()) return dir;
  fs::path canonical = fs::canonical(dir, ec);
  return ec ? dir : canonical.string();
}

Outcome<CreatePlan> prepare_create(ViewStore& store, const protocol::CreateSpec& spec, Strictness strictness) {
  CreatePlan plan;
  plan.cwd = resolve_session_cwd(spec);
  plan.place = spec.place.value_or(protocol::Place{});
  const auto [frozen, has_project] = store.inspect([&](const View& view, bool is_frozen) {
    return std::pair{is_frozen, !plan.place.project || find_project(view, *plan.place.project).has_value()};
  });
  // Under strict rules the frozen view is reported ahead of an unknown project.
  if (frozen && strictness == Strictness::strict) return std::unexpected(busy_view());
  if (!has_project) {
    if (strictness == Strictness::strict)
      return std::unexpected(
          Failure{protocol::ErrorCode::not_found, fmt::format("no such project: {}", *plan.place.project)});
    // With the project dropped, placement falls back to the working directory, unless the place
    // asks for loose.
    plan.place.project.reset();
  }
  // Fixed here for the whole creation: a session planned while the view was frozen gets no pane
  // even if the view thaws before it is placed.
  plan.skip_placement = frozen;
  return plan;
}

namespace {

// Where a group of the view lies: a project's index or loose.
struct Located {
  const Group* group = nullptr;
  std::optional<std::size_t> project;
};

// The last group in tree order showing the session.
Located last_group_showing(const View& view, std::string_view session_id) {
  // Later matches overwrite earlier ones and the loose groups are walked last, so a loose group
  // wins over any project's.
  Located found;
  auto shows = [&](const Group& g) {
    auto panes = group_panes(g);
    return std::any_of(panes.begin(), panes.end(), [&](const Pane& p) { return p.session == session_id; });
  };
  for (std::size_t i = 0; i < view.projects.size(); ++i)
    for (const Group& g : view.projects[i].groups)
      if (shows(g)) found = {&g, i};
  for (const Group& g : view.loose)
    if (shows(g)) found = {&g, std::nullopt};
  return found;
}

std::optional<std::string> take_over_pane(View& view, const CreatePlan& plan, const std::string& session_id,
                                          std::span<const std::string> ended_ids) {
  std::optional<std::size_t> wanted;
  if (plan.place.project) {
    auto index = find_project(view, *plan.place.project);
    if (!index) return std::nullopt;
    wanted = *index;
  } else if (!plan.place.loose) {
    wanted = project_for_cwd(view.projects, plan.cwd);
  }
  for (const std::string& ended : ended_ids) {
    Located at = last_group_showing(view, ended);
    // Only the last group showing the ended session counts: if that one lies elsewhere, the
    // session is passed over even when an earlier group of it would fit.
    if (!at.group || at.project != wanted) continue;
    auto panes = group_panes(*at.group);
    auto pane = std::find_if(panes.begin(), panes.end(), [&](const Pane& p) { return p.session == ended; });
    Group& group = const_cast<Group&>(*at.group);
    // The pane keeps its id and position and merely changes session. `pane` points into the copied
    // list, so its id can still be returned after the tree is edited.
    rebind_pane(group.root, pane->id, session_id);
    return pane->id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_created_session(ViewStore& store, const CreatePlan& plan,
                                                 const std::string& session_id,
                                                 std::span<const std::string> ended_ids) {
  if (plan.skip_placement) return std::nullopt;
  // Placement always ends in a pane once the view is not frozen: no copy.
  auto tx = store.begin_in_place();
  if (tx.frozen()) {
    store.log()(fmt::format("plaxond: session {} has no pane: {}", session_id, busy_view().message));
    return std::nullopt;
  }
  View& view = tx.view();
  std::optional<std::string> pane = take_over_pane(view, plan, session_id, ended_ids);
  if (!pane) {
    // Placing can fail if the project went away after the plan was made. The fallback passes an
    // empty directory and an empty place, which can hit neither failure and always ends in a loose
    // group, so `value()` holds.
    if (auto placed = resolve_place(view, session_id, plan.cwd, plan.place))
      pane = std::move(*placed);
    else
      pane = resolve_place(view, session_id, "", protocol::Place{}).value();
  }
  tx.commit();
  return pane;
}

void remove_ended_session(ViewStore& store, std::string_view session_id) {
  auto tx = store.begin();
  if (tx.frozen()) {
    store.log()(fmt::format("plaxond: removing the pane of {} failed: {}", session_id, busy_view().message));
    return;
  }
  // A session that had no pane changes nothing, and the revision is left alone.
  if (remove_session_from_view(tx.view(), session_id)) tx.commit();
}

}  // namespace plaxon::arrangement
