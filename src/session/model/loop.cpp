/*
 * Runs a session's model thread: requests move from a blocking queue into backlog_, are handled
 * one at a time against the terminal, and results leave through send(). The loop holds the share's
 * lock except while it waits, which lets snapshot_at_once() read the same terminal from another
 * thread. Both routes build snapshots through snapshot_of(), which keeps a small one in the share
 * for reuse. The periodic tick and the delayed release of memory run only when the backlog is
 * empty. Clearing running_ ends the loop, whereas setting failure_ leaves it serving requests
 * without a usable terminal.
 */
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "log/log.hpp"
#include "session/model/loop.hpp"
#include "session/model/snapshot.hpp"
#include "session/model/stack.hpp"
#include "session/status/program_status.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {
namespace {

using SteadyClock = std::chrono::steady_clock;

void log_line(const std::string& line) { log::write(line); }

// Switches and snapshots change nothing a snapshot shows.
bool leaves_the_screen(const VtRequest& request) {
  // Two decisions rest on this list: whether run() may keep the stored repaint, and whether
  // snapshot_at_once() may overtake what is queued. A request type left out counts as changing the
  // screen, which costs only a fresh encoding or a trip through the queue; one listed wrongly
  // would let stale snapshots out.
  return std::holds_alternative<request::GridDiffs>(request) || std::holds_alternative<request::HostAnswers>(request) ||
         std::holds_alternative<request::Answering>(request) || std::holds_alternative<request::Watch>(request) ||
         std::holds_alternative<request::Snapshot>(request);
}

// Bytes a snapshot holds, to keep only small ones.
std::size_t held_bytes(const VtSnapshot& snap) {
  std::size_t n = 0;
  if (const auto* vt = std::get_if<protocol::Bytes>(&snap.vt)) n += vt->size();
  if (snap.history)
    if (const auto* rows = std::get_if<HistoryRows>(&*snap.history))
      for (const auto& row : rows->rows) n += row.size() * sizeof(protocol::Cell);
  return n;
}

// A snapshot of a screen unchanged since the last one, asking the same, is
// that one again, not encoded anew (a reattach to an idle program). Only
// the repaint and a small scrollback are kept.
VtSnapshot snapshot_of(ModelShare& share, vt::Terminal& terminal, const request::Snapshot& request) {
  constexpr std::size_t kKeepUpTo = 64 * 1024;
  // The stored copy has neither cells nor native bytes, so it can't serve a request for them. The
  // history flag must match exactly as well, or the client would get scrollback it didn't ask for,
  // or miss it.
  const bool reusable = !request.cells && !request.native;
  if (reusable && share.repaint && share.repaint_history == request.history) {
    VtSnapshot again = *share.repaint;
    // The ticket is how the sender matches a reply to its request, so the copy must carry the new
    // one.
    again.ticket = request.ticket;
    return again;
  }
  VtSnapshot snap = snapshot_reply(terminal, request);
  // A failed or larger snapshot leaves an earlier stored one in place. That one is still valid,
  // because run() drops it before handling a request that may change the screen.
  if (reusable && !snap.error && std::holds_alternative<protocol::Bytes>(snap.vt) && held_bytes(snap) <= kKeepUpTo) {
    share.repaint = snap;
    share.repaint_history = request.history;
  }
  return snap;
}

class ModelLoop {
 public:
  ModelLoop(ModelStart start, QueueReceiver<VtRequest> requests, std::shared_ptr<ModelShare> share)
      : start_(std::move(start)),
        requests_(std::move(requests)),
        share_(std::move(share)),
        keyframe_every_(start_.keyframe_every) {}

