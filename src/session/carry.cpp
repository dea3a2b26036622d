// Both sides of carrying a session: the task's answer to Handoff and the
// start of a session from carried state. The exit waiter of a carried
// session is told (through the end cell) not to reap the program, which the
// adopting image waits for by its pid.
#include "session/carry.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

#include "async/lanes.hpp"
#include "log/log.hpp"
#include "pty/fd_flags.hpp"
#include "session/core.hpp"
#include "session/core_gate.hpp"
#include "session/model_link.hpp"
#include "session/status/carry.hpp"
#include "session/task.hpp"

namespace plaxon::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCarriedPasteEnd = "\x1b[201~";

std::optional<protocol::Colour> to_colour(const std::optional<Rgb>& rgb) {
  if (!rgb) return std::nullopt;
  return protocol::Colour{rgb->red, rgb->green, rgb->blue};
}
std::optional<Rgb> to_rgb(const std::optional<protocol::Colour>& colour) {
  if (!colour) return std::nullopt;
  return Rgb{(*colour)[0], (*colour)[1], (*colour)[2]};
}

protocol::CarriedAnswers carry_answers(const AnswerSettings& a) {
  protocol::CarriedAnswers out{
      a.xtversion, to_colour(a.foreground), to_colour(a.background), to_colour(a.cursor), std::nullopt, a.dark};
  if (a.palette) {
    out.palette.emplace();
    for (const auto& rgb : *a.palette) out.palette->push_back(*to_colour(rgb));
  }
  return out;
}

AnswerSettings adopt_answers(const protocol::CarriedAnswers& a) {
  AnswerSettings out{a.xtversion, to_rgb(a.foreground), to_rgb(a.background), to_rgb(a.cursor), std::nullopt, a.dark};
  if (a.palette) {
    out.palette.emplace();
    for (const auto& colour : *a.palette) out.palette->push_back(*to_rgb(colour));
  }
  return out;
}

}  // namespace

void CarriedInput::let_go(const std::string& session_id, std::optional<std::string> writer) {
  std::lock_guard lock(mutex_);
  // Once: a let-go tried again after a shortage keeps what was taken since.
  sessions_.try_emplace(session_id, Taking{std::move(writer), {}, true});
}

CarriedInput::Taken CarriedInput::add(const std::string& session_id, const std::string& client_id,
                                      std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end() || !found->second.open) return Taken::refused;
  if (found->second.writer != client_id) return Taken::not_writer;
  found->second.bytes.append(bytes.begin(), bytes.end());
  return Taken::taken;
}

std::string CarriedInput::take(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  Taking& taking = sessions_[session_id];
  taking.open = false;
  return std::exchange(taking.bytes, {});
}

// Weak: a program that defines its own (the fault build) replaces it.
[[gnu::weak]] void letting_go_fault() {}
[[gnu::weak]] void ending_fault() {}

CarriedInput::Taken carry_input(const SessionHandle& session, const std::string& client_id,
                                std::span<const std::uint8_t> bytes) {
  std::shared_ptr<CarriedInput> carrier;
  if (session.end) {
    std::lock_guard lock(session.end->mutex);
    carrier = session.end->carried_to;
  }
  return carrier ? carrier->add(session.id, client_id, bytes) : CarriedInput::Taken::refused;
}

void SessionCore::seed_carried(const CarriedStart& carried) {
  const protocol::CarriedSession& r = carried.record;
  if (!carried.ring.empty())
    ring_.restore(std::make_shared<const std::vector<std::uint8_t>>(carried.ring), r.ring_reconstructs_screen);
  title_ = r.title;
  if (r.answers) set_carried_answers(adopt_answers(*r.answers));
}

std::vector<std::string> carried_input(const CarriedStart& carried) {
  std::vector<std::string> input;
  if (!carried.pending.empty()) input.emplace_back(carried.pending.begin(), carried.pending.end());
  if (carried.record.paste_open) input.emplace_back(kCarriedPasteEnd);
  return input;
}

