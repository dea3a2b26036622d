// Measures the "git:" resource on a large repository: from writing one file
// to the "git_changed" event that reports it (the file-system debounce, the
// resource's own debounce and one status pass), beside the same
// `git status` run alone in the same repository.
//
//   git_status_driver PLAXOND [FILES]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_fd.hpp"
#include "socket_client.hpp"

namespace fs = std::filesystem;
namespace ctl = plaxon::protocol::control;
using plaxon::protocol::Control;
using Clock = std::chrono::steady_clock;
using plaxon::bench::connect_to;
using plaxon::bench::next_control;
using plaxon::bench::start_daemon;

namespace {

// Must be at least 1, since main dereferences max_element over the samples. An even count also
// ends on a restoring round, so the plain status runs see the committed text.
constexpr int kRounds = 10;
constexpr int kFilesPerDir = 100;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "git_status_driver: {}\n", why);
  std::exit(1);
}

// std::system gives a wait status, so a nonzero exit, a death by signal and a shell that could not
// start all end the run.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// Returns a command prefix to which callers add the subcommand. The identity lets the commit work
// without any user configuration, and turning off gc and maintenance keeps background repacking
// out of the timings. The path sits in single quotes, so it must not contain one.
std::string git(const fs::path& repo) {
  return fmt::format(
      "git -C '{}' -c user.name=Bench -c user.email=bench@example.org -c init.defaultBranch=main "
      "-c commit.gpgsign=false -c gc.auto=0 -c maintenance.auto=false",
      repo.string());
}

void make_repository(const fs::path& repo, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = repo / fmt::format("d{:04}", i / kFilesPerDir);
    // The first file of each hundred makes the directory, because ofstream does not create missing
    // ones.
    if (i % kFilesPerDir == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{:03}.txt", i % kFilesPerDir)) << "line " << i << "\n";
  }
  shell(git(repo) + " init -q");
  shell(git(repo) + " add -A");
  shell(git(repo) + " commit -q -m files");
}

// Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
// upper middle value: of 10 samples, index 5, the sixth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Reads events until a "git_changed" names `path` as updated or removed.
void wait_for_change(int fd, const std::string& path) {
  // Blocks without a time limit; frames that are not events, and events about other paths, are
  // passed over.
  for (;;) {
    auto frame = plaxon::protocol::read_frame_fd(fd);
    if (!frame || !*frame) die("the daemon closed the connection");
    auto* event = (*frame)->get<plaxon::protocol::Event>();
    if (!event) continue;
    auto* changed = event->get_if<plaxon::protocol::event::GitChanged>();
    if (!changed) continue;
    for (const auto& entry : changed->updated_statuses)
      if (entry.path == path) return;
    for (const auto& removed : changed->removed_paths)
      if (removed == path) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: git_status_driver PLAXOND [FILES]");
  const int files = argc > 2 ? std::atoi(argv[2]) : 100'000;
  // A write to a closed socket then returns an error instead of killing the process, and the next
  // read reports the lost connection.
  signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/plaxond-gitbench-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const auto [daemon, socket] = start_daemon(argv[1], root);  // also the private HOME git uses below
  if (daemon < 0) die("plaxond did not start");
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  make_repository(repo, files);

  const int fd = connect_to(socket);
  if (fd < 0) die("plaxond did not start");

  ctl::Hello hello;
  hello.client = "git_status_driver";
  hello.caps = {"events", "resources", "fs_watch", "git"};
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(hello));
  // Waiting for the reply here keeps the handshake out of the first status time.
  if (!next_control(fd)) die("no hello reply");
  ctl::SubscribeResource subscribe;
  subscribe.resource = "git:" + repo.string();
  subscribe.seq = 1;
  const auto subscribed_at = Clock::now();
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(subscribe));
  for (;;) {
    auto frame = plaxon::protocol::read_frame_fd(fd);
    if (!frame || !*frame) die("the daemon closed the connection");
    if (auto* event = (*frame)->get<plaxon::protocol::Event>();
        event && event->is<plaxon::protocol::event::GitChanged>())
      break;
    if (auto* c = (*frame)->get<Control>(); c && c->is<ctl::Error>()) die("subscribe failed");
  }
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - subscribed_at).count();

  const std::string path = "d0000/f000.txt";
  std::vector<double> refresh;
  for (int i = 0; i < kRounds; ++i) {
    // Odd rounds put the committed text back, so every round is a change.
    const auto start = Clock::now();
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the wait begins.
    std::ofstream(repo / path) << (i % 2 == 0 ? fmt::format("edited {}\n", i) : std::string("line 0\n"));
    wait_for_change(fd, path);
    refresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Comes after the sample is taken, so the pause is not part of the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ::close(fd);

  std::vector<double> alone;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    // Without optional locks, status does not write a refreshed index back, so one run leaves the
    // next the same work. The time includes starting the shell.
    shell(
        fmt::format("git --no-optional-locks -C '{}' status --porcelain=v2 -z --branch --untracked-files=all "
                    ">/dev/null",
                    repo.string()));
    alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  fmt::print("git resource  {} files  first status {:7.1f} ms\n", files, first_ms);
  fmt::print(
      "git resource  {} files  one-file change to event  median {:7.1f} ms  max {:7.1f} ms  ({} rounds; "
      "500 ms of it is the two debounces)\n",
      files, median(refresh), *std::max_element(refresh.begin(), refresh.end()), kRounds);
  fmt::print("git status    {} files  alone                     median {:7.1f} ms  max {:7.1f} ms  ({} runs)\n", files,
             median(alone), *std::max_element(alone.begin(), alone.end()), kRounds);

  std::fflush(stdout);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // Removal comes after the daemon has been reaped. With the error code it does not throw on a
  // file system error, and a leftover directory does not change the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