  // Requests are taken and handled under the share's lock, which is let go
  // only while the thread waits with nothing taken: whoever holds it and
  // finds the queue empty sees every request handled.
  void run() {
    std::unique_lock lock(share_->mutex);
    try {
      build_model();
    } catch (const std::bad_alloc&) {
      // The thread goes on without a terminal, so that later snapshot requests are still answered,
      // with failure_ as the reason.
      terminal_.reset();
      failure_ = "VT sidecar initialization failed: out of memory";
    }
    publish();
    deadline_ = SteadyClock::now() + std::chrono::seconds(1);
    while (running_) {
      if (abandoned()) break;
      if (!backlog_.empty()) {
        VtRequest next = std::move(backlog_.front());
        // Popped before it is handled, because the Output handler itself looks at the front of
        // backlog_ for more output and may refill it.
        backlog_.pop_front();
        if (!leaves_the_screen(next)) share_->repaint.reset();
        handle_within_memory(next);
        // The handler may have ended the loop or set failure_, so the pointer other threads read
        // is renewed before the lock can be let go.
        publish();
        // Each handled request pushes the release back, so spare memory goes only after a full
        // second without requests.
        release_at_ = SteadyClock::now() + kSpareMemoryFor;
        continue;
      }
      // Reached only with an empty backlog, so queued requests go before timers. After a timer has
      // run the loop starts over, since a second one may be due too.
      if ((armed_ || release_at_) && timers_due()) {
        if (!running_) break;
        continue;
      }
      lock.unlock();
      // With no timer set the wait has no time limit, so an unwatched idle model doesn't wake at
      // all.
      const auto ready = armed_ || release_at_ ? requests_.wait_until(next_timer()) : requests_.wait();
      lock.lock();
      // Everything queued is taken at once.
      if (ready == QueueReceiver<VtRequest>::Outcome::closed ||
          requests_.try_receive_all(backlog_) == QueueReceiver<VtRequest>::Outcome::closed)
        break;
    }
    // Each way out of the loop holds the lock here. The pointer must be cleared under it, since it
    // points into this object, which is destroyed soon after.
    share_->terminal = nullptr;
  }

 private:
  void publish() { share_->terminal = running_ && usable() ? &*terminal_ : nullptr; }
  bool abandoned() const { return share_->abandoned.load(std::memory_order_relaxed); }

  void build_model() {
    if (start_.carried_snapshot) {
      const auto& bytes = *start_.carried_snapshot;
      auto decoded = vt::snapshot::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // The encoded copy is no longer needed once decoded, whichever way that went, so its memory
      // is freed before a terminal is set up.
      start_.carried_snapshot.reset();
      if (decoded) {
        terminal_.emplace(std::move(*decoded));
      } else {
        log_line(fmt::format("plaxond: carried VT snapshot undecodable, replaying the ring: {}\n",
                             decoded.error().to_string()));
      }
    }
    // Reached with a terminal only if the carried snapshot decoded; otherwise an empty one of the
    // starting size takes its place.
    if (!terminal_) {
      auto fresh = vt::Terminal::create(start_.cols, start_.rows);
      if (!fresh) {
        log_line(fmt::format("plaxond: failed to initialize VT sidecar: {}\n", fresh.error().to_string()));
        failure_ = "VT sidecar initialization failed";
        return;
      }
      terminal_.emplace(std::move(*fresh));
    }
    // Fresh callback state: answering and host answers off.
    terminal_->answers().answers_enabled = false;
    terminal_->answers().answer_display_queries = false;
  }

  bool send(VtReply reply) {
    // Counted before the reply is handed over, so the receiver can't deal with it while the count
    // still misses it. snapshot_at_once() relies on a count of 0 meaning that nothing is on its
    // way. A failed send takes the count back and ends the loop.
    ++share_->replies_unserved;
    if (start_.replies.send(std::move(reply))) return true;
    --share_->replies_unserved;
    running_ = false;
    return false;
  }

  bool usable() const { return terminal_ && !failure_; }

  // The tick and, once the model has been idle a while, the release of the
  // terminal's spare memory and of the stack below the loop: runs what is
  // due, false when nothing was.
  bool timers_due() {
    const auto now = SteadyClock::now();
    if (armed_ && now >= deadline_) {
      if (!tick()) running_ = false;
      return true;
    }
    if (release_at_ && now >= *release_at_) {
      // Cleared first, so the release runs once per idle spell; the next handled request sets it
      // again.
      release_at_.reset();
      if (terminal_) terminal_->release_spare_memory();
      release_unused_stack();
      return true;
    }
    return false;
  }
  // Call only while armed_ or release_at_ is set. With a tick due in 400 ms and a release in 700
  // ms it gives the tick's time; when not armed, deadline_ is stale and is ignored.
  SteadyClock::time_point next_timer() const {
    if (!release_at_) return deadline_;
    return armed_ ? std::min(deadline_, *release_at_) : *release_at_;
  }

