// The session task: one coroutine on the session's strand that owns the
// SessionCore and serves its command channel and one mailbox, both ringing
// one bell it waits on. The pty reader, a coroutine on the same strand,
// posts into the mailbox (one 128 KiB buffer; it reads again only after the
// task took the previous chunk, or after handing it to the session itself
// while the task waited). Handlers without a coroutine frame post the
// rest: the exit watcher (pidfd readiness, then the child is reaped under
// the end cell's lock), the status clock and the redraw timer; the model
// thread posts its replies itself.
#include "session/task.hpp"
#include "async/shortage_wait.hpp"
#include "async/task_end.hpp"
#include "base/shortage.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "pty/writer.hpp"
#include "session/carry.hpp"
#include "session/chunk_pool.hpp"
#include "session/core_gate.hpp"
#include "session/status/transcript.hpp"
#include "session/status_workers.hpp"

namespace plaxon::session {

namespace asio = boost::asio;

CoreGate::~CoreGate() = default;

void CoreGate::close() {
  std::unique_ptr<SessionCore> core;
  std::lock_guard lock(mutex_);
  serving_ = false;
  core = std::move(core_);
}

namespace wake {
struct Command {
  SessionCommand command;
};
struct CommandsClosed {};
struct PtyData {
  Chunk chunk;
};
struct PtyEnd {};
struct ChildExit {
  std::int32_t status = -1;
};
struct Redraw {
  std::uint64_t token = 0;
};
struct StatusTimer {};
struct CatchUp {};
struct InputIdle {
  std::uint64_t token = 0;
};
/// Scrollback was queued outside the loop: the loop delivers it.
struct HistoryDue {};
struct ModelReply {
  model::VtReply reply;
};
struct ModelClosed {};
struct StatusProbe {
  StatusProbeResult result;
};
}  // namespace wake
using Wake = std::variant<wake::Command, wake::CommandsClosed, wake::PtyData, wake::PtyEnd, wake::ChildExit,
                          wake::Redraw, wake::StatusTimer, wake::CatchUp, wake::InputIdle, wake::HistoryDue,
                          wake::StatusProbe, wake::ModelReply, wake::ModelClosed>;

namespace {

constexpr std::string_view kEndedBeforeSnapshot = "session ended before the VT snapshot completed";

// A model wake put off by a moment (see wake_model).
struct LateWake {
  explicit LateWake(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;
  bool armed = false;
};

struct Runtime;

// The core's ports as the live session implements them: the pty and its
// writer, the model thread's link, the task's timers and mailbox, the
// status workers.
class RuntimePorts final : public ProgramPort, public ModelPort, public TaskPort, public StatusPort {
 public:
  explicit RuntimePorts(Runtime& rt) : rt_(rt) {}
  SessionPorts ports() { return SessionPorts{*this, *this, *this, *this}; }

  pty::EnqueueResult enqueue_input(std::string bytes) override;
  Result<pty::WindowSize> set_window_size(pty::WindowSize size) override;
  std::optional<pid_t> foreground_group() override;
  void signal_group(pid_t group, int signal) override { proc::kill_group(group, signal); }

  ModelFeed feed(const Chunk& chunk) override;
  bool send(model::VtRequest request) override;
  bool request_snapshot(const SnapshotRequest& request) override;
  std::optional<model::VtSnapshot> snapshot_at_once(const SnapshotRequest& request) override;
  void grid_diffs(bool on) override { send(model::request::GridDiffs{on}); }
  void resize(pty::WindowSize size, bool reflow) override {
    send(model::request::Resize{size.rows, size.cols, reflow});
  }
  void watch(bool enable, bool include_text) override { send(model::request::Watch{enable, include_text}); }

  void schedule_redraw() override;
  void schedule_catch_up() override;
  void schedule_input_release() override;
  void history_due() override;

  void start_foreground_probe(foreground::ProbeRequest request) override;
  void start_stall_probe(status::StallProbeRequest request) override;
  std::shared_ptr<const status::AgentProfile> choose_profile(std::optional<std::string_view> agent_id,
                                                             std::optional<std::string_view> exe) override {
    return chooser_(agent_id, exe);
  }

