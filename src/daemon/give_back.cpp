// The give-back runs from a signal handler as well as from a failed step:
// everything it uses is prepared at arming, and what it does is
// async-signal-safe. The header of the prepared blob has room for any
// reason, so saying why is one write in place. Once a give-back begins it
// owns the prepared state: disarming then waits for its exec instead of
// freeing what it reads. A give-back cancels the deadline before it claims
// that state, and writes its line only once the signals are as the next
// image gets them, without waiting on a standard error nobody reads.
#include "daemon/give_back.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "daemon/handoff_out.hpp"
#include "daemon/signals.hpp"
#include "daemon/version.hpp"
#include "handoff/exec.hpp"
#include "handoff/staging.hpp"
#include "log/log.hpp"
#include "proc/lost_program.hpp"

namespace plaxon::daemon {

namespace {

// The faults: every signal whose default ends the process and that the
// signal owner (signals.hpp) leaves at its default. The rest are taken by
// the image that serves (blocked here, they stay pending for it) or
// ignored, a write's signals among them.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr std::size_t kSignalStackBytes = 64 * 1024;
// Room in the header for the reason of a failed step.
constexpr std::size_t kReasonRoom = 4096;

// kUnreturnable: handed sessions with no way back; the deadline ends the
// process, which then holds none of their terminals.
enum State : int { kIdle, kArmed, kGivingBack, kUnreturnable };

struct Prepared {
  int image = -1;
  proc::UniqueFd listener;
  proc::UniqueFd staging;
  /// Listener, staging file, masters.
  std::vector<int> keep;
  std::vector<std::string> args;
  std::vector<char*> argv;
  /// The header as written, for another reason.
  protocol::Blob blob;
  std::size_t header_room = 0;
  /// Header and log line for a crash and for the deadline, made at arming.
  std::string crash_header, crash_line;
  std::string deadline_header, deadline_line;
  /// The limits the previous image ran with.
  std::vector<protocol::CarriedLimit> limits;
};

std::atomic<int> state{kIdle};
// The start-up deadline: a timer that sends deadline_signal() to the
// process.
timer_t deadline_timer{};
bool deadline_made = false;
// The previous image's descriptor, closed once this image serves.
int previous_image = -1;
// The thread that claimed the give-back.
std::atomic<pid_t> giver{0};
Prepared* prepared = nullptr;
std::optional<std::string> not_armed_because;
// Read by the handler after a disarm, so never freed.
std::array<struct sigaction, std::size(kCrashSignals) + 1> before_arming{};
// The arming thread's; it stays in place after a disarm (which may run on
// another thread, and alternate stacks are per thread).
alignas(16) char main_signal_stack[kSignalStackBytes];
// The deadline of a start that cannot give the sessions back: its line,
// and what its signal did before.
std::string loss_line;
struct sigaction deadline_before_loss {};
// Its faults: their line, and what each did before.
std::string crash_loss_line;
std::array<struct sigaction, std::size(kCrashSignals)> crashes_before_loss{};

// The handed sessions' programs, for a process that ends holding them:
// listed at arming, with the masters their foreground groups are read
// from then, ended once (hung up, killed after the grace).
struct HandedProgram {
  proc::LostProgram program;
  int master = -1;
};
std::vector<HandedProgram> handed_programs;
std::vector<proc::LostProgram> ending_programs;
std::chrono::milliseconds hangup_grace{};
std::atomic<bool> holding_programs{false};

void list_handed_programs(const handoff::CarriedBlob& carried, std::chrono::milliseconds grace) {
  handed_programs.clear();
  for (const auto& session : carried.blob.sessions)
    if (session.pid > 0) handed_programs.push_back({{session.pid, 0}, session.master_fd});
  ending_programs.assign(handed_programs.size(), proc::LostProgram{});
  hangup_grace = grace;
  holding_programs.store(true);
}

int armed_signal(std::size_t i) { return i < std::size(kCrashSignals) ? kCrashSignals[i] : deadline_signal(); }

Status start_deadline(std::chrono::seconds deadline) {
  if (!deadline_made) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = deadline_signal();
    if (::timer_create(CLOCK_MONOTONIC, &event, &deadline_timer) != 0)
      return fail(Error::errno_error(errno).context("making the start-up deadline"));
    deadline_made = true;
  }
  itimerspec when{};
  when.it_value.tv_sec = std::max<time_t>(1, static_cast<time_t>(deadline.count()));
  if (::timer_settime(deadline_timer, 0, &when, nullptr) != 0)
    return fail(Error::errno_error(errno).context("starting the start-up deadline"));
  return {};
}

// Async-signal-safe. A deadline signal already sent still arrives; its
// handler then finds the state claimed or idle. `left`: what remained.
void cancel_deadline(itimerspec* left = nullptr) {
  if (!deadline_made) return;
  const itimerspec never{};
  ::timer_settime(deadline_timer, 0, &never, left);
}

}  // namespace