  void handle(VtRequest& req) {
    // Overload resolution picks the handler, so a new alternative in VtRequest without its own
    // on() doesn't compile. The reference is mutable because handlers move from or reset parts of
    // the request.
    std::visit([&](auto& r) { on(r); }, req);
  }

  // A request there is no memory for is dropped (a snapshot is answered
  // with the reason); the model serves on.
  void handle_within_memory(VtRequest& req) {
    try {
      handle(req);
    } catch (const std::bad_alloc&) {
      if (auto* s = std::get_if<request::Snapshot>(&req)) {
        try {
          VtSnapshot snap;
          snap.ticket = s->ticket;
          snap.error = "out of memory";
          send(reply::Snapshot{std::move(snap)});
        } catch (const std::bad_alloc&) {}
      }
    }
  }

  // --- Output ---
  void feed_one(const request::Output& out, std::vector<ReportItem>& items, std::string& answers) {
    if (!out.bytes) return;
    if (abandoned()) {
      running_ = false;
      return;
    }
    const auto& bytes = *out.bytes;
    osc_.scan(bytes, items);
    // Saturates instead of wrapping: an unsigned sum smaller than its first operand has
    // overflowed. For example 18446744073709551610 plus 10 wraps to 4, so the counter stays at
    // UINT64_MAX.
    bytes_since_tick_ =
        bytes_since_tick_ + bytes.size() < bytes_since_tick_ ? UINT64_MAX : bytes_since_tick_ + bytes.size();
    if (terminal_) {
      terminal_->feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      for (auto& event : terminal_->take_terminal_events()) {
        if (auto* ps = std::get_if<vt::ProgramStatus>(&event))
          programs_.merge({std::move(ps->id), static_cast<std::uint8_t>(ps->state)});
        else
          programs_.merge({std::nullopt, 0});
      }
      answers += terminal_->take_pty_answers();
    }
    // Lowered only after the bytes are fed, and also when there is no terminal, so a reader
    // waiting for the backlog to shrink is still woken.
    if (start_.pending_bytes) {
      release_pending(*start_.pending_bytes, bytes.size());
      if (start_.pace) start_.pace->drained(start_.pending_bytes->load());
    }
  }

  // Feeds a run of queued outputs and reports on them once. With Output, Output, Snapshot queued,
  // both outputs are fed, one set of replies goes out, and the Snapshot stays at the front of
  // backlog_ for run(), so the order of requests holds.
  void on(request::Output& first) {
    std::vector<ReportItem> items;
    std::string answers;
    feed_one(first, items, answers);
    // Lets go of the shared buffer now instead of holding it through the rest of the batch.
    first.bytes.reset();
    // The output queued behind it, also while this is fed, is fed before
    // anything is reported.
    for (;;) {
      if (backlog_.empty()) {
        const auto outcome = requests_.try_receive_all(backlog_);
        if (outcome == QueueReceiver<VtRequest>::Outcome::closed) {
          running_ = false;
          return;
        }
        if (outcome == QueueReceiver<VtRequest>::Outcome::empty) break;
      }
      auto* more = std::get_if<request::Output>(&backlog_.front());
      if (!more || !running_) break;
      feed_one(*more, items, answers);
      backlog_.pop_front();
    }
    // Answers to the program go first, then the focus notice, the reports and the grid. A failed
    // send has already cleared running_, so the remaining steps are skipped.
    if (!answers.empty() && !send(reply::PtyWrite{std::move(answers)})) return;
    if (sync_input_state() && !send(reply::FocusReporting{})) return;
    if (auto change = programs_.take_change()) items.emplace_back(std::in_place_type<item::AgentStatus>, *change);
    if (!items.empty() && !send(reply::Reports{std::move(items)})) return;
    if (grid_diffs_ && usable()) grid_diff();
  }

