// Size arbitration: one attached client, the size owner, drives the pty's
// size (SizeArbiter); applying a size moves the terminal model, the pty and
// the snapshot-based clients together (the core).
#include <algorithm>

#include <fmt/core.h>

#include "session/core.hpp"

#include "log/log.hpp"

namespace plaxon::session {

namespace {
constexpr auto kClaimWindow = std::chrono::seconds(2);
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "fish", "dash", "ksh", "tcsh", "csh", "nu"};
}  // namespace

// The recorded owner is checked anew on each call, because it may have left, lost its interact
// flag or stopped claiming a valid size while owner_ still names it. None means that the size in
// force stays and that consider may pick another owner.
std::optional<pty::WindowSize> SizeArbiter::owner_size(const Attachments& clients) const {
  if (!owner_) return std::nullopt;
  const AttachedClient* c = clients.find(*owner_);
  if (!c || !c->flags.interact || !c->size_claim || !c->size_valid) return std::nullopt;
  return c->size;
}

void SizeArbiter::make_owner(const Attachments& clients, const std::string& client_id) {
  const AttachedClient* c = clients.find(client_id);
  if (!c || !c->flags.interact || !c->size_claim || !c->size_valid) return;
  owner_ = client_id;
  bystanders_.clear();
}

bool SizeArbiter::consider(const Attachments& clients, const std::string& client_id) {
  if (!owner_size(clients) && (bystanders_.empty() || !bystanders_.count(client_id))) make_owner(clients, client_id);
  return owner_ == client_id;
}

void SizeArbiter::note_writer_input(Attachments& clients, const std::string& client_id) {
  AttachedClient* c = clients.find(client_id);
  if (!c || !c->flags.interact) return;
  // Clearing every mark first leaves at most one client, the latest writer, able to take over with
  // its next viewport.
  for (auto& [id, other] : clients) other.last_input.reset();
  if (c->size_claim && c->size_valid)
    make_owner(clients, client_id);
  else
    c->last_input = Clock::now();
}

void SizeArbiter::departed(const Attachments& clients, const std::string& client_id) {
  if (owner_ != client_id) {
    bystanders_.erase(client_id);
    return;
  }
  // owner_ keeps the departed id on purpose of lookup only: once that client is gone from the
  // attachments, owner_size finds nobody. The bystanders then have to type, or attach again,
  // before they can own the size.
  bystanders_.clear();
  for (const auto& [id, c] : clients) bystanders_.insert(id);
}

bool SizeArbiter::reflow_for(const std::string& command) {
  const auto start = command.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  std::string word = command.substr(start, command.find(' ', start) - start);
  if (auto slash = word.rfind('/'); slash != std::string::npos) word = word.substr(slash + 1);
  // Dashes go last so that login names match: "/bin/bash -l" and "-bash" both become "bash" and
  // give false, while "/usr/bin/vim x" becomes "vim" and gives true. A word of dashes alone
  // becomes empty and counts as no shell.
  word.erase(0, word.find_first_not_of('-'));
  return std::find(std::begin(kShells), std::end(kShells), word) == std::end(kShells);
}

bool SizeArbiter::viewport(Attachments& clients, const std::string& client_id, pty::WindowSize size, bool claim) {
  AttachedClient* c = clients.find(client_id);
  if (!c) return false;
  c->size = size;
  c->size_valid = size.rows != 0 && size.cols != 0;
  c->size_claim = claim;
  if (c->last_input && Clock::now() - *c->last_input > kClaimWindow) c->last_input.reset();
  if (!claim) return false;
  // A claim with a zero dimension leaves last_input in place, so a valid viewport that follows
  // within the two seconds can still take the size over.
  if (!c->size_valid) return consider(clients, client_id);
  const bool typed_recently = c->last_input.has_value();
  c->last_input.reset();
  // Recent typing lets a client replace a working owner; without it, consider takes the client
  // only when the place is free.
  if (!typed_recently) return consider(clients, client_id);
  make_owner(clients, client_id);
  return true;
}

void SessionCore::viewport(const command::Viewport& v) {
  if (size_.viewport(attachments_, v.client_id, {v.rows, v.cols}, v.claim)) apply_size();
}

void SessionCore::apply_size() {
  const auto wanted = size_.owner_size(attachments_);
  const pty::WindowSize current = size_.current();
  if (!wanted || *wanted == current) return;
  auto failed = [&](const Error& error) {
    log::print("plaxond: resize of session {} to {}x{} failed: {}\n", identity_.id, wanted->rows, wanted->cols,
               error.to_string());
  };
  // Setting the size already in force tests whether the pty accepts a resize before the model is
  // changed, so a failure here needs no rollback.
  if (auto check = program_.set_window_size(current); !check) return failed(check.error());
  const bool reflow = SizeArbiter::reflow_for(identity_.command);
  broadcast_vt_resize(*wanted, reflow);
  auto kept = program_.set_window_size(*wanted);
  if (!kept) {
    failed(kept.error());
    broadcast_vt_resize(current, true);
    return;
  }
  if (*kept != *wanted) {
    log::print("plaxond: session {} asked for {}x{} and the kernel kept {}x{}\n", identity_.id, wanted->rows,
               wanted->cols, kept->rows, kept->cols);
    broadcast_vt_resize(*kept, true);
  }
  // The kernel kept the old size, and the broadcast above has already put the model back to it, so
  // no client needs a new snapshot.
  if (*kept == current) return;
  size_.set_current(*kept);
  // Requests wait until the loop is over, since a failing one can remove its client from
  // attachments_ during the iteration.
  std::vector<std::pair<std::string, std::uint64_t>> refresh;
  for (auto& [id, c] : attachments_) {
    if (c.rendering != Rendering::snapshots && c.rendering != Rendering::grid) continue;
    c.history.clear();
    const std::uint64_t seq = snapshots_.next_seq();
    refund(c, begin_barrier(c, seq));
    refresh.emplace_back(id, seq);
  }
  for (const auto& [id, seq] : refresh) request_snapshot(id, seq, false);
  fan_out_event(protocol::event::Resized{identity_.id, size_.current().rows, size_.current().cols});
  task_.schedule_redraw();
}

}  // namespace plaxon::session
