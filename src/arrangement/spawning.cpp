// The arrangement requests that start a session: pane_split and group_new,
// each in two halves around the dispatcher's spawn (see requests.hpp).
#include <cmath>

#include <fmt/core.h>

#include "arrangement/ids.hpp"
#include "arrangement/requests.hpp"
#include "arrangement/tree.hpp"
#include "protocol/control.hpp"

namespace plaxon::arrangement {

namespace control = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

constexpr double kMinRatio = 0.05;
constexpr double kMaxRatio = 0.95;

Status check_ratio(double ratio) {
  // Written as a negated range so that NaN is refused: its comparisons are all false, and testing
  // for too small or too large would let it through. Both limits themselves are allowed.
  if (!(ratio >= kMinRatio && ratio <= kMaxRatio))
    return fail("a split's ratio must be between {} and {}", kMinRatio, kMaxRatio);
  return {};
}

Failure room_failure(const Error& e) { return Failure{ErrorCode::not_found, e.to_string(), false}; }

}  // namespace

// Changes nothing in the view; it refuses a split that cannot work before a session is started for
// it. finish_pane_split repeats the checks, because the view may change during the spawn.
Outcome<SplitPlan> begin_pane_split(ViewStore& store, const control::PaneSplit& req) {
  {
    // The transaction is only read from and ends with this block, so the mutex is free again while
    // the working directory is resolved.
    auto tx = store.begin();
    if (tx.frozen()) return std::unexpected(busy_view());
    if (Status room = check_split_room(tx.view(), req.pane); !room) return std::unexpected(room_failure(room.error()));
  }
  if (req.ratio)
    if (Status ratio = check_ratio(*req.ratio); !ratio)
      return std::unexpected(Failure{ErrorCode::proto_error, ratio.error().to_string(), false});
  // The ratio stays optional, so that the second half can tell a requested ratio from the default.
  return SplitPlan{req.pane, req.direction, req.before, req.ratio, resolve_session_cwd(req.spec)};
}

Control finish_pane_split(ViewStore& store, const SplitPlan& plan, const std::string& session_id,
                          SessionControl& sessions, Seq re) {
  std::optional<Failure> refused;
  {
    auto tx = store.begin();
    // The session is already running, so a frozen view gives `created` without a pane rather than
    // an error.
    if (tx.frozen()) {
      store.log()(fmt::format("plaxond: session {} has no pane: {}", session_id, busy_view().message));
      return control::Created{session_id, std::nullopt, re};
    }
    protocol::View& view = tx.view();
    // The pane to split was closed during the spawn. The session is kept and placed by its working
    // directory instead.
    if (!find_group_of_pane(view, plan.pane)) {
      std::string pane = resolve_place(view, session_id, plan.cwd, protocol::Place{}).value();
      tx.commit();
      return control::Created{session_id, pane, re};
    }
    const double ratio = plan.ratio.value_or(0.5);
    // A refusal is only noted here; the session is ended after the block, once the transaction has
    // released the mutex.
    if (Status ok = check_ratio(ratio); !ok) {
      refused = Failure{ErrorCode::proto_error, ok.error().to_string(), false};
    } else if (Status room = check_split_room(view, plan.pane); !room) {
      refused = room_failure(room.error());
    } else {
      SplitArgs args;
      args.pane = protocol::Pane{new_view_id(view, "pane"), std::nullopt, protocol::PaneKind::terminal, session_id};
      args.id = new_view_id(view, "split");
      args.before = plan.before;
      args.ratio = ratio;
      args.direction = plan.direction;
      // An explicit ratio of 0.5 pins the split; a missing one also gives 0.5 but leaves it
      // unpinned.
      args.pinned = plan.ratio.has_value();
      protocol::Group* group = find_group_of_pane(view, plan.pane);
      split_pane(group->root, plan.pane, args);
      focus_pane(*group, args.pane.id);
      tx.commit();
      return control::Created{session_id, args.pane.id, re};
    }
  }
  // The split became impossible while the session started: end it again
  // (outside the view mutex).
  if (sessions.end(session_id) == SessionControl::EndAsk::busy)
    store.log()(
        fmt::format("plaxond: session {} could not be ended: {}", session_id, "it is being handed to a new daemon"));
  // `refused` is set whenever this point is reached, since the other paths return inside the
  // block.
  return failure_reply(re, *refused);
}

Outcome<CreatePlan> begin_group_new(ViewStore& store, const control::GroupNew& req) {
  protocol::CreateSpec spec = req.spec;
  // Whatever place the request's spec carried is replaced: the named project decides, or none when
  // the request names no project.
  spec.place = req.project ? protocol::Place{req.project, false} : protocol::Place{std::nullopt, true};
  return prepare_create(store, spec, Strictness::strict);
}

// The session is placed first, and a second step then finds its group and sets the label. In
// between, the view may be frozen or the pane closed, so both are checked again.
Control finish_group_new(ViewStore& store, const CreatePlan& plan, const control::GroupNew& req,
                         const std::string& session_id) {
  std::optional<std::string> pane = place_created_session(store, plan, session_id, {});
  if (!pane)
    return protocol::make_error_reply(req.seq, ErrorCode::internal,
                                      fmt::format("session {} started but has no pane", session_id), false);
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  protocol::Group* group = find_group_of_pane(tx.view(), *pane);
  if (!group)
    return protocol::make_error_reply(req.seq, ErrorCode::not_found, fmt::format("no such pane: {}", *pane), false);
  // Copied out before commit(), which moves the working view into the store.
  std::string group_id = group->id;
  std::uint64_t revision = tx.revision();
  // With no label, or one the group already has, there is no second commit and the reply has the
  // revision read above.
  if (req.label && group->label != req.label) {
    group->label = req.label;
    revision = tx.commit();
  }
  return control::GroupCreated{session_id, group_id, *pane, revision, req.seq};
}

}  // namespace plaxon::arrangement