  // Copies the terminal's input modes into the encoders shared with the session task, under their
  // own mutex. It returns true only when focus reporting goes from off to on, so the notice is
  // sent once per switch and not for each output.
  bool sync_input_state() {
    if (!terminal_ || !start_.input_state) return false;
    std::lock_guard lock(start_.input_state->mutex);
    auto& enc = start_.input_state->encoders;
    const bool was = enc.focus_reporting;
    vt::sync_input_encoders(enc, terminal_->input_modes());
    return !was && enc.focus_reporting;
  }

  // --- grid diffs ---
  void grid_diff() {
    auto& t = *terminal_;
    reply::GridDiff diff;
    diff.rows = t.rows();
    diff.cols = t.cols();
    diff.cursor_x = t.cursor_x();
    diff.cursor_y = t.cursor_y();
    diff.active_screen = t.active_screen() == vt::ScreenKind::Alternate ? 1 : 0;
    // Read before the loop, as the flags are cleared along the way. At Full every row is sent,
    // whatever its own flag says.
    const vt::Dirty level = t.dirty();
    std::vector<vt::GridCell>& cells = row_cells_;
    std::optional<std::string> error;
    for (std::uint16_t row = 0; row < diff.rows; ++row) {
      if (level != vt::Dirty::Full && !t.row_dirty(row)) continue;
      cells.clear();
      t.read_row(row, cells);
      t.clear_row_dirty(row);
      // After the first bad row the others are still read and their flags cleared, but nothing
      // more is collected.
      if (error) continue;
      if (cells.size() != diff.cols) {
        error = fmt::format("dirty row {} contained {} cells, expected {}", row, cells.size(), diff.cols);
        continue;
      }
      protocol::DirtyRow dirty{row, {}};
      dirty.cells.reserve(cells.size());
      for (const auto& c : cells) dirty.cells.push_back(to_protocol_cell(c));
      diff.dirty.push_back(std::move(dirty));
    }
    t.clear_dirty();
    if (error) {
      log_line(fmt::format("plaxond: VT damage drain failed: {}\n", *error));
      running_ = false;
      return;
    }
    if (diff.dirty.empty()) return;
    // Skips 0 on wrapping: after UINT32_MAX comes 1. Diffs without rows have returned above and
    // use no number.
    seq_ = seq_ == UINT32_MAX ? 1 : seq_ + 1;
    // With an interval of 256, numbers 256, 512 and so on go out as a whole grid, which uses up
    // the number without carrying it; the next diff is 257. The interval must not be 0, as it is a
    // divisor.
    if (seq_ % keyframe_every_ == 0) {
      auto grid = t.read_render_grid();
      if (!grid) {
        log_line(fmt::format("plaxond: VT keyframe capture failed: {}\n", grid.error().to_string()));
        running_ = false;
        return;
      }
      send(reply::Keyframe{to_screen_grid(*grid)});
      return;
    }
    diff.seq = seq_;
    send(std::move(diff));
  }

  // --- tick ---
  bool tick() {
    // Counted from now and not from the missed deadline, so a late tick isn't followed by a burst
    // of others.
    deadline_ = SteadyClock::now() + std::chrono::seconds(1);
    reply::Tick out;
    // Stays true when the terminal is unusable or its text can't be read, so a change is never
    // hidden for want of a comparison.
    out.changed = true;
    if (usable()) {
      // A screen there is no memory to read counts as changed; the next
      // tick reads it again.
      try {
        const auto text = screen_text(terminal_->read_active_codepoints(), terminal_->cols());
        const std::uint64_t hash = siphash13(text);
        // Only the hash of the last text is kept. The first tick after arming has none to compare
        // with and reports a change.
        out.changed = !last_hash_ || *last_hash_ != hash;
        last_hash_ = hash;
        if (include_text_) out.text = text;
      } catch (const std::bad_alloc&) {
        last_hash_.reset();
      }
    }
    out.bytes = std::exchange(bytes_since_tick_, 0);
    return send(std::move(out));
  }

