// Runs the built `plaxon` against the real `plaxond` in a private sandbox
// (its own HOME, XDG directories and daemon socket); the daemon the client
// starts is stopped when the sandbox goes. Every wait has a deadline.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plaxon::e2e_client {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

/// Polls `done` every 50 ms until it holds or 20 seconds have passed.
bool wait_until(const std::function<bool()>& done);

/// A line of `text` that is `line`, or that ends with it behind the shell's
/// prompt: input that arrives before the first prompt is echoed ahead of
/// it, and its output follows the prompt.
bool has_line(const std::string& text, const std::string& line);

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path socket() const { return dir_ / "run" / "plaxond.sock"; }
  /// "NAME=value" entries the client runs with.
  const std::vector<std::string>& env() const { return env_; }
  void set_env(const std::string& name, const std::string& value);

  /// Runs the client with `args`; standard input is `input`.
  ProgramRun plaxon(const std::vector<std::string>& args, const std::string& input = "") const;
  /// Runs any program with the sandbox's environment.
  ProgramRun program(const std::vector<std::string>& argv, const std::string& input = "") const;

  /// The daemon's process id from the socket's peer credentials.
  std::optional<int> daemon_pid() const;

 private:
  fs::path dir_;
  std::vector<std::string> env_;
};

/// A shell session whose foreground job is `sleep`, started in `box`; waits
/// until the daemon reports it as running a command, which makes it busy.
/// Fails the test when it does not.
void start_busy_session(const Sandbox& box);

fs::path bin_dir();

/// The sanitizers' option variables, passed on to the programs a test runs.
inline constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};
std::string read_file(const fs::path& path);

/// A program started on a new 30x100 pty.
struct PtyChild {
  int master = -1;
  int slave = -1;  ///< still open here: the caller closes or keeps it
  int pid = -1;
};
/// `plaxon ARGS` with the pty's slave as its controlling terminal, standard
/// input and error, and standard output unless `output_apart` (then
/// /dev/null: the keys travel over the socket), in the sandbox's directory
/// and environment. `master` is -1 when no pty could be opened.
PtyChild spawn_client_on_pty(const Sandbox& sandbox, const std::vector<std::string>& args, bool output_apart);

}  // namespace plaxon::e2e_client
