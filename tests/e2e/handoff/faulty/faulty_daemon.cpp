// plaxond with faults a test injects into a start with --handoff through the
// handoff's interface. PLAXOND_TEST_FAIL_START set makes the start fail
// before it takes a session over; PLAXOND_TEST_CRASH_START ("segv" or
// "abort") makes it crash there; PLAXOND_TEST_START_FAULT names one of:
//   early-segv   a segfault right after the way back is armed
//   throw        an exception after the start-up steps
//   descriptors  every descriptor taken before the start-up steps
//   overflow     a stack overflow on one of the runtime's threads (a lane)
//   hang         a start that never ends
//   adopt-hang   a start that hangs as it adopts the first session
//   adopt-fail   a start whose adoption of the second session fails
//   stop-then-fail  once a connection waits on the listener, the stop
//                PLAXOND_TEST_STOP_SIGNAL names (INT, TERM, ...) to itself,
//                then a start that fails
//   crash-giving-back  a start that fails, then a segfault on the thread
//                that gives the sessions back
//   fail-once    a start that fails, its fault gone from what the image
//                given the sessions back reads
//   slow-giving-back  a start that fails on its first thread, whose
//                give-back then takes 3 s (past a short deadline)
//   fill-stderr  a start that fills its standard error (a pipe nobody
//                reads) and then fails
//   spoil-second a start that puts /dev/null over the second carried
//                terminal (by descriptor number) and then fails: the image
//                given the sessions back refuses that session
// PLAXOND_TEST_LETTING_GO_PAUSE_MS makes every session of a handoff pause
// that long as it lets go of its terminal, with commands still arriving.
// PLAXOND_TEST_SHORTAGE=<where>:<n> makes the next n allocations of the
// thread fail, once, where a session lets go of its terminal ("letting-go")
// or begins to end ("ending").
// The shipped daemon reads none of them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "async/lanes.hpp"
#include "failing_allocations.hpp"
#include "session/carry.hpp"

#include "daemon/handoff_out.hpp"
#include "daemon/main.hpp"

namespace {

using plaxon::Status;
using plaxon::daemon::StartPoint;

// Frames smaller than a page, so that the stack pointer itself runs into
// the guard page (larger ones could jump past it); the volatile frame keeps
// it a real recursion, and the flag one that could end.
volatile bool overflow_stops = false;

int overflow(int depth) {
  if (overflow_stops) return depth;
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = frame[0];
  return overflow(depth + 1) + frame[0];
}

void never_end() {
  for (;;) ::pause();
}

// A page that may not be touched: a real fault, which the sanitizers
// leave to the signal (a null store they would report and end on).
void segfault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

int adopting_calls = 0;

std::atomic<bool> shortage_armed{false};

// Arms PLAXOND_TEST_SHORTAGE where it names `where`, the first time only.
void shortage_at(std::string_view where) {
  const char* named = std::getenv("PLAXOND_TEST_SHORTAGE");
  if (!named) return;
  const std::string_view spec(named);
  const std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos || spec.substr(0, colon) != where) return;
  if (shortage_armed.exchange(true)) return;
  plaxon::test::fail_allocations(std::atoi(named + colon + 1));
}

// PLAXOND_TEST_LETTING_GO_PAUSE_MS, read once.
std::optional<std::chrono::milliseconds> letting_go_pause() {
  const char* pause = std::getenv("PLAXOND_TEST_LETTING_GO_PAUSE_MS");
  if (!pause) return std::nullopt;
  return std::chrono::milliseconds(std::atoi(pause));
}

// Writes to standard error until it takes no more, through a
// non-blocking description of its own.
void fill_stderr() {
  const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {}
  ::close(fd);
}

// Waits (at most 10 s) until a connection is queued on the carried
// listener, which this start never accepts.
void wait_for_a_queued_connection() {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    pollfd waiting{fd, POLLIN, 0};
    ::poll(&waiting, 1, 10'000);
    return;
  }
}