 private:
  Runtime& rt_;
  ProfileChooser chooser_ = catalog_profile_chooser();
};

struct Runtime {
  Runtime(asio::any_io_executor strand, std::shared_ptr<async::Doorbell> mail, async::Sender<Wake> tx,
          async::Receiver<Wake> rx)
      : strand(std::move(strand)),
        mail(std::move(mail)),
        wake_tx(std::move(tx)),
        wake_rx(std::move(rx)),
        ack(this->strand),
        model_room(std::make_shared<async::Doorbell>(this->strand)),
        late_wake(std::make_shared<LateWake>(this->strand)) {}
  // The core goes first: its ports are members here.
  ~Runtime() {
    if (gate) gate->close();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor strand;
  /// Rung by the mailbox and the command channel.
  std::shared_ptr<async::Doorbell> mail;
  async::Sender<Wake> wake_tx;
  async::Receiver<Wake> wake_rx;
  async::Doorbell ack;
  /// Rung from the model thread when a paced reader may read again.
  std::shared_ptr<async::Doorbell> model_room;
  std::shared_ptr<async::Receiver<SessionCommand>> commands;
  RuntimePorts ports{*this};
  /// The one way into the core; shared with the session's handles.
  std::shared_ptr<CoreGate> gate;
  std::shared_ptr<pty::PtyMaster> master;
  std::optional<pty::PtyWriter> writer;
  std::shared_ptr<ModelLink> model;
  std::shared_ptr<LateWake> late_wake;
  std::shared_ptr<EndCell> end;
  /// The exit waiter's pidfd; cancelled once the session is handed over.
  std::shared_ptr<asio::posix::stream_descriptor> exit_watch;
  std::int32_t pid = 0;
  std::shared_ptr<EventBroadcast> events;
  async::Sender<SessionEnd> ends;
  std::optional<std::int32_t> exit_status;
  std::uint64_t redraw_token = 0;
  bool catch_up_armed = false;
  std::uint64_t input_idle_token = 0;
  /// The programs were sent SIGHUP by a kill; SIGKILL follows after the grace.
  bool hung_up = false;
  bool end_told = false;  // the end is fanned out to clients
  bool end_sent = false;  // the end is queued to be recorded
  std::chrono::milliseconds hangup_grace{};

  int master_fd() const { return master ? master->native_handle() : -1; }
};

// The next thing to serve: a queued wake, else a queued command (its
// channel ends once every sender is gone); none while both are empty.
std::optional<Wake> next_item(Runtime& rt) {
  if (auto item = rt.wake_rx.try_receive()) return item;
  if (!rt.commands) return std::nullopt;
  if (auto command = rt.commands->try_receive()) return Wake{wake::Command{std::move(*command)}};
  if (rt.commands->finished()) return Wake{wake::CommandsClosed{}};
  return std::nullopt;
}

bool mail_waiting(const Runtime& rt) { return rt.wake_rx.ready_now() || (rt.commands && rt.commands->ready_now()); }

// Output as small as a typed echo wakes the model 2 ms later, once, so its
// thread does not take a processor from the client the echo travels to;
// more output wakes it at once.
void wake_model(Runtime& rt, std::size_t size) {
  constexpr std::size_t kEchoSize = 1024;
  if (!rt.model) return;
  if (size >= kEchoSize) {
    rt.model->wake_fed();
    return;
  }
  auto late = rt.late_wake;
  if (std::exchange(late->armed, true)) return;
  late->timer.expires_after(std::chrono::milliseconds(2));
  late->timer.async_wait([late, model = std::weak_ptr<ModelLink>(rt.model)](boost::system::error_code) {
    late->armed = false;
    if (auto link = model.lock()) link->wake_fed();
  });
}

// While the task waits with nothing queued, the reader hands a chunk to the
// session itself, under the session's lock on this same thread: one
// hand-over less, and nothing queued is overtaken.
bool handled_here(Runtime& rt, Chunk& chunk) {
  auto core = rt.gate->enter_if_serving();
  if (!core || mail_waiting(rt)) return false;
  const std::size_t size = chunk->size();
  (*core)->handle_output(std::move(chunk));
  wake_model(rt, size);
  return true;
}

// A read takes everything the terminal has ready, up to 128 KiB: a flooding
// program's terminal is drained in long runs of reads, each of which lets
// the kernel refill it, instead of a wake-up for every few KiB. The next
// read waits while the terminal model is far behind. A shortage is waited
// out (the program's writes wait meanwhile); bytes read before it are
// handed on after it, unless their chunk was made and then lost.
asio::awaitable<void> read_pty(std::shared_ptr<pty::PtyMaster> master, async::Sender<Wake> tx,
                               std::shared_ptr<Runtime> rt) {
  const auto& pool = ChunkPool::shared();
  async::ShortageWait shortage("a session's pty reader");
  std::unique_ptr<std::vector<std::uint8_t>> buffer;
  std::size_t got = 0;  // read into buffer, not yet a chunk
  for (;;) {
    try {
      for (;;) {
        if (!buffer) got = 0;
        if (got == 0) {
          if (!co_await pty::wait_readable(*master)) {
            tx.send(wake::PtyEnd{});
            co_return;
          }
          buffer = pool->take();
          auto span = std::span<char>(reinterpret_cast<char*>(buffer->data()), buffer->size());
          auto n = co_await pty::read_master(*master, span);
          if (!n || *n == 0) {
            tx.send(wake::PtyEnd{});
            co_return;
          }
          // A short read found the terminal empty (typed echo): no second read.
          got = *n < 1024 ? *n : *n + pty::read_available(*master, span.subspan(*n));
        }
        Chunk chunk = pool->chunk_of(buffer, got);
        got = 0;
        pool->put_back(std::move(buffer));
        if (!handled_here(*rt, chunk)) {
          if (!tx.send(wake::PtyData{std::move(chunk)})) co_return;
          co_await rt->ack.wait();
        }
        while (rt->model && rt->model->hold_reader()) co_await rt->model_room->wait();
      }
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// The exit watcher: waits for the pidfd to turn readable, then reaps.
struct ExitWatch {
  pid_t pid = 0;
  std::shared_ptr<asio::posix::stream_descriptor> pidfd;
  std::shared_ptr<EndCell> end;
  async::Sender<Wake> tx;
};

void await_exit(std::shared_ptr<ExitWatch> watch);

void on_exit_ready(std::shared_ptr<ExitWatch> watch, boost::system::error_code ec) {
  std::int32_t status = -1;
  {
    std::lock_guard lock(watch->end->mutex);
    int raw = 0;
    if (watch->end->handed_off) return;  // the adopting side waits for it
    const pid_t done = ::waitpid(watch->pid, &raw, WNOHANG);
    if (done == watch->pid) {
      status = proc::ExitStatus::from_wait_status(raw).as_int();
      watch->end->child_reaped = true;
    } else if (done < 0 && errno == ECHILD) {
      watch->end->child_reaped = true;  // reaped elsewhere: the status is lost
    } else if (!ec) {
      await_exit(std::move(watch));  // not yet (or EINTR)
      return;
    }
  }
  watch->tx.send(wake::ChildExit{status});
}

void await_exit(std::shared_ptr<ExitWatch> watch) {
  auto& pidfd = *watch->pidfd;
  pidfd.async_wait(
      asio::posix::descriptor_base::wait_read,
      [watch = std::move(watch)](boost::system::error_code ec) mutable { on_exit_ready(std::move(watch), ec); });
}

void watch_exit(proc::Child child, std::shared_ptr<asio::posix::stream_descriptor> pidfd, std::shared_ptr<EndCell> end,
                async::Sender<Wake> tx) {
  if (!child.pidfd) {  // carried after it was reaped: its status is lost
    tx.send(wake::ChildExit{-1});
    return;
  }
  pidfd->assign(child.pidfd.release());
  await_exit(std::make_shared<ExitWatch>(ExitWatch{child.pid, std::move(pidfd), std::move(end), std::move(tx)}));
}

// The terminal model's replies go straight to the mailbox; ModelClosed
// follows once the thread has let go of its sink.
model::ReplySink model_replies(async::Sender<Wake> tx) {
  struct Closing {
    async::Sender<Wake> tx;
    ~Closing() { tx.send(wake::ModelClosed{}); }
  };
  auto closing = std::make_shared<Closing>();  // made in place: a copy would report the close at once
  closing->tx = std::move(tx);
  return model::ReplySink(
      [closing](model::VtReply reply) { return closing->tx.send(wake::ModelReply{std::move(reply)}); });
}

// The status timer: once at once, then every 2 s until the task is gone.
void status_tick(std::shared_ptr<asio::steady_timer> timer, async::Sender<Wake> tx) {
  if (!tx.send(wake::StatusTimer{})) return;
  timer->expires_after(std::chrono::seconds(2));
  auto& t = *timer;
  t.async_wait([timer = std::move(timer), tx = std::move(tx)](boost::system::error_code ec) mutable {
    if (!ec) status_tick(std::move(timer), std::move(tx));
  });
}

void schedule_redraw(Runtime& rt) {
  const std::uint64_t token = ++rt.redraw_token;
  auto timer = std::make_shared<asio::steady_timer>(rt.strand, std::chrono::milliseconds(300));
  timer->async_wait([timer, tx = rt.wake_tx, token](boost::system::error_code ec) {
    if (!ec) tx.send(wake::Redraw{token});
  });
}

// Clients behind their output are looked at again shortly.
void schedule_catch_up(Runtime& rt) {
  if (std::exchange(rt.catch_up_armed, true)) return;
  auto timer = std::make_shared<asio::steady_timer>(rt.strand, std::chrono::milliseconds(50));
  timer->async_wait([timer, tx = rt.wake_tx](boost::system::error_code ec) {
    if (!ec) tx.send(wake::CatchUp{});
  });
}

// Held input is released once no newer input has asked for the wait.
void schedule_input_release(Runtime& rt) {
  const std::uint64_t token = ++rt.input_idle_token;
  auto timer = std::make_shared<asio::steady_timer>(rt.strand, status::kPartialIntroHold);
  timer->async_wait([timer, tx = rt.wake_tx, token](boost::system::error_code ec) {
    if (!ec) tx.send(wake::InputIdle{token});
  });
}

pty::EnqueueResult RuntimePorts::enqueue_input(std::string bytes) {
  return rt_.writer ? rt_.writer->enqueue(std::move(bytes)) : pty::EnqueueResult::closed;
}

Result<pty::WindowSize> RuntimePorts::set_window_size(pty::WindowSize size) {
  if (rt_.master_fd() < 0) return fail("the terminal is closed");
  return pty::set_window_size(rt_.master_fd(), size);
}

std::optional<pid_t> RuntimePorts::foreground_group() {
  return rt_.master_fd() >= 0 ? pty::foreground_group(rt_.master_fd()) : std::nullopt;
}

// The link is set once the model has started, before the core is first
// served; until then (and never after) the model takes nothing.
ModelFeed RuntimePorts::feed(const Chunk& chunk) { return rt_.model ? rt_.model->feed(chunk) : ModelFeed::gone; }

bool RuntimePorts::send(model::VtRequest request) { return rt_.model && rt_.model->send(std::move(request)); }

bool RuntimePorts::request_snapshot(const SnapshotRequest& r) {
  return send(model::request::Snapshot{{r.client_id, r.seq}, r.scrollback, r.native, r.cells});
}

std::optional<model::VtSnapshot> RuntimePorts::snapshot_at_once(const SnapshotRequest& r) {
  if (!rt_.model) return std::nullopt;
  return rt_.model->snapshot_at_once(model::request::Snapshot{{r.client_id, r.seq}, r.scrollback, r.native, r.cells});
}

void RuntimePorts::schedule_redraw() { session::schedule_redraw(rt_); }
void RuntimePorts::schedule_catch_up() { session::schedule_catch_up(rt_); }
void RuntimePorts::schedule_input_release() { session::schedule_input_release(rt_); }
void RuntimePorts::history_due() { rt_.wake_tx.send(wake::HistoryDue{}); }

void RuntimePorts::start_foreground_probe(foreground::ProbeRequest request) {
  post_status_work([tx = rt_.wake_tx, request] {
    if (tx.is_open()) tx.send(wake::StatusProbe{foreground::foreground_probe(request)});
  });
}

void RuntimePorts::start_stall_probe(status::StallProbeRequest request) {
  post_status_work([tx = rt_.wake_tx, request = std::move(request)] {
    // A probe queued for a session that has ended since is skipped.
    if (tx.is_open()) tx.send(wake::StatusProbe{status::run_stall_probe(request, git_state_digest)});
  });
}

/// What closing a terminal does: SIGHUP, then SIGCONT so that a stopped job
/// sees it, to the terminal's foreground group (read now) when it is not the
/// child's and to the child's group unless the child has been reaped; after
/// the grace, SIGKILL to whichever of them still runs. Once per session.
void kill_session(Runtime& rt) {
  if (std::exchange(rt.hung_up, true)) return;
  std::optional<pid_t> foreground;
  if (const int fd = rt.master_fd(); fd >= 0)
    if (auto group = pty::foreground_group(fd); group && *group != rt.pid) foreground = group;
  auto signal_groups = [end = rt.end, pid = rt.pid, foreground](int signal) {
    if (foreground) proc::kill_group(*foreground, signal);
    std::lock_guard lock(end->mutex);
    if (!end->child_reaped && pid > 0) proc::kill_group(pid, signal);
  };
  signal_groups(SIGHUP);
  signal_groups(SIGCONT);
  auto timer = std::make_shared<asio::steady_timer>(rt.strand, rt.hangup_grace);
  timer->async_wait([timer, signal_groups](boost::system::error_code ec) {
    if (!ec) signal_groups(SIGKILL);
  });
}

struct Outcome {
  bool end = false;
  std::optional<protocol::EndReason> reason;
  std::optional<command::Handoff> handoff;
};

// One overload per command, so a new command does not compile until it has
// one. Handoff and Kill end the loop: handle_command and
// apply_session_command take them before, and theirs do nothing.
struct ApplyCommand {
  const CoreGate::Access& core;

  void operator()(command::Attach& c) const {
    if (taken(c.ticket)) core->attach(std::move(c));
  }
  void operator()(command::SetAnswers& c) const { core->set_answers(c); }
  void operator()(command::RequestSnapshot& c) const { core->request_snapshot_command(c.client_id); }
  void operator()(command::ClaimWriter& c) const {
    if (taken(c.ticket)) c.reply.send(core->claim_writer_command(c.client_id));
  }
  void operator()(command::Detach& c) const { core->detach(c.client_id); }
  void operator()(command::Input& c) const { core->input(c.client_id, std::move(c.bytes)); }
  void operator()(command::ClientEvent& c) const { core->client_event(c.client_id, c.event); }
  void operator()(command::Viewport& c) const { core->viewport(c); }
  void operator()(command::Send& c) const {
    if (taken(c.ticket)) c.queued.send(core->send(std::move(c.bytes)));
  }
  void operator()(command::SetStatus& c) const { c.reply.send(core->set_status_report(c.report, Clock::now())); }
  void operator()(command::Info& c) const { core->info_command(std::move(c)); }
  void operator()(command::Handoff&) const {}
  void operator()(command::Kill&) const {}
};

// Every command but Handoff and Kill, which end the loop.
void apply_command(const CoreGate::Access& core, SessionCommand& command) {
  std::visit(ApplyCommand{core}, command);
  core->settle_snapshots();
}

Outcome handle_command(Runtime& rt, const CoreGate::Access& core, SessionCommand command) {
  if (auto* handoff = std::get_if<command::Handoff>(&command)) return Outcome{true, std::nullopt, std::move(*handoff)};
  if (auto* kill = std::get_if<command::Kill>(&command)) {
    kill_session(rt);
    return Outcome{true, kill->reason, std::nullopt};
  }
  apply_command(core, command);
  return Outcome{};
}

Outcome handle_wake(Runtime& rt, const CoreGate::Access& core, Wake item) {
  Outcome outcome = std::visit(
      [&](auto& w) -> Outcome {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, wake::Command>) {
          return handle_command(rt, core, std::move(w.command));
        } else if constexpr (std::is_same_v<W, wake::PtyData>) {
          const std::size_t size = w.chunk->size();
          core->handle_output(std::move(w.chunk));
          // The model is woken once the clients have the chunk.
          wake_model(rt, size);
          rt.ack.ring();
        } else if constexpr (std::is_same_v<W, wake::ChildExit>) {
          rt.exit_status = w.status;
        } else if constexpr (std::is_same_v<W, wake::ModelReply>) {
          core->on_model_reply(std::move(w.reply));
          if (rt.model) rt.model->reply_served();
        } else if constexpr (std::is_same_v<W, wake::ModelClosed>) {
          core->model_closed();
        } else if constexpr (std::is_same_v<W, wake::CatchUp>) {
          rt.catch_up_armed = false;
          core->catch_up(Clock::now());
        } else if constexpr (std::is_same_v<W, wake::InputIdle>) {
          if (w.token == rt.input_idle_token) core->release_held_input();
        } else if constexpr (std::is_same_v<W, wake::HistoryDue>) {
          // nothing more: the loop sees the scrollback pending
        } else if constexpr (std::is_same_v<W, wake::StatusTimer>) {
          core->on_status_timer(Clock::now());
        } else if constexpr (std::is_same_v<W, wake::StatusProbe>) {
          core->on_probe_result(std::move(w.result), Clock::now());
        } else if constexpr (std::is_same_v<W, wake::Redraw>) {
          if (w.token == rt.redraw_token && rt.master_fd() >= 0)
            if (auto group = pty::foreground_group(rt.master_fd())) proc::kill_group(*group, SIGWINCH);
        } else {  // PtyEnd, CommandsClosed
          return Outcome{true, std::nullopt, std::nullopt};
        }
        return Outcome{};
      },
      item);
  core->settle_snapshots();
  return outcome;
}

/// After the loop: only Info and Kill are served until the child's exit
/// status arrives.
asio::awaitable<void> drain_until_exit(Runtime& rt) {
  while (!rt.exit_status) {
    std::optional<Wake> item = rt.wake_rx.try_receive();
    if (!item)
      if (auto command = rt.commands->try_receive()) item = Wake{wake::Command{std::move(*command)}};
    if (!item) {
      if (rt.wake_rx.finished()) break;
      co_await rt.mail->wait();
      continue;
    }
    if (auto* exit = std::get_if<wake::ChildExit>(&*item)) {
      rt.exit_status = exit->status;
    } else if (auto* c = std::get_if<wake::Command>(&*item)) {
      if (auto* info = std::get_if<command::Info>(&c->command)) info->reply.send(rt.gate->enter_on_strand()->info());
      if (std::holds_alternative<command::Kill>(c->command)) kill_session(rt);
    } else if (std::holds_alternative<wake::PtyData>(*item)) {
      rt.ack.ring();
    }
  }
}

protocol::EndReason decide_reason(Runtime& rt, std::optional<protocol::EndReason> killed) {
  if (killed) return *killed;
  std::lock_guard lock(rt.end->mutex);
  if (rt.end->end_reason <= static_cast<std::uint8_t>(protocol::EndReason::daemon_lost))
    return static_cast<protocol::EndReason>(rt.end->end_reason);
  return protocol::EndReason::exited;
}

// Handoff: the session goes to another daemon image (or back to this one);
// no end is reported. False when the terminal could not be duplicated for
// the new image: nothing has been let go, the reply is dropped (the handoff
// counts the session as missing and aborts) and the session serves on.
asio::awaitable<bool> hand_over(std::shared_ptr<Runtime> rt, command::Handoff handoff) {
  Runtime* raw = rt.get();
  // A kill accepted while the session is carried still ends its program.
  auto kill_asked = std::make_shared<bool>(false);
  auto note_kill = [kill_asked](const Wake& item) {
    if (auto* c = std::get_if<wake::Command>(&item); c && std::holds_alternative<command::Kill>(c->command))
      *kill_asked = true;
  };
  auto drain = [raw, note_kill] {
    auto core = raw->gate->enter_on_strand();
    while (auto item = raw->wake_rx.try_receive()) {
      note_kill(*item);
      if (auto* c = std::get_if<wake::Command>(&*item))  // typed before the letting go: carried too
        if (auto* in = std::get_if<command::Input>(&c->command)) core->input(in->client_id, std::move(in->bytes));
      if (auto* data = std::get_if<wake::PtyData>(&*item)) core->handle_output(std::move(data->chunk));
      if (auto* reply = std::get_if<wake::ModelReply>(&*item)) {
        if (std::holds_alternative<model::reply::PtyWrite>(reply->reply)) core->on_model_reply(std::move(reply->reply));
        if (raw->model) raw->model->reply_served();
      }
    }
    core->settle_snapshots();
    if (raw->model) raw->model->wake_fed();
  };
  // From here the exit watcher leaves the child to the adopting side.
  // Later commands are refused (senders are told to reattach); earlier ones
  // go to the drains.
  auto letting_go = [end = rt->end, raw, input = handoff.input] {
    // The token stays where it is: the claims and detaches still queued are
    // not applied.
    if (input) {
      auto core = raw->gate->enter_on_strand();
      input->let_go(core->identity().id, core->writer());
    }
    {
      std::lock_guard lock(end->mutex);
      end->handed_off = true;
      end->carried_to = input;
    }
    letting_go_fault();
    // Closed as it is emptied, in one step: a command sent between the last
    // take and the close would be dropped unseen, with its sender told it
    // was queued.
    auto queued = raw->commands->close_and_drain();
    for (std::size_t i = 0; i < queued.size(); ++i) raw->wake_tx.send(wake::Command{std::move(queued[i])});
  };
  // Until the terminal is let go, a shortage ends the carry (thrown: the
  // session serves on and the handoff counts it missing); from then on
  // there is no way back, and what is not done yet is tried again once
  // memory returns.
  CarryProgress progress;
  CarryParts parts{*rt->gate, rt->master, rt->writer ? &*rt->writer : nullptr, rt->model, drain, letting_go, progress};
  async::ShortageWait shortage("a session's handoff");
  std::optional<Result<std::shared_ptr<CarriedState>>> carried;
  for (bool sent = false; !sent;) {
    try {
      if (!carried) {
        auto carrying = carry_session(parts);
        carried = co_await std::move(carrying);
      }
      if (!*carried) {
        log::print("plaxond: session {} cannot be carried across a handoff: {}\n",
                   rt->gate->enter_on_strand()->identity().id, carried->error().to_string());
        co_return false;
      }
      while (auto item = rt->wake_rx.try_receive()) note_kill(*item);
      while (auto command = rt->commands->try_receive()) note_kill(wake::Command{std::move(*command)});
      rt->commands->close();
      if (*kill_asked) {
        if (auto group = pty::foreground_group((**carried)->master.get()); group && *group != rt->pid)
          proc::kill_group(*group, SIGKILL);
        std::lock_guard lock(rt->end->mutex);
        if (!rt->end->child_reaped && rt->pid > 0) proc::kill_group(rt->pid, SIGKILL);
      }
      // Moved only once queued: one queued before a shortage is not sent again.
      if (**carried) handoff.reply.send_or_keep(**carried);
      sent = true;
    } catch (...) {
      if (!progress.letting_go || !shortage.caught(std::current_exception())) throw;
    }
    if (!sent) co_await shortage.wait();
  }
  boost::system::error_code ignored;
  rt->exit_watch->cancel(ignored);  // its waiter ends and closes the pidfd
  rt->gate->close();
  rt->writer.reset();
  co_return true;
}

// Opens the lane to direct commands once everything queued while it was
// closed (during a carry that failed) has run, so no queued command is
// overtaken by a later one applied directly. Stays closed if one ends the loop.
Outcome reopen_lane(Runtime& rt) {
  auto core = rt.gate->enter_on_strand();
  Outcome outcome;
  while (!outcome.end) {
    if (auto item = next_item(rt))
      outcome = handle_wake(rt, core, std::move(*item));
    else
      break;
  }
  if (!outcome.end) core.set_serving(true);
  return outcome;
}

// Handles what the mailbox or the command channel holds, or a step of
// scrollback still to send. False when the mailbox is closed and empty.
bool serve_step(Runtime& rt, Outcome& outcome) {
  auto core = rt.gate->enter_on_strand();
  if (auto item = next_item(rt)) {
    outcome = handle_wake(rt, core, std::move(*item));
    return true;
  }
  if (!core->history_pending()) return !rt.wake_rx.finished();
  core->deliver_history_step();
  return true;
}

bool history_pending(Runtime& rt) { return rt.gate->enter_on_strand()->history_pending(); }

// Closes the core to other threads: what they send from now on is queued.
void close_lane(Runtime& rt) {
  auto core = rt.gate->enter_on_strand();
  core.set_serving(false);
  core->answer_info_waiters();
}

asio::awaitable<void> finish_session(std::shared_ptr<Runtime> rt, std::optional<protocol::EndReason> killed);

// A carry that met a shortage before it let go of the terminal: the session
// serves on, and the handoff, which gets no record of it, counts it missing.
void note_uncarried(Runtime& rt, const std::exception_ptr& fault) {
  const std::optional<std::string> text = shortage_text(fault);
  if (!text) std::rethrow_exception(fault);
  try {
    log::print("plaxond: session {} cannot be carried across a handoff: {}\n",
               rt.gate->enter_on_strand()->identity().id, *text);
  } catch (const std::bad_alloc&) {
    async::log_ended("a session's carry across a handoff", fault);
  }
}

// Nothing taken from the mailbox is held across a wait (values are taken and
// handled in serve_step), and the ending is a coroutine of its own: the
// frame an idle session keeps stays small.
asio::awaitable<void> session_task(std::shared_ptr<Runtime> rt) {
  // A shortage is waited out: the wake or command it met is lost (a
  // request's sender hears that it was not answered); the session serves on.
  async::ShortageWait shortage("a session");
  Outcome outcome;
  for (;;) {
    bool open = false, served = false;
    while (!served) {
      try {
        if (!open) outcome = reopen_lane(*rt);
        open = true;
        while (!outcome.end) {
          if (!history_pending(*rt) && !mail_waiting(*rt)) co_await rt->mail->wait();
          if (!serve_step(*rt, outcome)) break;
        }
        close_lane(*rt);
        served = true;
      } catch (...) {
        if (!shortage.caught(std::current_exception())) throw;
      }
      if (!served) co_await shortage.wait();
    }
    if (!outcome.handoff) break;
    std::exception_ptr fault;
    try {
      auto handing = hand_over(rt, std::move(*outcome.handoff));
      if (co_await std::move(handing)) co_return;
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) note_uncarried(*rt, fault);
    outcome = Outcome{};
  }
  // The end is told and recorded whatever it meets: a shortage is waited
  // out and the steps not done yet are tried again.
  for (;;) {
    try {
      auto finishing = finish_session(rt, outcome.reason);
      co_await std::move(finishing);
      co_return;
    } catch (...) {
      if (!shortage.caught(std::current_exception())) throw;
    }
    co_await shortage.wait();
  }
}

// Tried again after a shortage: each step may run twice, and the end is
// fanned out until once whole.
asio::awaitable<void> finish_session(std::shared_ptr<Runtime> rt, std::optional<protocol::EndReason> killed) {
  ending_fault();
  {
    auto core = rt->gate->enter_on_strand();
    core->fail_pending_snapshots(std::string(kEndedBeforeSnapshot));
    core->give_up_model("VT sidecar is unavailable");
  }
  // What its terminal was still given is left undecoded: the session ends
  // once the thread has left what it is feeding now.
  if (rt->model) rt->model->abandon();
  // Hang up the terminal: the writer stops, the master closes (the reader
  // sees the closed descriptor), and the program gets SIGHUP.
  if (rt->writer) rt->writer->stop();
  if (rt->master) {
    boost::system::error_code ignored;
    rt->master->descriptor().close(ignored);
  }
  rt->ack.ring();
  co_await drain_until_exit(*rt);

  const std::int32_t status = rt->exit_status.value_or(-1);
  const protocol::EndReason reason = decide_reason(*rt, killed);
  protocol::SessionInfo info;
  {
    auto core = rt->gate->enter_on_strand();
    info = core->info();
    info.alive = false;
    if (!rt->end_told) {
      core->fan_out_event(protocol::event::SessionExited{info.id, status, info});
      for (const auto& [id, client] : core->attachments()) client.output.send(output::Exit{status});
      rt->end_told = true;
    }
  }
  auto joined = join_model(rt->model);
  co_await std::move(joined);
  // Closed first, so a command sent by whoever has seen the end is refused.
  rt->commands->close();
  // Once: a retry after a shortage that came after it does not record the end twice.
  if (!rt->end_sent) rt->ends.send(SessionEnd{info, status, reason, rt->end});
  rt->end_sent = true;
  rt->gate->close();
  rt->writer.reset();
}

}  // namespace

bool apply_session_command(const SessionHandle& handle, SessionCommand command) {
  const bool ends_loop =
      std::holds_alternative<command::Handoff>(command) || std::holds_alternative<command::Kill>(command);
  if (handle.gate && !ends_loop)
    if (auto core = handle.gate->enter_if_serving()) {
      apply_command(*core, command);
      return true;
    }
  return send_session_command(handle, std::move(command));
}

bool apply_session_input(const SessionHandle& handle, command::Input& input) {
  SessionCommand command(std::move(input));
  if (handle.gate)
    if (auto core = handle.gate->enter_if_serving()) {
      apply_command(*core, command);
      return true;
    }
  if (handle.commands && handle.commands->sender.send_or_keep(command)) return true;
  input = std::move(std::get<command::Input>(command));
  return false;
}

Result<SessionHandle> start_session_task(const SessionServices& services, SessionStart start) {
  auto kill_child = [&] {
    if (!start.child.pidfd) return;  // no longer ours to kill
    if (start.carried && start.carried->keep_program) return;
    ::kill(-start.child.pid, SIGKILL);
    proc::kill_and_reap(start.child.pid);
  };
  auto writer =
      pty::start_pty_writer(*start.master, start.carried ? carried_input(*start.carried) : std::vector<std::string>{});
  if (!writer) {
    kill_child();
    return fail(std::move(writer.error()));
  }
  // The session lives on the lane its terminal was registered on.
  asio::any_io_executor strand = asio::make_strand(start.master->descriptor().get_executor());
  auto mail = std::make_shared<async::Doorbell>(strand);
  auto [wake_tx, wake_rx] = async::make_channel<Wake>(strand, mail);
  auto [commands_tx, commands_rx] = async::make_channel<SessionCommand>(strand, mail);
  auto rt = std::make_shared<Runtime>(strand, mail, wake_tx, std::move(wake_rx));
  rt->master = start.master;
  rt->writer = std::move(*writer);
  rt->end = std::make_shared<EndCell>();
  rt->end->child_reaped = !start.child.pidfd;
  rt->pid = start.child.pid;
  rt->events = services.events;
  rt->ends = services.ends;
  rt->hangup_grace = services.settings.hangup_grace;

  rt->gate = std::make_shared<CoreGate>(
      std::make_unique<SessionCore>(start.identity, start.size, services.events, rt->ports.ports(), services.settings));
  {
    // The task has not started: nothing else enters the core yet.
    auto core = rt->gate->enter_on_strand();
    if (start.carried) core->seed_carried(*start.carried);
    const std::vector<Chunk> carried_ring(core->ring().chunks().begin(), core->ring().chunks().end());
    std::optional<protocol::Bytes> carried_snapshot;
    if (start.carried && !start.carried->native.empty()) carried_snapshot = std::move(start.carried->native);
    auto model = start_session_model(ModelSeed{start.identity.id, start.size, std::move(carried_snapshot), carried_ring,
                                               [room = rt->model_room] { room->ring(); }, model_replies(wake_tx),
                                               services.settings.keyframe_every});
    if (!model) {
      rt->writer->stop();
      kill_child();
      return fail(std::move(model.error()));
    }
    rt->model = model->link;
    core->set_input_state(rt->model->input_state());
    if (start.carried) {
      const protocol::CarriedSession& record = start.carried->record;
      if (record.input_modes_unknown) core->set_input_state(rt->model->input_state(), false);
      core->seed_agent_status(record.status, record.status_clocks, Clock::now());
    } else {
      core->start_agent_status();
    }
    core->allow_answering();
  }

  SessionHandle handle{start.identity.id,
                       std::make_shared<const CommandQueue>(CommandQueue{std::move(commands_tx)}),
                       rt->end,
                       start.child.pid,
                       start.identity.name,
                       rt->gate,
                       rt->writer->room()};
  rt->commands = std::make_shared<async::Receiver<SessionCommand>>(std::move(commands_rx));
  asio::co_spawn(strand, read_pty(start.master, wake_tx, rt), async::LogShortage{"a session's pty reader"});
  rt->exit_watch = std::make_shared<asio::posix::stream_descriptor>(strand);
  watch_exit(std::move(start.child), rt->exit_watch, rt->end, wake_tx);
  status_tick(std::make_shared<asio::steady_timer>(strand), wake_tx);
  asio::co_spawn(strand, session_task(rt), async::LogShortage{"a session"});
  return handle;
}

}  // namespace plaxon::session
