// The arrangement requests, one entry point each, called by the dispatcher
// after its capability gate. Each takes the view store and the decoded
// request and returns the reply to send (with `re` = the request's seq):
// the documented reply, or an error reply. Requests that change nothing
// answer with the current revision and neither write nor publish.
//
// Requests that start a session run in two halves around the spawn, which
// is the dispatcher's:
//
//   pane_split:
//     auto plan = arrangement::begin_pane_split(store, req);
//     if (!plan) -> reply arrangement::failure_reply(req.seq, plan.error())
//     id = spawn_session(req.spec)   -> failure: arrangement::spawn_failure_reply(req.seq, error)
//     reply = arrangement::finish_pane_split(store, *plan, id, sessions, req.seq);
//     if reply is `created`: record_live_session(id)  (an error reply means
//     the session was ended again because the split became impossible)
//
//   group_new:
//     auto plan = arrangement::begin_group_new(store, req);   (failure as above)
//     id = spawn_session(req.spec)   (failure as above)
//     reply = arrangement::finish_group_new(store, *plan, req, id);
//     record_live_session(id)
//
// `create` and `attach` with create_if_missing use placement.hpp.
// Blocking: project_add, view_import, begin_* canonicalise paths; run them
// where a short file-system call may block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "arrangement/placement.hpp"
#include "arrangement/store.hpp"
#include "base/error.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::protocol {
struct Control;
namespace control {
struct View;
struct ProjectAdd;
struct ProjectRemove;
struct PaneClose;
struct ViewImport;
struct ProjectSet;
struct GroupNew;
struct PaneSplit;
struct PaneMove;
struct PaneFocus;
struct PaneZoom;
struct GroupArrange;
}  // namespace control
}  // namespace plaxon::protocol

namespace plaxon::arrangement {

using Seq = std::optional<std::uint64_t>;

/// What the requests that end sessions need of the session registry.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  /// Whether the session is still registered (running).
  virtual bool is_live(std::string_view id) const = 0;
  enum class EndAsk { asked, gone, busy };
  /// Sends the session its kill command without waiting: asked, gone (no
  /// such session), or busy (it is being handed to a new daemon).
  virtual EndAsk end(std::string_view id) = 0;
};

/// A live session as view_import matches import entries against it.
struct LiveSession {
  std::string id;
  std::string name;
  std::uint64_t created_unix = 0;
};

/// The error reply of a failure.
protocol::Control failure_reply(Seq re, const Failure& failure);
/// create_failed with the spawn failure's text.
protocol::Control spawn_failure_reply(Seq re, const Error& error);

protocol::Control handle_view(ViewStore& store, const protocol::control::View& req);
protocol::Control handle_project_add(ViewStore& store, const protocol::control::ProjectAdd& req);
protocol::Control handle_project_remove(ViewStore& store, const protocol::control::ProjectRemove& req,
                                        SessionControl& sessions);
protocol::Control handle_pane_close(ViewStore& store, const protocol::control::PaneClose& req,
                                    SessionControl& sessions);
protocol::Control handle_project_set(ViewStore& store, const protocol::control::ProjectSet& req);
/// `live`: the live sessions (a name shared by several means the one
/// created last).
protocol::Control handle_view_import(ViewStore& store, const protocol::control::ViewImport& req,
                                     std::span<const LiveSession> live);
protocol::Control handle_pane_move(ViewStore& store, const protocol::control::PaneMove& req);
protocol::Control handle_pane_focus(ViewStore& store, const protocol::control::PaneFocus& req);
protocol::Control handle_pane_zoom(ViewStore& store, const protocol::control::PaneZoom& req);
protocol::Control handle_group_arrange(ViewStore& store, const protocol::control::GroupArrange& req);

/// What begin_pane_split checked before the spawn.
struct SplitPlan {
  std::string pane;
  protocol::SplitDirection direction = protocol::SplitDirection::right;
  bool before = false;
  std::optional<double> ratio;
  std::string cwd;  ///< placement directory if the pane is gone by then
};
Outcome<SplitPlan> begin_pane_split(ViewStore& store, const protocol::control::PaneSplit& req);
protocol::Control finish_pane_split(ViewStore& store, const SplitPlan& plan, const std::string& session_id,
                                    SessionControl& sessions, Seq re);

Outcome<CreatePlan> begin_group_new(ViewStore& store, const protocol::control::GroupNew& req);
protocol::Control finish_group_new(ViewStore& store, const CreatePlan& plan, const protocol::control::GroupNew& req,
                                   const std::string& session_id);

/// Adds a project for a canonical path, or finds the one with that path;
/// returns its id and whether it was added.
std::pair<std::string, bool> add_project(protocol::View& view, const std::string& path,
                                         std::optional<std::string> label);

}  // namespace plaxon::arrangement
