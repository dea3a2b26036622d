// Helpers for tests that run real programs on a pty under an io_context.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "proc/spawn.hpp"
#include "pty/master.hpp"
#include "pty/spawn_pty.hpp"

namespace plaxon::pty::testing {

inline PtyChild start_on_pty(std::string script, WindowSize size = {24, 80}) {
  PtyChildSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  spec.size = size;
  auto child = spawn_on_pty(spec);
  EXPECT_TRUE(child) << child.error().to_string();
  return std::move(*child);
}

/// Reads program output until `marker` appeared (or the pty closed); returns all of it.
inline boost::asio::awaitable<std::string> read_until(PtyMaster& master, std::string_view marker) {
  std::string seen;
  char buf[4096];
  while (seen.find(marker) == std::string::npos) {
    auto n = co_await read_master(master, buf);
    if (!n || *n == 0) break;
    seen.append(buf, *n);
  }
  co_return seen;
}

/// Runs `body` to completion on a fresh io_context.
template <class F>
void run_coro(F body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(done);
}

/// Kills the child's session group and reaps it unless the test already
/// reaped it (then its id may belong to someone else and is left alone).
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    ::kill(-pid, SIGKILL);
    proc::kill_and_reap(pid);
  }
};

}  // namespace plaxon::pty::testing
