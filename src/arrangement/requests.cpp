// The arrangement requests that read the view and manage projects and
// whole panes: view, project_add, project_remove, pane_close, project_set,
// view_import. Moving, focusing, zooming and arranging: arrange.cpp;
// requests that start sessions: spawning.cpp.
#include "arrangement/requests.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "arrangement/ids.hpp"
#include "arrangement/tree.hpp"
#include "protocol/control.hpp"

namespace plaxon::arrangement {

namespace fs = std::filesystem;
namespace control = protocol::control;
using protocol::Control;
using protocol::ErrorCode;
using protocol::Group;
using protocol::View;

protocol::Control failure_reply(Seq re, const Failure& f) {
  return protocol::make_error_reply(re, f.code, f.message, f.retryable);
}

// Unlike failure_reply, which passes on the failure's own retryable flag, a failed spawn is always
// reported as not retryable.
protocol::Control spawn_failure_reply(Seq re, const Error& error) {
  return protocol::make_error_reply(re, ErrorCode::create_failed, error.to_string(), false);
}

namespace {

Control error(Seq re, ErrorCode code, std::string message, bool retryable = false) {
  return protocol::make_error_reply(re, code, std::move(message), retryable);
}

Control revised(Seq re, std::uint64_t revision) { return control::Revised{revision, re}; }

// The session ids of a project's panes, in tree order, each once.
std::vector<std::string> project_sessions(const protocol::Project& project) {
  // Panes showing s1, s2, s1 give [s1, s2], so a session shown in several panes is asked to end
  // only once.
  std::vector<std::string> out;
  for (const Group& group : project.groups)
    for (const auto& pane : group_panes(group))
      if (std::find(out.begin(), out.end(), pane.session) == out.end()) out.push_back(pane.session);
  return out;
}

std::string join(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

// Asks each session to end; the ids that could not be asked because they
// are being handed to a new daemon, if any.
std::vector<std::string> end_sessions(SessionControl& sessions, const std::vector<std::string>& ids) {
  // A session that is already gone counts as ended. The loop goes on after a busy one, so by the
  // time the busy ids are returned the other sessions have already been asked to end.
  std::vector<std::string> busy;
  for (const std::string& id : ids)
    if (sessions.end(id) == SessionControl::EndAsk::busy) busy.push_back(id);
  return busy;
}

Control busy_sessions_reply(Seq re, const std::vector<std::string>& busy) {
  return error(re, ErrorCode::busy,
               fmt::format("{} is being handed to a new daemon and was not killed; reconnect and "
                           "ask again",
                           join(busy)),
               true);
}

// The id is returned as a copy, so the view may be a temporary. find_pane needs no null check
// because the group was found by this same pane id.
std::optional<std::string> session_of_pane(const View& view, std::string_view pane_id) {
  const Group* group = find_group_of_pane(view, pane_id);
  if (!group) return std::nullopt;
  return find_pane(group->root, pane_id)->session;
}

std::string default_label(const std::string& path) {
  // "/srv/app" gives "app". A path such as "/" has an empty filename, and then the whole path is
  // the label.
  std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

// Paths are compared as plain text, so callers must pass the same spelling for the same directory.
// When the project exists already, `label` is ignored and the old one stays.
std::pair<std::string, bool> add_project(View& view, const std::string& path, std::optional<std::string> label) {
  for (const auto& project : view.projects)
    if (project.path == path) return {project.id, false};
  protocol::Project project;
  project.id = new_view_id(view, "project");
  project.path = path;
  project.label = label ? std::move(*label) : default_label(path);
  view.projects.push_back(project);
  return {project.id, true};
}

Control handle_view(ViewStore& store, const control::View& req) { return control::ViewState{store.current(), req.seq}; }

Control handle_project_add(ViewStore& store, const control::ProjectAdd& req) {
  // The path is resolved before the transaction begins, because the transaction holds the store's
  // mutex and file-system calls may block. fs::canonical fails for a path that does not exist,
  // which gives not_found.
  std::error_code ec;
  fs::path canonical = fs::canonical(req.path, ec);
  if (ec) return error(req.seq, ErrorCode::not_found, fmt::format("{}: {}", req.path, ec.message()));
  if (!fs::is_directory(canonical, ec))
    return error(req.seq, ErrorCode::not_found, fmt::format("not a directory: {}", req.path));
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  auto [id, added] = add_project(tx.view(), canonical.string(), req.label);
  // A directory that is already a project is not an error: the reply has its id and the unchanged
  // revision.
  std::uint64_t revision = added ? tx.commit() : tx.revision();
  return control::ProjectAdded{id, revision, req.seq};
}

// Runs in two halves: sessions are collected from a copy of the view and asked to end without
// holding the store's mutex, then a transaction erases the project. The view may change between
// the halves, so the second one checks again what the first one found.
Control handle_project_remove(ViewStore& store, const control::ProjectRemove& req, SessionControl& sessions) {
  View view = store.current();
  auto index = find_project(view, req.project);
  if (!index) return error(req.seq, ErrorCode::not_found, index.error().to_string());
  std::vector<std::string> collected = project_sessions(view.projects[*index]);
  // `only` limits which live sessions the request may end. With s1 and s2 in the project and only
  // = [s1], a live s2 gives a conflict before anything is ended; an s2 that is no longer live does
  // not stand in the way.
  if (req.only) {
    std::vector<std::string> others;
    for (const std::string& id : collected)
      if (std::find(req.only->begin(), req.only->end(), id) == req.only->end() && sessions.is_live(id))
        others.push_back(id);
    if (!others.empty())
      return error(req.seq, ErrorCode::conflict,
                   fmt::format("other live sessions are in this project: {}", join(others)));
  }
  // One busy session keeps the whole project in the view, so the request can be repeated.
  if (auto busy = end_sessions(sessions, collected); !busy.empty()) return busy_sessions_reply(req.seq, busy);

  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  // The index from the copy may be stale by now, so the project is looked up again by its id.
  auto again = find_project(tx.view(), req.project);
  if (!again) return error(req.seq, ErrorCode::not_found, again.error().to_string());
  // A session that arrived since the copy was made has not been asked to end. Erasing the project
  // would take away its pane while it still runs. Sessions that left in the meantime do not
  // matter.
  for (const std::string& id : project_sessions(tx.view().projects[*again]))
    if (std::find(collected.begin(), collected.end(), id) == collected.end())
      return error(req.seq, ErrorCode::conflict,
                   "a session was placed in the project while it was being removed; ask again", true);
  tx.view().projects.erase(tx.view().projects.begin() + static_cast<std::ptrdiff_t>(*again));
  return revised(req.seq, tx.commit());
}

// Ends the session first and takes it out of the view afterwards, so a busy session keeps its
// pane. The session is asked to end outside the transaction, as in handle_project_remove.
Control handle_pane_close(ViewStore& store, const control::PaneClose& req, SessionControl& sessions) {
  std::optional<std::string> session = session_of_pane(store.current(), req.pane);
  if (!session) return error(req.seq, ErrorCode::not_found, fmt::format("no such pane: {}", req.pane));
  if (auto busy = end_sessions(sessions, {*session}); !busy.empty()) return busy_sessions_reply(req.seq, busy);
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  // The removal goes by session id, so it does not depend on the pane still being where it was. If
  // the session has left the view already, the reply has the current revision and nothing is
  // committed.
  bool changed = remove_session_from_view(tx.view(), *session);
  return revised(req.seq, changed ? tx.commit() : tx.revision());
}

Control handle_project_set(ViewStore& store, const control::ProjectSet& req) {
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  auto index = find_project(tx.view(), req.project);
  if (!index) return error(req.seq, ErrorCode::not_found, index.error().to_string());
  // This refers to the transaction's working copy; the edits reach the store only through
  // commit().
  protocol::Project& project = tx.view().projects[*index];
  bool changed = false;
  // A field missing from the request is left alone, and one equal to the present value is no
  // change. Repeating a request therefore neither writes nor raises the revision.
  if (req.label && *req.label != project.label) {
    project.label = *req.label;
    changed = true;
  }
  if (req.pinned && *req.pinned != project.pinned) {
    project.pinned = *req.pinned;
    changed = true;
  }
  return revised(req.seq, changed ? tx.commit() : tx.revision());
}

namespace {

// Import entries name sessions by id or by name; a name shared by several
// sessions means the one created last.
std::map<std::string, std::string, std::less<>> session_lookup(std::span<const LiveSession> live) {
  std::vector<LiveSession> ordered(live.begin(), live.end());
  // Oldest first, so that later sessions overwrite earlier ones in the map. For equal times the
  // stable sort keeps the order of `live`, and the later entry wins.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.created_unix < b.created_unix; });
  std::map<std::string, std::string, std::less<>> map;
  // If "build" names session a, created at 100, and session b, created at 200, "build" ends up as
  // b.
  for (const auto& s : ordered) map[s.name] = s.id;
  // Ids are entered after all names, so an id wins over another session that happens to have it as
  // its name.
  for (const auto& s : ordered) map[s.id] = s.id;
  return map;
}

// A path that cannot be resolved, such as a deleted directory, is kept as given instead of failing
// the import.
std::string canonical_or_given(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical.string();
}

void place_import_group(View& view, const protocol::ImportGroup& group, const std::optional<std::string>& project_id,
                        const std::map<std::string, std::string, std::less<>>& lookup) {
  std::vector<std::string> ids;
  for (const std::string& entry : group.sessions) {
    // Entries that match no live session are dropped. An id and a name that mean the same session
    // count once, at the first position.
    auto it = lookup.find(entry);
    if (it == lookup.end()) continue;
    if (std::find(ids.begin(), ids.end(), it->second) == ids.end()) ids.push_back(it->second);
  }
  if (ids.empty()) return;
  // The target is checked before the sessions leave their old panes, so a
  // skipped group never leaves them without one.
  if (project_id && !find_project(view, *project_id)) return;
  // Sessions the view already shows leave their old panes first; otherwise they would be shown
  // there and in the new group.
  for (const std::string& id : ids) remove_session_from_view(view, id);
  PlaceTarget target;
  // The target takes an index, so it is looked up only after the removals, in the view as they
  // left it.
  if (project_id) target.project = *find_project(view, *project_id);
  place_in_new_group(view, target, ids, group.label);
}

}  // namespace

Control handle_view_import(ViewStore& store, const control::ViewImport& req, std::span<const LiveSession> live) {
  const Control seeded = error(req.seq, ErrorCode::conflict, "the view is already seeded");
  // This early check spares a refused import the path lookups. It is repeated inside the
  // transaction, since another import may commit in between.
  if (store.current().seeded) return seeded;
  std::vector<std::string> paths;
  for (const auto& project : req.projects) paths.push_back(canonical_or_given(project.path));
  auto lookup = session_lookup(live);

  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  if (tx.view().seeded) return seeded;
  View& view = tx.view();
  std::vector<std::string> imported;
  // paths[i] and imported[i] belong to req.projects[i]. All projects are added before any group is
  // placed.
  for (std::size_t i = 0; i < req.projects.size(); ++i) {
    const auto& spec = req.projects[i];
    auto [id, added] = add_project(view, paths[i], spec.label);
    // The reference is good for this round only: the next add_project may grow the vector and move
    // its elements.
    auto& project = view.projects[*find_project(view, id)];
    // add_project leaves the label of an existing project alone, so the imported one is set here.
    if (spec.label) project.label = *spec.label;
    project.pinned = spec.pinned;
    imported.push_back(id);
  }
  // Imported projects come first, in request order, then the others in their old order: [A, B, C]
  // with C and A imported becomes [C, A, B]. Two paths that resolve to one directory put the same
  // id into `imported` twice, so the project is copied only once.
  std::vector<protocol::Project> reordered;
  for (const std::string& id : imported)
    if (std::none_of(reordered.begin(), reordered.end(), [&](const auto& p) { return p.id == id; }))
      reordered.push_back(view.projects[*find_project(view, id)]);
  for (const auto& project : view.projects)
    if (std::find(imported.begin(), imported.end(), project.id) == imported.end()) reordered.push_back(project);
  view.projects = std::move(reordered);
  for (std::size_t i = 0; i < req.projects.size(); ++i)
    for (const auto& group : req.projects[i].groups) place_import_group(view, group, imported[i], lookup);
  for (const auto& group : req.loose) place_import_group(view, group, std::nullopt, lookup);
  // Set even when the import placed nothing, so a second import is refused with a conflict.
  view.seeded = true;
  view.seed = new_view_id(view, "seed");
  std::uint64_t revision = tx.commit();
  return control::Imported{imported, revision, req.seq};
}

}  // namespace plaxon::arrangement
