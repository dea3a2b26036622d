// What the session task does with the terminal model's replies: grid diffs
// and keyframes to grid-diff clients, reports and ticks to agent status,
// answers for the program, snapshots to snapshot serving; and what follows
// when the model is given up (stale, or its reply channel closed).
#include <fmt/core.h>

#include "log/log.hpp"
#include "session/core.hpp"
#include "session/status/status_query.hpp"

namespace plaxon::session {

using protocol::ErrorCode;

namespace {
// Routes each kind of model reply to the method that acts on it, and winds down the model's
// clients when it is stale or closed. Bytes meant for the program are filtered and wait behind an
// open paste. Grid output goes to attached grid clients without a barrier; ids of clients that
// cannot take it are collected in the loop and removed after it. Both give-up paths leave a reason
// in vt_failure_, disconnect the grid clients and fail pending snapshots.
constexpr std::string_view kReplyChannelClosed = "VT sidecar response channel closed";
constexpr std::string_view kUnavailable = "VT sidecar is unavailable";
}  // namespace

bool SessionCore::to_model(model::VtRequest request) { return model_.send(std::move(request)); }

void SessionCore::on_model_reply(model::VtReply reply) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, model::reply::GridDiff>) {
          fan_out_grid_diff(std::move(r));
        } else if constexpr (std::is_same_v<R, model::reply::Keyframe>) {
          fan_out_keyframe(std::move(r.grid));
        } else if constexpr (std::is_same_v<R, model::reply::Reports>) {
          // With several titles in one batch the last one wins. title_ is set before the reports
          // are passed on, and later serves keyframes that carry no title.
          for (const auto& item : r.items)
            if (auto* title = std::get_if<model::item::Title>(&item)) title_ = title->text;
          on_model_reports(r.items);
        } else if constexpr (std::is_same_v<R, model::reply::Tick>) {
          on_model_tick(r);
        } else if constexpr (std::is_same_v<R, model::reply::FocusReporting>) {
          send_focus_report();
        } else if constexpr (std::is_same_v<R, model::reply::PtyWrite>) {
          queue_model_answers(std::move(r.bytes));
        } else if constexpr (std::is_same_v<R, model::reply::Snapshot>) {
          serve_snapshot(std::move(r.snapshot));
        }
      },
      reply);
}

void SessionCore::queue_model_answers(std::string bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const status::Bytes kept = status::filter_model_answers({data, bytes.size()});
  if (kept.empty()) return;
  std::string answers(kept.begin(), kept.end());
  // Sent now, these bytes would land between two parts of the paste, so the gate keeps them until
  // it closes or is finished.
  if (paste_.open()) {
    paste_.hold(answers);
    return;
  }
  queue_program_input(std::move(answers));
}

void SessionCore::queue_program_input(std::string bytes) {
  if (!bytes.empty()) program_.enqueue_input(std::move(bytes));
}

void SessionCore::fan_out_grid_diff(model::reply::GridDiff diff) {
  auto payload = protocol::encode_grid_diff_payload(diff.seq, diff.rows, diff.cols, diff.cursor_x, diff.cursor_y,
                                                    diff.active_screen == 1, diff.dirty);
  if (!payload) {
    log::print("plaxond: failed to encode grid diff for session {}: {}\n", identity_.id, payload.error().to_string());
    return;
  }
  // Encoded once and shared as const, so every client's queue entry refers to the same bytes.
  auto shared = std::make_shared<const protocol::Bytes>(std::move(*payload));
  std::vector<std::string> dead;
  for (auto& [id, client] : attachments_) {
    if (client.rendering != Rendering::grid || client.barrier) continue;
    std::uint64_t generation = 0;
    // The bytes are reserved before the send, so a failed send has to release the same size under
    // the same generation, or the budget would stay charged.
    if (!client.budget->reserve(shared->size(), generation)) {
      client.budget->dropped = true;
      log::print("plaxond: dropping slow grid-diff client {} from session {}: output backlog exceeded {}\n", id,
                 identity_.id, budget_limit_text());
      dead.push_back(id);
    } else if (!client.output.send(output::GridDiff{shared, generation})) {
      client.budget->release(shared->size(), generation);
      dead.push_back(id);
    }
  }
  remove_attachments(dead);
}

void SessionCore::fan_out_keyframe(model::ScreenGrid grid) {
  protocol::SnapshotPayload snapshot;
  // The grid's own title comes first, then the last reported one, then an empty string.
  snapshot.title = grid.title.value_or(title_.value_or(""));
  snapshot.cells = std::move(grid.cells);
  snapshot.rows = grid.rows;
  snapshot.cols = grid.cols;
  snapshot.cursor_x = grid.cursor_x;
  snapshot.cursor_y = grid.cursor_y;
  snapshot.alt_screen = grid.active_screen == 1;
  std::vector<std::string> dead;
  for (auto& [id, client] : attachments_) {
    if (client.rendering != Rendering::grid || client.barrier) continue;
    // The snapshot goes out ahead of Ready, and a failed first send skips the second.
    if (!client.output.send(output::Snapshot{snapshot}) ||
        !client.output.send(output::Event{protocol::event::Ready{identity_.id}}))
      dead.push_back(id);
  }
  remove_attachments(dead);
}

void SessionCore::disconnect_grid_diff_clients(const std::string& reason) {
  // Ids are gathered first because removal must not happen while attachments_ is being iterated.
  std::vector<std::string> grid;
  for (const auto& [id, client] : attachments_)
    if (client.rendering == Rendering::grid) grid.push_back(id);
  if (grid.empty()) return;
  log::print("plaxond: disconnecting {} grid-diff client(s) from session {}: {}\n", grid.size(), identity_.id, reason);
  for (const auto& id : grid) {
    AttachedClient& client = *attachments_.find(id);
    if (client.barrier) {
      // The refund reads the chunks held in the barrier, so it must come before the reset that
      // destroys them.
      refund(client, client.barrier->held_chunks);
      client.barrier.reset();
    }
    // The result is ignored because the client is removed below either way.
    client.output.send(output::Message{protocol::make_error_reply(
        std::nullopt, ErrorCode::internal, fmt::format("grid-diff sidecar unavailable: {}", reason), true)});
  }
  remove_attachments(grid);
}

void SessionCore::model_stale(const std::string& reason) {
  log::print("plaxond: VT sidecar for session {} is stale: {}; snapshots now fall back to ring replay\n", identity_.id,
             reason);
  to_model(model::request::Stop{});
  // Set before the event and the disconnects. A later model_closed() sees it and keeps this more
  // specific reason.
  vt_failure_ = reason;
  fan_out_event(protocol::event::VtStale{identity_.id, reason});
  disconnect_grid_diff_clients(reason);
  fail_pending_snapshots(reason);
}

void SessionCore::model_closed() {
  // Only a close without an earlier failure gets the general text.
  if (!vt_failure_) vt_failure_ = std::string(kUnavailable);
  disconnect_grid_diff_clients(std::string(kReplyChannelClosed));
  fail_pending_snapshots(std::string(kReplyChannelClosed));
}

}  // namespace plaxon::session