  // Enabling a watch that is already on changes only include_text_; the deadline, byte count and
  // hash carry on. Arming afresh zeroes the count, since output is counted while nobody watches
  // too.
  void on(request::Watch& w) {
    include_text_ = w.include_text;
    if (w.enable && !armed_) {
      armed_ = true;
      deadline_ = SteadyClock::now() + std::chrono::seconds(1);
      bytes_since_tick_ = 0;
      last_hash_.reset();
    }
    if (!w.enable) armed_ = false;
  }

  // --- resize ---
  Status resize_model(const request::Resize& r) {
    auto& t = *terminal_;
    if (r.reflow) return t.resize(r.cols, r.rows);
    if (t.active_screen() == vt::ScreenKind::Primary) {
      // Walks up from the cursor over continuation rows to the row where the prompt starts. Any
      // other mark ends the search with nothing erased.
      for (int row = t.cursor_y(); row >= 0; --row) {
        const auto mark = t.row_semantic_prompt(static_cast<std::uint16_t>(row));
        if (mark == vt::PromptMark::Continuation) continue;
        if (mark == vt::PromptMark::Prompt) {
          // Saves the cursor, erases from the prompt's first row to the end of the screen and
          // restores the cursor. Terminal rows count from 1, so a prompt found at row 3 is
          // addressed as 4. The literals are split because "\x1b7" would be read as one longer hex
          // escape.
          t.feed(
              fmt::format("\x1b"
                          "7\x1b[{};1H\x1b[J\x1b"
                          "8",
                          row + 1));
          return t.resize(r.cols, r.rows);
        }
        break;
      }
    }
    // Autowrap (mode 7) is off only during this resize. The status is held back so that the mode
    // is restored even if the resize fails.
    if (t.is_mode_set(7)) {
      t.set_mode(7, false);
      auto status = t.resize(r.cols, r.rows);
      t.set_mode(7, true);
      return status;
    }
    return t.resize(r.cols, r.rows);
  }

  void on(request::Resize& r) {
    if (!usable()) return;
    // From here on usable() is false: run() withdraws the shared terminal after this request, and
    // snapshots are answered with this text.
    if (auto status = resize_model(r); !status)
      failure_ = fmt::format("VT resize failed: {}", status.error().to_string());
    sync_input_state();
    if (auto bytes = terminal_->take_pty_answers(); !bytes.empty()) send(reply::PtyWrite{std::move(bytes)});
  }

  // --- snapshot ---
  void on(request::Snapshot& s) {
    VtSnapshot snap;
    if (!usable()) {
      snap.ticket = s.ticket;
      snap.error = failure_.value_or("VT sidecar initialization failed");
    } else {
      snap = snapshot_of(*share_, *terminal_, s);
    }
    send(reply::Snapshot{std::move(snap)});
  }

  // --- answers ---
  void on(request::GridDiffs& g) { grid_diffs_ = g.on; }

  void on(request::Answering& a) {
    if (!terminal_) return;
    terminal_->answers().answers_enabled = a.on;
    // Drops answers already gathered, so they can't go out with a later output.
    if (!a.on) terminal_->answers().pending_pty_bytes.clear();
  }

  void on(request::HostAnswers& h) {
    if (terminal_) terminal_->answers().answer_display_queries = h.on;
  }

  void apply_answers(const VtAnswers& a) {
    auto& t = *terminal_;
    t.answers().xtversion = intern_xtversion(a.xtversion);
    const auto scheme = a.scheme == 0   ? vt::ColorScheme::Light
                        : a.scheme == 1 ? vt::ColorScheme::Dark
                                        : vt::ColorScheme::Unknown;
    const auto before = t.answers().color_scheme;
    t.answers().color_scheme = scheme;
    // A report is due only if the scheme really changed, is known, answering is on and the program
    // has set mode 2031. Going from light to dark queues 997;1, the reverse 997;2; a change to
    // unknown is stored silently.
    if (scheme != before && t.answers().answers_enabled && scheme != vt::ColorScheme::Unknown && t.is_mode_set(2031))
      t.answers().pending_pty_bytes += scheme == vt::ColorScheme::Dark ? "\x1b[?997;1n" : "\x1b[?997;2n";
    t.set_default_fg_color(a.foreground);
    t.set_default_bg_color(a.background);
    t.set_default_cursor_color(a.cursor);
    // The terminal takes a fixed array of 256 colours. A list of another size is treated as no
    // palette, which also keeps the copy within bounds.
    if (a.palette && a.palette->size() == 256) {
      std::array<vt::Rgb, 256> palette;
      std::copy(a.palette->begin(), a.palette->end(), palette.begin());
      t.set_default_color_palette(palette);
    } else {
      t.set_default_color_palette(std::nullopt);
    }
    if (auto bytes = t.take_pty_answers(); !bytes.empty()) send(reply::PtyWrite{std::move(bytes)});
  }

