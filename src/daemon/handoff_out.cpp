// The outgoing handoff. Carry commands go to every session at once and the
// replies are awaited together under one limit. The blob is written from the
// carried chunks as they are; after the exec nothing of this image runs.
#include "daemon/handoff_out.hpp"

#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/doorbell.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "daemon/attachment.hpp"
#include "daemon/handoff_in.hpp"
#include "daemon/signals.hpp"
#include "daemon/tty.hpp"
#include "daemon/typed_input.hpp"
#include "daemon/version.hpp"
#include "handoff/blob.hpp"
#include "handoff/exec.hpp"
#include "handoff/staging.hpp"
#include "log/log.hpp"
#include "proc/lost_program.hpp"
#include "pty/fd_flags.hpp"
#include "pty/pty.hpp"
#include "session/carry.hpp"
#include "session/mailbox.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

namespace {

HandoffFaults injected_faults;
std::mutex failure_mutex;
std::optional<std::string> last_failure;

using Carried = std::shared_ptr<session::CarriedState>;

constexpr const char* kFailAfterCarry = "PLAXOND_HANDOFF_FAIL_AFTER_CARRY";

std::optional<std::uint64_t> fault_pause_millis(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

struct Collected {
  std::vector<Carried> carried;
  std::vector<std::string> missing;
  /// Sessions that ended while they were collected.
  std::vector<std::string> left_out;
  /// Where sessions that answer after the limit still arrive.
  std::optional<async::Receiver<Carried>> late;
};

struct Ending {
  Error error;
  std::vector<LostSession> lost;
};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string join(const std::vector<LostSession>& lost) {
  std::vector<std::string> ids;
  for (const auto& session : lost) ids.push_back(session.id);
  return join(ids);
}

// The process ends holding sessions nobody can take: every session is
// buried and every program ended before it goes, its own sessions' with
// their exit waiters told to leave the reap to this.
void end_every_program(const DaemonContext& daemon, const std::vector<LostSession>& lost) {
  std::vector<proc::LostProgram> programs;
  for (const auto& session : lost) {
    bury_lost_session(daemon, session.id);
    programs.push_back(session.program);
  }
  for (const auto& handle : daemon.services.registry->list()) {
    bury_lost_session(daemon, handle.id);
    if (!handle.end || handle.pid <= 0) continue;
    std::lock_guard lock(handle.end->mutex);
    handle.end->handed_off = true;
    if (!handle.end->child_reaped) programs.push_back({handle.pid, 0});
  }
  proc::end_programs_now(programs, daemon.services.settings.hangup_grace);
}

asio::awaitable<void> close_at(std::shared_ptr<asio::steady_timer> timer, async::Sender<Carried> tx) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) tx.send(nullptr);
}

asio::awaitable<void> ring_at(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<async::Doorbell> bell) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) bell->ring();
}

// Creations that began before draining was set finish first, so their
// sessions are carried too; false when the limit ran out.
asio::awaitable<bool> await_creations(const DaemonContext& daemon, std::shared_ptr<asio::steady_timer> limit) {
  auto& registry = *daemon.services.registry;
  if (registry.creations_in_flight() == 0) co_return true;
  auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<async::Doorbell>(executor);
  registry.watch_departures(bell);
  auto timer = std::make_shared<asio::steady_timer>(executor, limit->expiry());
  // A timer task that failed (no memory for its wait) reaches the limit at
  // once: the wait it bounds does not go on without one.
  asio::co_spawn(executor, ring_at(timer, bell), [timer, bell](const std::exception_ptr& fault) {
    if (!fault) return;
    async::LogShortage{"a handoff's limit"}(fault);
    timer->expires_at(asio::steady_timer::time_point::min());
    bell->ring();
  });
  while (registry.creations_in_flight() > 0) {
    if (timer->expiry() <= asio::steady_timer::clock_type::now()) co_return false;
    co_await bell->wait();
  }
  timer->cancel();
  co_return true;
}

// Still to be carried, or ending: killed, or no longer taking commands.
bool ending(const session::SessionHandle& handle) {
  if (!handle.commands || !handle.commands->sender.is_open()) return true;
  if (!handle.end) return false;
  std::lock_guard lock(handle.end->mutex);
  return handle.end->end_reason != 255;
}

