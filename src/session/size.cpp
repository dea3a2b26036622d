// Size arbitration: one attached client, the size owner, drives the pty's
// size; resizing moves the terminal model, the pty and the snapshot-based
// clients together.
#include <algorithm>

#include <fmt/core.h>

#include "session/core.hpp"

#include "log/log.hpp"

namespace plaxon::session {

namespace {
constexpr auto kClaimWindow = std::chrono::seconds(2);
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "fish", "dash", "ksh", "tcsh", "csh", "nu"};
}  // namespace

std::optional<pty::WindowSize> SessionCore::owner_size() const {
  if (!size_owner_) return std::nullopt;
  auto it = attachments_.find(*size_owner_);
  if (it == attachments_.end()) return std::nullopt;
  const AttachedClient& c = it->second;
  if (!c.interactive || !c.size_claim || !c.size_valid) return std::nullopt;
  return c.size;
}

void SessionCore::make_size_owner(const std::string& client_id) {
  AttachedClient* c = find(client_id);
  if (!c || !c->interactive || !c->size_claim || !c->size_valid) return;
  size_owner_ = client_id;
  bystanders_.clear();
}

void SessionCore::consider_size_owner(const std::string& client_id) {
  if (!owner_size() && (bystanders_.empty() || !bystanders_.count(client_id))) make_size_owner(client_id);
  if (size_owner_ == client_id) apply_size();
}

void SessionCore::note_writer_input(const std::string& client_id) {
  AttachedClient* c = find(client_id);
  if (!c || !c->interactive) return;
  for (auto& [id, other] : attachments_) other.last_input.reset();
  if (c->size_claim && c->size_valid)
    make_size_owner(client_id);
  else
    c->last_input = Clock::now();
}

void SessionCore::owner_departed(const std::string& client_id) {
  if (size_owner_ != client_id) {
    bystanders_.erase(client_id);
    return;
  }
  bystanders_.clear();
  for (const auto& [id, c] : attachments_) bystanders_.insert(id);
}

bool SessionCore::reflow_for(const std::string& command) {
  const auto start = command.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  std::string word = command.substr(start, command.find(' ', start) - start);
  if (auto slash = word.rfind('/'); slash != std::string::npos) word = word.substr(slash + 1);
  word.erase(0, word.find_first_not_of('-'));
  return std::find(std::begin(kShells), std::end(kShells), word) == std::end(kShells);
}

void SessionCore::viewport(const command::Viewport& v) {
  AttachedClient* c = find(v.client_id);
  if (!c) return;
  c->size = {v.rows, v.cols};
  c->size_valid = v.rows != 0 && v.cols != 0;
  c->size_claim = v.claim;
  if (c->last_input && Clock::now() - *c->last_input > kClaimWindow) c->last_input.reset();
  if (!v.claim) return;
  if (!c->size_valid) return consider_size_owner(v.client_id);
  const bool typed_recently = c->last_input.has_value();
  c->last_input.reset();
  if (typed_recently) {
    make_size_owner(v.client_id);
    apply_size();
  } else {
    consider_size_owner(v.client_id);
  }
}

void SessionCore::apply_size() {
  const auto wanted = owner_size();
  if (!wanted || *wanted == current_size_ || !effects_.set_window_size) return;
  auto failed = [&](const Error& error) {
    log::print("plaxond: resize of session {} to {}x{} failed: {}\n", identity_.id, wanted->rows, wanted->cols,
               error.to_string());
  };
  if (auto check = effects_.set_window_size(current_size_); !check) return failed(check.error());
  const bool reflow = reflow_for(identity_.command);
  broadcast_vt_resize(*wanted, reflow);
  auto kept = effects_.set_window_size(*wanted);
  if (!kept) {
    failed(kept.error());
    broadcast_vt_resize(current_size_, true);
    return;
  }
  if (*kept != *wanted) {
    log::print("plaxond: session {} asked for {}x{} and the kernel kept {}x{}\n", identity_.id, wanted->rows,
               wanted->cols, kept->rows, kept->cols);
    broadcast_vt_resize(*kept, true);
  }
  if (*kept == current_size_) return;
  current_size_ = *kept;
  std::vector<std::pair<std::string, std::uint64_t>> refresh;
  for (auto& [id, c] : attachments_) {
    if (c.rendering != Rendering::snapshots && c.rendering != Rendering::grid) continue;
    c.history.clear();
    const std::uint64_t seq = ++snapshot_seq_;
    give_back(c, begin_barrier(c, seq));
    refresh.emplace_back(id, seq);
  }
  for (const auto& [id, seq] : refresh) request_snapshot(id, seq, false);
  fan_out_event(protocol::event::Resized{identity_.id, current_size_.rows, current_size_.cols});
  if (effects_.schedule_redraw) effects_.schedule_redraw();
}

}  // namespace plaxon::session