void end_handed_programs() {
  if (!holding_programs.exchange(false)) return;
  for (std::size_t i = 0; i < handed_programs.size(); ++i) {
    ending_programs[i] = handed_programs[i].program;
    const pid_t group = ::tcgetpgrp(handed_programs[i].master);
    if (group > 0) ending_programs[i].foreground = group;
  }
  proc::end_programs_now(ending_programs, hangup_grace);
}

namespace {

// One line to standard error that never waits for room: a pipe or a
// terminal is written through a non-blocking description of its own, a
// socket without waiting; a line that does not fit is dropped. The signals
// of a write are ignored by then, so a reader that has gone is an error.
// Async-signal-safe.
void write_line(const char* text, std::size_t size) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    (void)::send(STDERR_FILENO, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    return;
  }
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text, std::min<std::size_t>(size, PIPE_BUF));
  ::close(fd);
}

void write_line(const std::string& line) { write_line(line.data(), line.size()); }

std::string reason_line(const std::string& reason) {
  return fmt::format("plaxond: {}; giving every session back to the image that handed them over\n", reason);
}

// The previous image's limits, where a wrapper lowered them for this one.
// A lowered hard limit cannot be raised again: the soft one goes as high as
// it allows, and the previous image runs under it (failing too, where it
// binds). Async-signal-safe.
bool restore_limits(const Prepared& p) {
  bool bound = false;
  for (const auto& limit : p.limits) {
    rlimit want{limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &want) == 0) continue;
    rlimit now{};
    if (::getrlimit(limit.resource, &now) != 0) continue;
    want = {std::min<rlim_t>(limit.soft, now.rlim_max), now.rlim_max};
    (void)::setrlimit(limit.resource, &want);
    bound = bound || want.rlim_cur < limit.soft;
  }
  return bound;
}