// Sends the carry command to every session, then waits for the replies
// under one shared limit. A session that ends meanwhile leaves the registry
// (once its end is recorded) and is left out; one still ending at the limit
// is left out too, its programs killed, as its end had asked.
asio::awaitable<Collected> collect(const DaemonContext& daemon, const std::shared_ptr<session::CarriedInput>& input) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, kCarryLimit);
  auto creating = await_creations(daemon, timer);
  co_await std::move(creating);
  auto& registry = *daemon.services.registry;
  auto bell = std::make_shared<async::Doorbell>(executor);
  registry.watch_departures(bell);
  const auto handles = registry.list();
  auto [tx, rx] = async::make_channel<Carried>(executor, bell);
  Collected out;
  std::map<std::string, session::SessionHandle> waiting;
  for (const auto& handle : handles) {
    // A refused command: the session is ending, and its departure is awaited.
    session::send_session_command(handle, session::command::Handoff{tx, input});
    waiting.emplace(handle.id, handle);
  }
  asio::co_spawn(executor, close_at(timer, tx), [tx](const std::exception_ptr& fault) {
    if (!fault) return;
    async::LogShortage{"a handoff's limit"}(fault);
    tx.send(nullptr);  // the limit, reached at once
  });
  tx.reset();
  bool at_limit = false;
  while (!waiting.empty() && !at_limit) {
    while (auto item = rx.try_receive()) {
      if (!*item) {
        at_limit = true;
        continue;
      }
      if (waiting.erase((*item)->record.id)) out.carried.push_back(std::move(*item));
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (registry.lookup(it->first)) {
        ++it;
        continue;
      }
      out.left_out.push_back(it->first);
      it = waiting.erase(it);
    }
    if (waiting.empty() || at_limit || rx.finished()) break;
    co_await bell->wait();
  }
  timer->cancel();
  for (const auto& [id, handle] : waiting) {
    if (ending(handle)) {
      session::signal_unreaped_child(handle, SIGKILL);
      out.left_out.push_back(id);
    } else {
      out.missing.push_back(id);
    }
  }
  if (!out.missing.empty()) out.late.emplace(std::move(rx));
  co_return out;
}

std::vector<session::CarriedStart> starts_of(std::vector<Carried> carried);

// Input typed after a session let go of its terminal follows its unwritten
// input; from here on input to the session is refused. The daemon's own
// reading of clients' terminals stops first: a key it read is never
// refused, as no client could send it again.
asio::awaitable<void> add_late_input(session::CarriedInput& input, std::vector<Carried>& carried) {
  std::vector<std::string> ids;
  for (const auto& c : carried) ids.push_back(c->record.id);
  co_await stop_key_readings(std::move(ids));
  for (auto& c : carried)
    if (std::string bytes = input.take(c->record.id); !bytes.empty()) c->pending.push_back(std::move(bytes));
}