asio::awaitable<Result<std::shared_ptr<CarriedState>>> carry_session(CarryParts parts) {
  CoreGate& gate = parts.gate;
  CarryProgress& progress = parts.progress;

  if (!progress.let_go) {
    if (!progress.letting_go) {
      auto carried = std::make_shared<CarriedState>();
      // The new image's copy of the terminal; closing ours ends the reads,
      // and what the kernel still holds stays for the new image.
      auto master = pty::dup_for_handoff(parts.master->native_handle());
      if (!master) co_return std::unexpected(std::move(master.error()));
      carried->master = std::move(*master);
      progress.carried = std::move(carried);
      progress.letting_go = true;
    }
    if (parts.letting_go) parts.letting_go();
    boost::system::error_code ignored;
    parts.master->descriptor().close(ignored);
    progress.let_go = true;
  }
  const std::shared_ptr<CarriedState> carried = progress.carried;
  if (parts.drain) parts.drain();  // output read before the terminal was let go

  // The model's native snapshot; the thread ends after answering. One cut
  // short by a shortage is not asked again: the ring is carried instead.
  if (parts.model && !progress.model_done) {
    if (!std::exchange(progress.model_asked, true) && !gate.enter_on_strand()->vt_failure()) {
      auto executor = co_await asio::this_coro::executor;
      auto [tx, rx] = async::make_channel<model::HandoffSnapshot>(executor);
      if (parts.model->send(model::request::Handoff{std::move(tx)})) {
        auto snapshot = co_await rx.receive();
        if (snapshot && *snapshot) carried->native = std::move(**snapshot);
        if (snapshot && !*snapshot)
          log::print("plaxond: native snapshot unavailable for session {}: {}\n", gate.enter_on_strand()->identity().id,
                     snapshot->error().to_string());
      }
    }
    auto joined = join_model(parts.model);
    co_await std::move(joined);
    progress.model_done = true;
  }
  // The end of an open paste, then the answers the model had asked to be
  // written, go ahead of the unwritten input.
  gate.enter_on_strand()->close_open_paste();
  if (parts.drain) parts.drain();
  gate.enter_on_strand()->give_up_model("VT sidecar is unavailable");

  if (parts.writer && !progress.writer_done) {
    parts.writer->stop();
    auto ended = parts.writer->wait_ended();
    co_await std::move(ended);
    carried->pending = parts.writer->take_pending();
    progress.writer_done = true;
  }

  {
    auto core = gate.enter_on_strand();
    const SessionIdentity& id = core->identity();
    const protocol::SessionInfo info = core->info();
    protocol::CarriedSession& r = carried->record;
    r.id = id.id;
    r.name = id.name;
    r.cwd = id.cwd;
    r.command = id.command;
    r.pid = id.pid;
    r.rows = core->current_size().rows;
    r.cols = core->current_size().cols;
    r.created_unix = id.created_unix;
    r.status = info.status;
    r.title = info.title;
    r.workstream = id.workstream;
    r.master_fd = carried->master.get();
    if (auto answers = core->answers_in_force()) r.answers = carry_answers(*answers);
    r.input_modes_unknown = !core->input_modes_known();
    r.paste_open = core->paste_open();
    r.ring_reconstructs_screen = core->ring().reconstructs_screen();
    r.status_clocks = status::carry_status_clocks(core->agent_status().state, Clock::now());
    carried->ring.assign(core->ring().chunks().begin(), core->ring().chunks().end());
  }
  co_return carried;
}

Result<SessionHandle> start_carried_session(const SessionServices& services, CarriedStart start) {
  const protocol::CarriedSession record = start.record;
  proc::UniqueFd fd = std::move(start.master);
  PLAXON_TRY(pty::set_cloexec(fd.get()));
  PLAXON_TRY(pty::set_nonblocking(fd.get()));
  PLAXON_TRY_ASSIGN(auto master, pty::register_pty_master(async::pick_lane(services.executor), std::move(fd)));

  // The program is still this process's child: it is waited for through a
  // pidfd like any other. One reaped before it was carried (the terminal
  // outlived it) gets none: the session serves on and its status is lost.
  proc::Child child;
  child.pid = record.pid;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(record.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0)));
    if (!child.pidfd) return fail(Error::errno_error(errno).context(fmt::format("waiting for process {}", record.pid)));
  }

  SessionIdentity identity{record.id,  record.name,         record.cwd,       record.command,
                           record.pid, record.created_unix, record.workstream};
  SessionStart session{std::move(identity), pty::WindowSize{record.rows, record.cols}, std::move(master),
                       std::move(child), std::make_shared<CarriedStart>(std::move(start))};
  return start_session_task(services, std::move(session));
}

}  // namespace plaxon::session
