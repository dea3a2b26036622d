// Placement of sessions in the view: where a new session's pane goes (its
// Place, else the project holding its working directory, else a new loose
// group), taking over the pane of an ended session of the same name, and
// removing the panes of a session that ended.
//
// Creating a session is the dispatcher's, so create_and_place is split in
// two around the spawn:
//
//   auto plan = arrangement::prepare_create(store, spec, Strictness::strict);
//   if (!plan) -> reply arrangement::failure_reply(seq, plan.error())
//   ended = recreate by name && spec.name ? ids of ended sessions with that
//           name, from the tombstone list in its order : {}
//   id = spawn_session(spec)         -> on failure create_failed, its text
//   pane = arrangement::place_created_session(store, *plan, id, ended)
//   record_live_session(id); reply created {id, pane}
//
// When a session ends, the session-end task calls
// remove_ended_session(store, id) (SessionServices::on_session_end).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrangement/store.hpp"
#include "base/error.hpp"
#include "protocol/session_records.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::arrangement {

/// Where a new group goes: a project's index, or loose when none.
struct PlaceTarget {
  std::optional<std::size_t> project;
};

/// The project's index; fails with "no such project: {}".
Result<std::size_t> find_project(const protocol::View& view, std::string_view project_id);
/// The project whose path holds the directory (whole components; the
/// longest path wins, the later one on a tie), or none.
std::optional<std::size_t> project_for_cwd(const std::vector<protocol::Project>& projects, std::string_view cwd);

struct NewGroup {
  std::string group;
  std::string pane;  ///< the first session's pane
};
/// Appends a group showing the sessions side by side in equal shares,
/// focused on the first. `sessions` is never empty.
NewGroup place_in_new_group(protocol::View& view, PlaceTarget target, std::span<const std::string> sessions,
                            std::optional<std::string> label);
/// Puts the session into a new group where the place (or the directory)
/// says; returns the pane id.
Result<std::string> resolve_place(protocol::View& view, const std::string& session_id, std::string_view cwd,
                                  const protocol::Place& place);
/// The spec's cwd, else the daemon's own directory, made canonical when it
/// can be (blocking: it touches the file system).
std::string resolve_session_cwd(const protocol::CreateSpec& spec);

/// strict: `create` and `group_new`; lenient: `attach` with create_if_missing.
enum class Strictness { strict, lenient };

/// What prepare_create decided before the spawn.
struct CreatePlan {
  std::string cwd;              ///< the placement directory
  protocol::Place place;        ///< a lenient creation's unknown project is dropped
  bool skip_placement = false;  ///< a lenient creation while the view was frozen
};

/// The checks before a creation spawns anything: a strict creation fails
/// with the busy failure while the view is frozen, and with not_found "no
/// such project: {}" for an unknown project. Blocking (canonicalises).
Outcome<CreatePlan> prepare_create(ViewStore& store, const protocol::CreateSpec& spec, Strictness strictness);

/// Places a just-spawned session and commits: the pane of the first of
/// `ended_ids` that lies where the place asks is taken over, else a new
/// group; a failing place falls back to a new loose group. Returns the
/// pane id, none when the session gets no pane (frozen view, logged).
std::optional<std::string> place_created_session(ViewStore& store, const CreatePlan& plan,
                                                 const std::string& session_id, std::span<const std::string> ended_ids);

/// The session-end task's step: removes the session's panes and commits
/// (logs and leaves the view alone while it is frozen).
void remove_ended_session(ViewStore& store, std::string_view session_id);

}  // namespace plaxon::arrangement