  void on(request::Answers& a) {
    if (terminal_) apply_answers(a.answers);
  }

  void on(request::WriterChanged&) {
    // A default VtAnswers has an empty text, no colours and scheme 2, so the former writer's
    // values are replaced and no scheme report is queued.
    if (terminal_) apply_answers(VtAnswers{});
  }

  // --- ending ---
  void on(request::Stop&) { running_ = false; }

  void on(request::Handoff& h) {
    // Ends the loop after this request. Output queued ahead of it has been fed by then, so the
    // snapshot includes it.
    running_ = false;
    if (!usable()) return;  // the reply sender is dropped: nothing is sent
    const std::string native = terminal_->encode_snapshot();
    if (native.empty())
      h.reply.send(std::unexpected(Error("Terminal::encode_snapshot_alloc: no bytes")));
    else
      h.reply.send(protocol::Bytes(native.begin(), native.end()));
  }

  ModelStart start_;
  QueueReceiver<VtRequest> requests_;
  std::shared_ptr<ModelShare> share_;
  // Other threads reach this object through share_->terminal, so replace or reset it only under
  // the lock, and publish again afterwards.
  std::optional<vt::Terminal> terminal_;
  // Once set it is never cleared: the model stays unusable until the thread ends.
  std::optional<std::string> failure_;
  std::uint32_t keyframe_every_;
  RingQueue<VtRequest> backlog_;  // taken from the queue, not yet handled
  bool running_ = true;
  std::uint32_t seq_ = 0;
  bool grid_diffs_ = false;
  bool armed_ = false;
  bool include_text_ = false;
  // Meaningful only while armed_ is set.
  SteadyClock::time_point deadline_;
  static constexpr auto kSpareMemoryFor = std::chrono::seconds(1);
  std::optional<SteadyClock::time_point> release_at_;
  std::uint64_t bytes_since_tick_ = 0;
  std::optional<std::uint64_t> last_hash_;
  OscScanner osc_;
  status::ProgramStatusMap programs_;
  std::vector<vt::GridCell> row_cells_;  // one row of a grid diff, reused
};

}  // namespace

std::optional<VtSnapshot> snapshot_at_once(ModelShare& share, const RequestSender& requests,
                                           const request::Snapshot& request) {
  // Never waits: if the model thread is busy, the caller is sent to the queue instead.
  std::unique_lock lock(share.mutex, std::try_to_lock);
  // The lock is tested first because the terminal pointer may be read only under it. Replies still
  // on their way would reach the client after this snapshot although they describe an older
  // screen, so any of them rules it out.
  if (!lock || !share.terminal || share.replies_unserved.load() != 0 || !requests.all_of(leaves_the_screen))
    return std::nullopt;
  // Built on the caller's thread, it is refused for want of memory as the
  // model's own thread refuses it.
  try {
    return snapshot_of(share, *share.terminal, request);
  } catch (const std::bad_alloc&) {
    VtSnapshot snap;
    snap.ticket = request.ticket;
    snap.error = "out of memory";
    return snap;
  }
}

void run_model_loop(ModelStart start, QueueReceiver<VtRequest> requests, std::shared_ptr<ModelShare> share) {
  pthread_setname_np(pthread_self(), "plaxond-vt");
  // Copied because start is moved into the loop below.
  auto pace = start.pace;
  {
    // The inner scope destroys the loop, and with it the reply sink and the queue's receiving end,
    // before a waiting reader is woken.
    ModelLoop loop(std::move(start), std::move(requests), std::move(share));
    loop.run();
  }
  if (pace) pace->release();
}

}  // namespace plaxon::session::model