// A session that hands over after the limit has already let go of its
// terminal; it is put back when it arrives instead of being dropped.
asio::awaitable<void> put_back_late(DaemonContext daemon, async::Receiver<Carried> late,
                                    std::shared_ptr<session::CarriedInput> input) {
  // A shortage met while waiting is waited out: the sessions still to come
  // have let go of their terminals and nobody else puts them back.
  async::ShortageWait shortage("the put-back of late sessions");
  for (;;) {
    std::optional<Carried> item;
    bool waited = false;
    try {
      auto received = late.receive();
      item = co_await std::move(received);
      waited = true;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    if (!waited) {
      co_await shortage.wait();
      continue;
    }
    if (!item) break;
    if (!*item) continue;
    const std::string id = (*item)->record.id;
    // One that cannot get memory or a thread is lost alone; the rest are
    // still put back.
    std::exception_ptr fault;
    try {
      std::vector<Carried> one{std::move(*item)};
      co_await add_late_input(*input, one);
      for (auto& start : starts_of(std::move(one))) {
        const LostSession lost = lost_session_of(start);
        start.keep_program = true;  // ended below, as a lost session's is
        if (auto adopted = adopt_session(daemon, std::move(start)); !adopted) {
          log::print("plaxond: session {} could not be put back: {}; its program is hung up\n", id,
                     adopted.error().to_string());
          end_lost_session(daemon, lost);
        }
      }
    } catch (...) {
      fault = std::current_exception();
    }
    if (!fault) continue;
    const std::optional<std::string> text = shortage_text(fault);
    if (!text) std::rethrow_exception(fault);
    try {
      log::print("plaxond: session {} could not be put back: {}\n", id, *text);
    } catch (const std::bad_alloc&) {
      async::log_dropped("a late session's put-back", fault);
    }
  }
}

protocol::Bytes joined(const std::vector<std::string>& pieces) {
  protocol::Bytes out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::vector<session::CarriedStart> starts_of(std::vector<Carried> carried) {
  std::vector<session::CarriedStart> starts;
  for (auto& c : carried) {
    session::CarriedStart start{
        std::move(c->record), std::move(c->master), {}, std::move(c->native), joined(c->pending)};
    for (const auto& chunk : c->ring) start.ring.insert(start.ring.end(), chunk->begin(), chunk->end());
    starts.push_back(std::move(start));
  }
  return starts;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Steps after collection up to the flushed blob.
asio::awaitable<Status> pack(protocol::Blob& blob, const std::vector<Carried>& carried, int listener, int staging) {
  // The fault setting of a handoff: it fails here, after a pause of the
  // milliseconds it names.
  if (const char* set = std::getenv(kFailAfterCarry)) {
    if (const auto pause = fault_pause_millis(set)) {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, std::chrono::milliseconds(*pause));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Status(fail("{} is set", kFailAfterCarry));
  }
  if (auto cleared = pty::clear_cloexec(listener); !cleared) co_return cleared;
  for (const auto& c : carried)
    if (auto cleared = pty::clear_cloexec(c->master.get()); !cleared) co_return cleared;

  std::vector<handoff::SessionBodies> bodies;
  for (const auto& c : carried) {
    blob.sessions.push_back(c->record);
    blob.sessions.back().master_fd = c->master.get();
    handoff::SessionBodies body;
    for (const auto& chunk : c->ring) body.ring.emplace_back(chunk->data(), chunk->size());
    body.native = c->native;
    for (const auto& piece : c->pending) body.pending.push_back(bytes_of(piece));
    bodies.push_back(std::move(body));
  }
  if (auto written = handoff::write_handoff_blob(staging, blob, bodies); !written) co_return written;
  if (auto flushed = handoff::finish_staging(staging); !flushed) co_return flushed;
  co_return pty::clear_cloexec(staging);
}

asio::awaitable<Ending> hand_off(const HandoffJob& job) {
  const DaemonContext& daemon = job.daemon;
  auto staging = handoff::open_staging_file(job.socket_dir, ::getpid());
  if (!staging) co_return Ending{std::move(staging.error()), {}};
  auto listener = pty::dup_for_handoff(job.listener_fd);
  if (!listener) co_return Ending{std::move(listener.error()).context("carrying the listener"), {}};

  daemon.services.registry->set_draining(true);
  auto input = std::make_shared<session::CarriedInput>();
  auto collecting = collect(daemon, input);
  Collected collected = co_await std::move(collecting);
  if (!collected.missing.empty()) {
    co_await add_late_input(*input, collected.carried);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, put_back_late(daemon, std::move(*collected.late), input),
                   async::LogShortage{"the put-back of late sessions"});
    Error error(fmt::format("session(s) {} did not hand over their pty within {}s", join(collected.missing),
                            kCarryLimit.count()));
    co_return Ending{std::move(error), put_back_sessions(daemon, starts_of(std::move(collected.carried)))};
  }
  if (!collected.left_out.empty())
    log::print("plaxond: session(s) {} ended during the handoff and stay behind\n", join(collected.left_out));
  log::print("plaxond: handing off to {} with {} session(s)\n", job.target, collected.carried.size());
  // Attached clients are told that their session is carried away. Those
  // that said they take part send nothing more and close their side, and
  // what they sent before is read to its end and carried (bounded: one that
  // does not close is not waited for); the others are not waited for.
  {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (int waited = 0; carrying_attachments() != 0 && waited < 1000; waited += 10) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  co_await add_late_input(*input, collected.carried);

  protocol::Blob blob;
  blob.from_build = std::string(kProductVersion);
  blob.host_id = daemon.host_id;
  blob.listener_fd = listener->get();
  // This image, for a new one that cannot start to give the sessions back
  // to: a descriptor keeps the file itself, even once an update has put
  // another at its path.
  proc::UniqueFd previous;
  if (auto opened = handoff::open_own_image()) {
    previous.reset(*opened);
    blob.previous_image_fd = previous.get();
  } else {
    log::print("plaxond: {}; a new image that fails to start cannot give the sessions back\n",
               opened.error().to_string());
  }
  // A wrapper may run the new image under lower limits than this one.
  blob.previous_limits = handoff::own_limits();
  if (daemon.view) blob.view = daemon.view->freeze();
  auto packing = pack(blob, collected.carried, listener->get(), staging->get());
  if (Status packed = co_await std::move(packing); !packed) {
    staging->reset();
    co_return Ending{std::move(packed.error()).context("packing the handoff blob"),
                     put_back_sessions(daemon, starts_of(std::move(collected.carried)))};
  }

  // The blob owns the carried descriptors from here on.
  std::vector<int> keep = {listener->get(), staging->get()};
  if (previous) keep.push_back(previous.get());
  // What is lost, should the blob not come back.
  std::vector<LostSession> handed;
  for (auto& c : collected.carried) {
    handed.push_back({c->record.id, {c->record.pid > 0 ? c->record.pid : 0, 0}});
    if (auto group = pty::foreground_group(c->master.get())) handed.back().program.foreground = *group;
    keep.push_back(c->master.release());
  }
  collected.carried.clear();
  // The new image reads the roster at start-up.
  if (daemon.services.tombstones) daemon.services.tombstones->flush_writes();
  if (daemon.view) daemon.view->flush_writes();
  std::fflush(nullptr);
  (void)log::flush();
  const auto args = handoff::handoff_arguments(handoff::own_arguments(), staging->get());
  Error failed("the exec did not run");
  exec_plaxond([&] { failed = handoff::exec_handoff(job.target, args, keep).error(); });

  auto back = read_carried_blob(staging->release());
  if (!back) {
    log::print("plaxond: the handoff blob could not be read back: {}\n", back.error().to_string());
    co_return Ending{std::move(failed), std::move(handed)};
  }
  co_return Ending{std::move(failed), put_back_sessions(daemon, carried_starts(*back))};
}

}  // namespace

void inject_handoff_faults(HandoffFaults faults) { injected_faults = std::move(faults); }
Status start_fault(StartPoint point) { return injected_faults.at_start ? injected_faults.at_start(point) : Status(); }

std::optional<std::string> handoff_failure() {
  std::lock_guard lock(failure_mutex);
  return last_failure;
}
void note_handoff_failure(std::optional<std::string> why) {
  std::lock_guard lock(failure_mutex);
  last_failure = std::move(why);
}

asio::awaitable<void> run_handoff(HandoffJob job) {
  note_handoff_failure(std::nullopt);
  auto handing = hand_off(job);
  Ending ending = co_await std::move(handing);
  const DaemonContext& daemon = job.daemon;
  if (!ending.lost.empty()) {
    Error error = std::move(ending.error).context(fmt::format("and {} could not be put back", join(ending.lost)));
    log::print("plaxond: handoff to {} failed: {}\n", job.target, error.to_string());
    log::print("plaxond: the sessions this daemon held are lost; their programs are hung up\n");
    end_every_program(daemon, ending.lost);
    std::fflush(nullptr);
    (void)log::flush();
    _exit(1);
  }
  // Serving as before first: whoever reads the log then finds it so.
  if (daemon.view) daemon.view->set_frozen(false);
  daemon.services.registry->set_draining(false);
  note_handoff_failure(ending.error.to_string());
  daemon.services.registry->end_handoff();
  log::print("plaxond: handoff to {} aborted: {}\n", job.target, ending.error.to_string());
  log::print("plaxond: every session is still here; carrying on\n");
}

}  // namespace plaxon::daemon