int stop_signal() {
  const char* named = std::getenv("PLAXOND_TEST_STOP_SIGNAL");
  for (int sig = 1; named && sig < NSIG; ++sig)
    if (const char* abbrev = ::sigabbrev_np(sig); abbrev && std::string_view(abbrev) == named) return sig;
  return SIGTERM;
}

// The carried terminals are the masters this image holds: descriptors
// whose link names the pty multiplexer. /dev/null goes over the second.
void spoil_second_terminal() {
  std::vector<int> masters;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.ends_with("ptmx")) masters.push_back(std::atoi(entry.path().filename().c_str()));
  }
  std::sort(masters.begin(), masters.end());
  if (masters.size() < 2) return;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, masters[1]);
  ::close(null);
}

Status fault_at(std::string_view fault, StartPoint point) {
  if (fault == "early-segv" && point == StartPoint::armed) segfault();
  if (fault == "slow-giving-back" && point == StartPoint::armed) return plaxon::fail("the injected start failure");
  if (fault == "slow-giving-back" && point == StartPoint::giving_back)
    std::this_thread::sleep_for(std::chrono::seconds(3));
  if (fault == "fill-stderr" && point == StartPoint::prepared) {
    fill_stderr();
    return plaxon::fail("the injected start failure");
  }
  if (point == StartPoint::adopting) {
    ++adopting_calls;
    if (fault == "adopt-hang") never_end();
    if (fault == "adopt-fail" && adopting_calls == 2) return plaxon::fail("the injected adoption failure");
  }
  if (fault == "stop-then-fail" && point == StartPoint::prepared) {
    wait_for_a_queued_connection();
    ::kill(::getpid(), stop_signal());
    return plaxon::fail("the injected start failure");
  }
  if (fault == "crash-giving-back" && point == StartPoint::prepared) return plaxon::fail("the injected start failure");
  if (fault == "spoil-second" && point == StartPoint::prepared) {
    spoil_second_terminal();
    return plaxon::fail("the injected start failure");
  }
  if (fault == "fail-once" && point == StartPoint::prepared) {
    ::unsetenv("PLAXOND_TEST_START_FAULT");  // the image given the sessions back starts
    return plaxon::fail("the injected start failure");
  }
  if (fault == "crash-giving-back" && point == StartPoint::giving_back) segfault();
  if (fault == "descriptors" && point == StartPoint::before_prepare)
    while (::open("/dev/null", O_RDONLY) >= 0) {}
  if (point != StartPoint::prepared) return {};
  if (fault == "throw") throw std::runtime_error("the injected exception");
  if (fault == "overflow") {
    std::promise<void> never;
    boost::asio::post(plaxon::async::pick_lane(boost::asio::system_executor()), [] { overflow(0); });
    never.get_future().wait();
  }
  if (fault == "hang") never_end();
  return {};
}

}  // namespace

// Replace the product's, which do nothing.
void plaxon::session::letting_go_fault() {
  static const std::optional<std::chrono::milliseconds> pause = letting_go_pause();
  if (pause) std::this_thread::sleep_for(*pause);
  shortage_at("letting-go");
}

void plaxon::session::ending_fault() { shortage_at("ending"); }

int main(int argc, char** argv) {
  const bool fail_start = std::getenv("PLAXOND_TEST_FAIL_START") != nullptr;
  const char* crash = std::getenv("PLAXOND_TEST_CRASH_START");
  const char* named = std::getenv("PLAXOND_TEST_START_FAULT");
  const std::optional<std::string> start_fault = named ? std::optional<std::string>(named) : std::nullopt;
  plaxon::daemon::HandoffFaults faults;
  faults.at_start = [=](StartPoint point) -> Status {
    if (start_fault) return fault_at(*start_fault, point);
    if (point != StartPoint::prepared) return {};
    if (fail_start) return plaxon::fail("the injected start failure");
    if (crash && std::string_view(crash) == "abort") std::abort();
    if (crash) ::raise(SIGSEGV);
    return {};
  };
  plaxon::daemon::inject_handoff_faults(faults);
  return plaxon::daemon::daemon_main(argc, argv);
}