// Async-signal-safe: the header in place, the carried descriptors kept and
// every other one closed by the exec, the previous image run again. Returns
// the exec's errno.
int run_previous_image(const std::string& header, const std::string& line) {
  const Prepared& p = *prepared;
  for (std::size_t done = 0; done < header.size();) {
    const ssize_t n = ::pwrite(p.staging.get(), header.data() + done, header.size() - done,
                               static_cast<off_t>(handoff::kHeaderOffset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(p.staging.get(), 0, SEEK_SET);
  handoff::mark_others_cloexec(p.keep);
  for (const int fd : p.keep) ::fcntl(fd, F_SETFD, 0);
  const bool bound = restore_limits(p);
  // A stop sent meanwhile stays pending, for the image that serves; a
  // deadline signal still on its way is dropped.
  reset_signals_for_plaxond();
  write_line(line);
  static constexpr char kBound[] =
      "plaxond: a hard resource limit lowered for this image binds the image it gives the sessions back to\n";
  if (bound) write_line(kBound, sizeof kBound - 1);
  ::syscall(SYS_execveat, p.image, "", p.argv.data(), environ, AT_EMPTY_PATH);
  return errno;
}

pid_t this_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A fault on the thread that gives the sessions back: nothing can give
// them back now, and a process that holds them must not stay.
[[noreturn]] void end_giving_back(int sig) {
  static constexpr char kLine[] =
      "plaxond: crashed while giving the sessions back (a fatal signal); the sessions it was handed are lost\n";
  ::signal(sig, SIG_DFL);
  write_line(kLine, sizeof kLine - 1);
  end_handed_programs();
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

extern "C" void give_back_on_signal(int sig) {
  const bool late = sig == deadline_signal();
  if (!late && state.load() == kArmed) cancel_deadline();
  int expected = kArmed;
  if (!state.compare_exchange_strong(expected, kGivingBack)) {
    // A give-back under way has no deadline left.
    if (expected == kGivingBack && late) return;
    if (expected == kGivingBack) {
      if (giver.load() == this_thread()) end_giving_back(sig);
      // Another thread gives the sessions back; its exec ends this one.
      for (;;) ::pause();
    }
    // Disarmed meanwhile: the signal does what it did before arming.
    for (std::size_t i = 0; i < before_arming.size(); ++i)
      if (armed_signal(i) == sig) ::sigaction(sig, &before_arming[i], nullptr);
    if (late) return;
    ::raise(sig);
    return;
  }
  giver.store(this_thread());
  run_previous_image(late ? prepared->deadline_header : prepared->crash_header,
                     late ? prepared->deadline_line : prepared->crash_line);
  // No way back: the signal, now at its default, ends the process.
  end_handed_programs();
  ::raise(sig);
}

extern "C" void lose_on_deadline(int) {
  if (state.load() != kUnreturnable) return;
  write_line(loss_line);
  end_handed_programs();
  ::_exit(1);
}

// A fault of a start with no way back: the programs go first, then the
// signal ends the process at its default. Once disarmed, it does what it
// did before.
extern "C" void lose_on_crash(int sig) {
  if (state.load() == kUnreturnable) {
    write_line(crash_loss_line);
    end_handed_programs();
    ::signal(sig, SIG_DFL);
  } else {
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
      if (kCrashSignals[i] == sig) ::sigaction(sig, &crashes_before_loss[i], nullptr);
  }
  // Blocked until this returns; a fault comes again by itself.
  ::raise(sig);
}

// No way back: a start that does not serve by the deadline ends, and the
// sessions it was handed end with it; so does one that crashes.
void arm_loss_deadline(std::chrono::seconds deadline) {
  loss_line = fmt::format("plaxond {} did not start within {} s; the sessions it was handed are lost\n",
                          kProductVersion, deadline.count());
  crash_loss_line = fmt::format(
      "plaxond {} crashed while starting (a fatal signal); the sessions it was handed are lost\n", kProductVersion);
  struct sigaction on_deadline {};
  on_deadline.sa_handler = lose_on_deadline;
  sigfillset(&on_deadline.sa_mask);
  struct sigaction on_crash {};
  on_crash.sa_handler = lose_on_crash;
  sigfillset(&on_crash.sa_mask);
  state.store(kUnreturnable);
  ::sigaction(deadline_signal(), &on_deadline, &deadline_before_loss);
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
    ::sigaction(kCrashSignals[i], &on_crash, &crashes_before_loss[i]);
  if (Status started = start_deadline(deadline); !started)
    log::print("plaxond: {}; a start that does not end is not ended\n", started.error().to_string());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Threads started while armed run on an alternate signal stack of their
// own: without one, a thread that overflows its stack cannot take the
// signal. (The sanitizers start threads themselves; see pthread_create.)
struct ThreadStart {
  void* (*start)(void*);
  void* arg;
};

void* run_with_signal_stack(void* raw) {
  const ThreadStart body = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  void* stack =
      ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack != MAP_FAILED) {
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kSignalStackBytes;
    ::sigaltstack(&alternate, nullptr);
  }
  // Also when the thread ends through pthread_exit, which unwinds.
  struct Release {
    void* stack;
    ~Release() {
      if (stack == MAP_FAILED) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      ::munmap(stack, kSignalStackBytes);
    }
  } release{stack};
  return body.start(body.arg);
}
#endif

std::terminate_handler terminate_before_arming = nullptr;

// An exception that leaves a thread: its text is the reason.
[[noreturn]] void give_back_on_terminate() {
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      (void)give_back_now(Error(e.what()));
    } catch (...) {
      (void)give_back_now(Error("an exception that is not a std::exception"));
    }
  }
  std::abort();
}

// This image serves: nothing runs the previous one any more.
void close_previous_image() {
  if (previous_image >= 0) ::close(previous_image);
  previous_image = -1;
}

Status install(Prepared& p, std::chrono::seconds deadline) {
  stack_t stack{};
  stack.ss_sp = main_signal_stack;
  stack.ss_size = sizeof main_signal_stack;
  if (::sigaltstack(&stack, nullptr) != 0) return fail(Error::errno_error(errno).context("setting the signal stack"));
  struct sigaction on_failure {};
  on_failure.sa_handler = give_back_on_signal;
  on_failure.sa_flags = SA_ONSTACK;
  sigfillset(&on_failure.sa_mask);
  prepared = &p;
  state.store(kArmed);
  for (std::size_t i = 0; i < before_arming.size(); ++i) ::sigaction(armed_signal(i), &on_failure, &before_arming[i]);
  terminate_before_arming = std::set_terminate(give_back_on_terminate);
  if (Status started = start_deadline(deadline); !started) {
    state.store(kIdle);
    std::set_terminate(terminate_before_arming);
    for (std::size_t i = 0; i < before_arming.size(); ++i) ::sigaction(armed_signal(i), &before_arming[i], nullptr);
    prepared = nullptr;
    return started;
  }
  return {};
}

}  // namespace

Status arm_give_back(const handoff::CarriedBlob& carried, proc::UniqueFd listener,
                     const std::filesystem::path& socket_dir, std::chrono::seconds deadline,
                     std::chrono::milliseconds hangup_grace) {
  if (carried.blob.previous_image_fd) previous_image = *carried.blob.previous_image_fd;
  list_handed_programs(carried, hangup_grace);
  auto armed = [&]() -> Status {
    if (carried.blob.given_back_because) return fail("they were given back to this image, which has no way back");
    if (!carried.blob.previous_image_fd) return fail("the image that handed them over left no way back");
    if (!listener) return fail("the carried listener could not be kept");
    auto p = std::make_unique<Prepared>();
    p->image = *carried.blob.previous_image_fd;
    p->blob = carried.blob;
    // The image that takes them back has nobody to give them to.
    p->blob.previous_image_fd.reset();
    p->limits = p->blob.previous_limits.value_or(std::vector<protocol::CarriedLimit>{});
    p->blob.previous_limits.reset();
    p->blob.listener_fd = listener.get();
    p->listener = std::move(listener);
    std::vector<handoff::SessionBodies> bodies;
    for (const auto& body : carried.bodies) {
      handoff::SessionBodies out;
      if (!body.ring.empty()) out.ring.emplace_back(body.ring);
      out.native = body.native;
      if (!body.pending.empty()) out.pending.emplace_back(body.pending);
      bodies.push_back(std::move(out));
    }
    PLAXON_TRY_ASSIGN(p->staging, handoff::open_staging_file(socket_dir, ::getpid()));
    p->keep = {p->listener.get(), p->staging.get()};
    for (const auto& session : p->blob.sessions) p->keep.push_back(session.master_fd);

    const std::string crash = fmt::format("plaxond {} crashed while starting (a fatal signal)", kProductVersion);
    const std::string late = fmt::format("plaxond {} did not start within {} s", kProductVersion, deadline.count());
    p->blob.given_back_because = std::string(kReasonRoom, ' ');
    PLAXON_TRY_ASSIGN(const std::string widest, handoff::encode_blob_header(p->blob));
    p->header_room = widest.size();
    p->blob.given_back_because = crash;
    Status ready = handoff::write_handoff_blob(p->staging.get(), p->blob, bodies, p->header_room);
    if (ready) ready = handoff::finish_staging(p->staging.get());
    if (!ready) return fail(std::move(ready.error()).context("writing the blob to give back"));
    PLAXON_TRY_ASSIGN(p->crash_header, handoff::encode_blob_header(p->blob, p->header_room));
    p->blob.given_back_because = late;
    PLAXON_TRY_ASSIGN(p->deadline_header, handoff::encode_blob_header(p->blob, p->header_room));
    p->crash_line = reason_line(crash);
    p->deadline_line = reason_line(late);
    p->args = handoff::handoff_arguments(handoff::own_arguments(), p->staging.get());
    p->argv = {const_cast<char*>("plaxond")};
    for (auto& arg : p->args) p->argv.push_back(arg.data());
    p->argv.push_back(nullptr);
    PLAXON_TRY(install(*p, deadline));
    p.release();
    return {};
  }();
  if (!armed) {
    not_armed_because = armed.error().to_string();
    arm_loss_deadline(deadline);
  }
  return armed;
}

bool give_back_armed() { return state.load() == kArmed; }

bool holding_handed_sessions() {
  const int now = state.load();
  return now == kArmed || now == kUnreturnable;
}

Error give_back_now(const Error& why) {
  // The deadline first: from here on it cannot land on this thread, and
  // one already sent to another finds the state claimed.
  itimerspec left{};
  if (state.load() == kArmed) {
    cancel_deadline(&left);
    sigset_t late;
    sigemptyset(&late);
    sigaddset(&late, deadline_signal());
    pthread_sigmask(SIG_BLOCK, &late, nullptr);
  }
  // Owned from here, before anything prepared is read: a disarm on another
  // thread now waits for the exec instead of freeing it.
  int expected = kArmed;
  if (!state.compare_exchange_strong(expected, kGivingBack)) {
    if (expected == kGivingBack && giver.load() != this_thread())
      for (;;) ::pause();  // another thread gives them back
    if (expected == kGivingBack) return Error("giving them back failed on this thread");
    return Error(not_armed_because.value_or("nothing was armed to give them back"));
  }
  giver.store(this_thread());
  (void)start_fault(StartPoint::giving_back);
  const std::string reason = fmt::format("plaxond {} did not start: {}", kProductVersion, why.to_string());
  protocol::Blob blob = prepared->blob;
  blob.given_back_because = reason;
  auto header = handoff::encode_blob_header(blob, prepared->header_room);
  // A reason too long for the room is cut at the start of a character.
  std::size_t cut = reason.size();
  while (header && header->size() > prepared->header_room && cut > 0) {
    cut = cut > 64 ? cut - 64 : 0;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    blob.given_back_because = reason.substr(0, cut);
    header = handoff::encode_blob_header(blob, prepared->header_room);
  }
  if (!header) {
    state.store(kArmed);  // still armed: a crash or the deadline may yet give them back
    if (deadline_made) ::timer_settime(deadline_timer, 0, &left, nullptr);
    return std::move(header.error()).context("writing the reason to give back");
  }
  const std::string line = reason_line(reason);
  std::fflush(nullptr);
  const int err = run_previous_image(*header, line);
  return Error::errno_error(err).context("running the previous image again");
}

void disarm_give_back() {
  holding_programs.store(false);
  int expected = kArmed;
  if (!state.compare_exchange_strong(expected, kIdle)) {
    if (expected == kGivingBack)
      for (;;) ::pause();
    if (expected == kUnreturnable && state.compare_exchange_strong(expected, kIdle)) {
      cancel_deadline();
      ::sigaction(deadline_signal(), &deadline_before_loss, nullptr);
      for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
        ::sigaction(kCrashSignals[i], &crashes_before_loss[i], nullptr);
    }
    close_previous_image();
    return;
  }
  cancel_deadline();
  std::set_terminate(terminate_before_arming);
  for (std::size_t i = 0; i < before_arming.size(); ++i) ::sigaction(armed_signal(i), &before_arming[i], nullptr);
  // No handler reads it now: one that began before the exchange owns it
  // and never returns here, one that begins after it finds the state idle.
  delete prepared;
  prepared = nullptr;
  close_previous_image();
}

}  // namespace plaxon::daemon

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every thread, whichever library starts it, is made here (the sanitizers
// make their own threads and keep this one out).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (plaxon::daemon::state.load() != plaxon::daemon::kArmed) return real(thread, attr, start, arg);
  auto* body = new (std::nothrow) plaxon::daemon::ThreadStart{start, arg};
  if (!body) return EAGAIN;
  const int rc = real(thread, attr, plaxon::daemon::run_with_signal_stack, body);
  if (rc != 0) delete body;
  return rc;
}
#endif
