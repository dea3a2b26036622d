// Test support: a scratch tree with its own HOME, runtime, state and config
// directories, executable scripts, and a fake daemon that serves the socket
// from a thread of the test (hello, list, and "D" frames echoed back).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paths/environment.hpp"
#include "proc/fd.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::lifecycle::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch();
  ~Scratch();
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& name) const { return root_ / name; }
  /// HOME, XDG_RUNTIME_DIR, XDG_STATE_HOME, XDG_CONFIG_HOME under the root,
  /// PATH = root/fakebin then the system's, and `extra`.
  paths::Environment env(std::vector<paths::Environment::Entry> extra = {}) const;
  /// The daemon socket of env().
  fs::path socket() const;

 private:
  fs::path root_;
};

/// Writes `body` to `path` (parents created), mode 0755.
void write_script(const fs::path& path, const std::string& body);
/// The whole content of a file, or none.
std::optional<std::string> read_file(const fs::path& path);

struct FakeDaemonOptions {
  bool answer = true;           ///< false: accepts and reads, never replies
  bool answer_requests = true;  ///< false: answers the hello alone
  std::optional<std::string> version = "9.9.9+1";
  std::vector<protocol::SessionInfo> sessions;
  /// Bind only after something was written to this FIFO (created here).
  std::optional<fs::path> trigger_fifo;
};

class FakeDaemon {
 public:
  FakeDaemon(fs::path socket, FakeDaemonOptions options);
  ~FakeDaemon();
  /// What was written to the trigger FIFO (once the thread read it).
  std::string trigger_text() const;

 private:
  void run();
  void serve(int fd);
  bool bind_socket();

  fs::path socket_;
  FakeDaemonOptions options_;
  proc::UniqueFd listen_;
  proc::UniqueFd stop_read_, stop_write_;
  std::atomic<bool> triggered_{false};
  std::string trigger_text_;
  std::thread thread_;
};

}  // namespace plaxon::lifecycle::testing
