// The `server` verbs against the real daemon: on this machine, and on a
// "remote" sandbox reached through a real sshd on loopback with `-H`.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "sshd_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ServerLocal : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test meets a daemon left in
  // another's sandbox.
  Sandbox sandbox;
};

TEST_F(ServerLocal, StatusShowsTheDaemonAndItsSessionsInTextAndJson) {
  // Has to run before the first `tab create`. Asking for the status succeeds with no daemon there,
  // and the text still names the socket that was tried.
  const auto before = sandbox.plaxon({"server", "status"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_TRUE(contains(before.out, "daemon:  not running (" + sandbox.socket().string() + ")\n")) << before.out;

  ASSERT_EQ(sandbox.plaxon({"tab", "create", "--name", "idle"}).status, 0);
  const auto pid = sandbox.daemon_pid();
  ASSERT_TRUE(pid);
  const auto text = sandbox.plaxon({"server", "status"});
  // The leading newline in the pattern means the daemon's line is not the first one printed; `\S+`
  // leaves the version open, while the pid must be the one read from the sandbox.
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\ndaemon:  \\S+ pid " + std::to_string(*pid) + " \\(")))
      << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  \\S+ +idle +\\S+ +nobody attached — "))) << text.out;
  const auto json = sandbox.plaxon({"server", "status", "--json"});
  EXPECT_TRUE(contains(json.out, "\"pid\": " + std::to_string(*pid))) << json.out;
  EXPECT_TRUE(contains(json.out, "\"name\": \"idle\"")) << json.out;
}

TEST_F(ServerLocal, StopRefusesWhileASessionRunsAndForceStopsIt) {
  // Nothing to stop counts as success, status 0, which keeps it apart from the 3 of a refusal
  // below.
  const auto nothing = sandbox.plaxon({"server", "stop"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "no daemon is running\n");

  start_busy_session(sandbox);
  const auto pid = sandbox.daemon_pid();
  const auto refused = sandbox.plaxon({"server", "stop"});
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  // `regex_match` must cover the whole output and `.` does not cross a newline, so exactly one
  // bullet, for one session, may follow the first line.
  EXPECT_TRUE(
      std::regex_match(refused.out, std::regex("1 session is still working on this machine; wait, or pass --force\n"
                                               "  • \\S+ — .+\n")))
      << refused.out;
  EXPECT_EQ(sandbox.daemon_pid(), pid);

  const auto forced = sandbox.plaxon({"server", "stop", "--force", "--json"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  // The whole object is compared: `busy` is empty even though a busy session was running, since a
  // forced stop is not held up by it.
  EXPECT_EQ(forced.out, "{\n  \"stopped\": true,\n  \"busy\": [],\n  \"message\": \"stopped pid " +
                            std::to_string(*pid) + "\"\n}\n");
  // Checked without waiting, so the stop may return only once the daemon is gone.
  EXPECT_FALSE(sandbox.daemon_pid());
}

// The command has just started: no periodic probe has seen it yet, so stop
// must look at the foreground itself.
TEST_F(ServerLocal, StopRefusesACommandStartedAMomentAgo) {
  const auto started = sandbox.dir() / "started";
  // The marker file appears only when the command itself runs, and `exec` then turns that same
  // process into the sleep. Waiting for the file therefore rules out a stop sent before the
  // command had begun.
  const auto run = sandbox.plaxon({"tab", "run", "sh -c 'touch " + started.string() + "; exec sleep 300'"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }));
  const auto pid = sandbox.daemon_pid();
  const auto refused = sandbox.plaxon({"server", "stop"});
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  EXPECT_TRUE(refused.out.starts_with("1 session is still working on this machine")) << refused.out;
  EXPECT_EQ(sandbox.daemon_pid(), pid);
}

// A session whose own program is a command is busy while it lives; one
// whose program is a shell at its prompt is not.
TEST(ServerStop, ASessionsOwnCommandKeepsTheDaemonRunning) {
  // `sh` is listed both ways: with `-c` it counts as a command and keeps the daemon up, bare it
  // sits at a prompt and does not. The program's name alone cannot decide.
  const struct {
    std::vector<std::string> program;
    bool busy;
  } cases[] = {
      {{"sleep", "300"}, true},
      {{"sh", "-c", "sleep 300; echo done"}, true},
      {{"sh"}, false},
      {{}, false},  // the login shell
  };
  for (const auto& c : cases) {
    // A sandbox for each case: an earlier case's session would spoil the count in "1 session", and
    // the idle cases leave their daemon stopped.
    Sandbox box;
    std::vector<std::string> create = {"tab", "create"};
    // The first case becomes `tab create -- sleep 300`; the separator keeps the program's own
    // options, such as `-c`, from being read as the client's. With no program it is left out.
    if (!c.program.empty()) create.push_back("--");
    create.insert(create.end(), c.program.begin(), c.program.end());
    const auto made = box.plaxon(create);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const auto pid = box.daemon_pid();
    const auto stop = box.plaxon({"server", "stop"});
    if (!c.busy) {
      EXPECT_EQ(stop.status, 0) << made.out << stop.out << stop.err;
      EXPECT_FALSE(box.daemon_pid());
      continue;
    }
    EXPECT_EQ(stop.status, 3) << made.out << stop.out << stop.err;
    EXPECT_TRUE(stop.out.starts_with("1 session is still working on this machine")) << stop.out;
    EXPECT_EQ(box.daemon_pid(), pid);
    const auto forced = box.plaxon({"server", "stop", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_FALSE(box.daemon_pid());
  }
}

// Closing a tab or forcing the daemon to stop hangs up the session's
// programs, as closing a terminal does: one that traps SIGHUP cleans up; one
// that ignores it is killed after the grace. The ending's reason is kept.
TEST(SessionHangup, CloseAndForcedStopHangUpBeforeTheyKill) {
  // The reason tells who ended the session, not how its process died: the trapping script exits by
  // itself with 0, yet closing its tab is recorded as "killed", the same as for the one that
  // ignores the signal.
  const struct {
    bool stop;  // `server stop --force`, else `tab close`
    bool ignores;
    std::string reason;
  } cases[] = {
      {false, false, "killed"},
      {false, true, "killed"},
      {true, false, "daemon_stopped"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    // Set before the first command, since that one starts the daemon. The short grace also keeps
    // the case that ignores the hang-up quick.
    box.set_env("PLAXOND_HANGUP_GRACE_MS", "200");
    const auto log = box.dir() / "signals.log";
    const auto ready = box.dir() / "ready";
    // An ignored signal stays ignored across fork and exec, so with `trap '' HUP` the sleeping
    // child ignores it as well and only a kill ends the two. A trap with a command is reset in the
    // child instead.
    const std::string trap = c.ignores ? "trap '' HUP" : "trap 'echo HUP >> " + log.string() + "; exit 0' HUP";
    // The shell waits in `wait`, which a trapped signal ends at once, and
    // not on a command in the foreground, whose end a trap waits for (a
    // hang-up that comes as it starts one is caught by the child before it
    // drops the shell's trap, and the trap would then run a second later,
    // past the grace). The child marks the script ready once it has dropped
    // the trap.
    const std::string script = trap + "; (: > " + ready.string() + "; exec sleep 1000) & wait";
    const auto made = box.plaxon({"tab", "create", "--json", "--", "sh", "-c", script});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::smatch m;
    // Takes the id from the compact JSON: `{"id":"abc"` gives `abc`. It is needed both to close
    // the tab and to find its record afterwards.
    ASSERT_TRUE(std::regex_search(made.out, m, std::regex("\\{\"id\":\"([^\"]+)\""))) << made.out;
    const std::string id = m[1].str();
    // The script sets its trap before it starts the child that makes this file, so once the file
    // exists the trap is in place. A hang-up sent earlier could end the shell with nothing logged.
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }));

    const auto ended = c.stop ? box.plaxon({"server", "stop", "--force"}) : box.plaxon({"tab", "close", id});
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    // `[^}]*` cannot leave the object that holds the id, so a reason in another session's record
    // does not match.
    const std::regex buried("\"id\":\\s*\"" + id + "\"[^}]*\"reason\":\\s*\"" + c.reason + "\"");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(read_file(box.dir() / "run" / "tombstones.json"), buried); }))
        << read_file(box.dir() / "run" / "tombstones.json");
    // The terminal's own hang-up, when its master closes, may come second.
    const std::string logged = read_file(log);
    // In the ignoring case nothing writes to the log, so any text there would mean the trap had
    // run.
    if (c.ignores)
      EXPECT_EQ(logged, "") << c.stop;
    else
      EXPECT_TRUE(logged == "HUP\n" || logged == "HUP\nHUP\n") << c.stop << logged;
  }
}

TEST_F(ServerLocal, HandoffKeepsThePidAndTheSessions) {
  // Asked before any session exists: having no daemon is a success with null fields, not an error.
  const auto none = sandbox.plaxon({"server", "handoff", "--json"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(
      none.out,
      "{\"pid\":null,\"from\":null,\"to\":null,\"sessions\":0,\"message\":\"no daemon is running; the next client "
      "to connect starts this build\"}\n");

  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(sandbox.plaxon({"tab", "create", "--name", name}).status, 0);
  const auto pid = sandbox.daemon_pid();
  ASSERT_TRUE(pid);
  const auto handed = sandbox.plaxon({"server", "handoff"});
  ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
  EXPECT_TRUE(std::regex_match(
      handed.out, std::regex("pid " + std::to_string(*pid) + " is now plaxond \\S+; 3 of 3 session\\(s\\) carried\n")))
      << handed.out;
  // The same pid means the same process still serves, so a handoff that moved the sessions to a
  // second process would fail here.
  EXPECT_EQ(sandbox.daemon_pid(), pid);
}

TEST_F(ServerLocal, LogsPrintTheTailAndTheMissingText) {
  const auto log = sandbox.dir() / "daemon.log";
  sandbox.set_env("PLAXOND_LOG", log.string());
  const auto missing = sandbox.plaxon({"server", "logs"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_TRUE(missing.out.starts_with("no log yet at " + log.string() + "\nThe daemon writes one only")) << missing.out;
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next command reads it. The last line has no newline on purpose: the output below ends with one
  // all the same.
  std::ofstream(log) << "one\ntwo\nthree";
  EXPECT_EQ(sandbox.plaxon({"server", "logs", "-n", "2"}).out, "two\nthree\n");
  // Zero asks for the whole file, not for no lines.
  EXPECT_EQ(sandbox.plaxon({"server", "logs", "--lines", "0"}).out, "one\ntwo\nthree\n");
  EXPECT_EQ(sandbox.plaxon({"server", "logs", "--path"}).out, log.string() + "\n");
}

TEST_F(ServerLocal, LogsFollowAppendedBytesAndStartOverAfterTruncation) {
  const auto log = sandbox.dir() / "daemon.log";
  const auto out = sandbox.dir() / "follow.out";
  sandbox.set_env("PLAXOND_LOG", log.string());
  std::ofstream(log) << "old\n";
  // Spawned by hand because following does not end by itself; its output goes to a file that can
  // be read again while it runs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{(bin_dir() / "plaxon").string(), "server", "logs", "-f"};
  // These lists hold pointers into the strings of `argv` and `env`, which must stay alive and
  // unchanged until the spawn; both lists end with a null pointer, as the call requires.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = sandbox.env();
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Must be an ASSERT: with `pid` still -1, the `kill` at the end would signal every process this
  // user may signal.
  ASSERT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // From here on the checks are EXPECTs, so a failed one still reaches the `kill` and `waitpid`
  // that end the follower.
  EXPECT_TRUE(wait_until([&] { return read_file(out) == "old\n"; })) << read_file(out);
  // No newline is written: the follower must pass on bytes as they come, not wait for a full line.
  std::ofstream(log, std::ios::app) << "partial";
  EXPECT_TRUE(wait_until([&] { return read_file(out) == "old\npartial"; })) << read_file(out);
  // The file shrinks from the 11 bytes already followed to 3. Reading on from offset 11 would show
  // nothing, so the follower has to return to the start and print `new` once.
  std::ofstream(log, std::ios::trunc) << "new";
  EXPECT_TRUE(wait_until([&] { return read_file(out) == "old\npartialnew"; })) << read_file(out);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ServerLocal, VersionTableNamesTheRunningDaemon) {
  ASSERT_EQ(sandbox.plaxon({"tab", "create", "--name", "v"}).status, 0);
  const auto table = sandbox.plaxon({"version"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nplaxond local +\\S+ +proto \\d+"))) << table.out;
  EXPECT_TRUE(contains(table.out, "socket " + sandbox.socket().string() + " (via PLAXOND_SOCK)")) << table.out;
}

class ServerService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox.dir() / "fake");
    for (const char* name : {"systemctl", "loginctl"}) {
      const auto path = sandbox.dir() / "fake" / name;
      // Both fakes append their name and arguments to one file, which records the order of calls
      // across the two programs. The first matching branch answers; a call without one, such as
      // `--user daemon-reload`, just exits 0. `is-active` gives 3, systemctl's status for a unit
      // that is not running.
      std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << calls().string() << "\n"
                          << "case \"$*\" in\n"
                          << "  *is-active*) exit 3;;\n"
                          << "  *enable-linger*) echo 'Could not enable linger: no bus' >&2; exit 1;;\n"
                          << "  show-user*) echo no;;\n"
                          << "  '--user show'*) printf "
                             "'LoadState=loaded\\nActiveState=active\\nMainPID=0\\nUnitFileState=enabled\\n';;\n"
                          << "esac\nexit 0\n";
      fs::permissions(path, fs::perms::owner_all);
    }
    // The fakes' directory comes first, so a lookup through PATH finds them before the real tools
    // in `/usr/bin`.
    sandbox.set_env("PATH", (sandbox.dir() / "fake").string() + ":" + (bin_dir()).string() + ":/usr/bin:/bin");
  }
  fs::path calls() const { return sandbox.dir() / "calls"; }
  fs::path unit() const { return sandbox.dir() / "config" / "systemd" / "user" / "plaxond.service"; }
  Sandbox sandbox;
};

TEST_F(ServerService, InstallWritesTheUnitAndEnablesItWithLinger) {
  const auto installed = sandbox.plaxon({"server", "service", "install"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const auto daemon = fs::canonical(bin_dir() / "plaxond").string();
  // The socket is written into the unit because a systemd user service does not inherit the
  // environment of the shell that installed it.
  EXPECT_EQ(read_file(unit()), "[Unit]\nDescription=plaxond session host\n\n[Service]\nExecStart=\"" + daemon +
                                   "\" serve\nRestart=on-failure\nEnvironment=\"PLAXOND_SOCK=" +
                                   sandbox.socket().string() + "\"\n\n[Install]\nWantedBy=default.target\n");
  // The order counts: the probe comes first, and the reload precedes `enable` so that systemd
  // knows the new unit by then. Linger comes last, as an extra that may fail.
  EXPECT_EQ(read_file(calls()),
            "systemctl --user is-active --quiet plaxond.service\nsystemctl --user daemon-reload\n"
            "systemctl --user enable --now plaxond.service\nloginctl enable-linger\n");
  // The fake refuses linger, yet the install exits 0: the tool's own error is quoted and the user
  // is told the command to run.
  EXPECT_EQ(installed.out, "installed plaxond.service → " + unit().string() +
                               "\nplaxond now starts at login and restarts if it crashes.\n"
                               "linger could not be enabled (Could not enable linger: no bus); to keep the daemon "
                               "alive after logout, run:\n    loginctl enable-linger $USER\n");

  const auto status = sandbox.plaxon({"server", "service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(contains(status.out, "unit:    " + unit().string() + " (present)\n")) << status.out;
  // Built from the fakes' canned answers: ActiveState and UnitFileState give "active (enabled)",
  // and the `no` from `show-user` gives the linger line.
  EXPECT_TRUE(contains(status.out, "service: active (enabled)\nlinger:  no — the daemon dies at logout")) << status.out;

  const auto removed = sandbox.plaxon({"server", "service", "uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + unit().string() +
                             "\nno supervised daemon was running; anything already running is untouched.\n");
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(ServerService, InstallRefusesWhileAnUnsupervisedDaemonRuns) {
  // This daemon is started by the client, not by the service, and the fake `is-active` says the
  // unit is not running, so install must refuse and write no unit.
  ASSERT_EQ(sandbox.plaxon({"tab", "create", "--name", "x"}).status, 0);
  const auto refused = sandbox.plaxon({"server", "service", "install"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "a daemon is already running unsupervised on " + sandbox.socket().string()))
      << refused.err;
  EXPECT_FALSE(fs::exists(unit()));
}

class ServerOverSsh : public ::testing::Test {
 protected:
  Sandbox remote;
  Sandbox client;
  // Declared after both sandboxes because members are built in order and it is given both; they
  // are destroyed in reverse, so it goes before the sandboxes do.
  SshServer sshd{remote, client};
  // Puts the host option ahead of the verb: `{"tab", "ls"}` runs as `plaxon -H testbox tab ls` in
  // the client's sandbox.
  ProgramRun on_box(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", "testbox"});
    return client.plaxon(args);
  }
};

TEST_F(ServerOverSsh, StatusStopHandoffAndLogsCrossSsh) {
  ASSERT_TRUE(sshd.running()) << sshd.log();
  const auto idle = on_box({"server", "status", "--json"});
  ASSERT_EQ(idle.status, 0) << idle.err << sshd.log();
  // The two sandboxes have different sockets, so the remote one's path shows that the far side
  // answered.
  EXPECT_TRUE(contains(idle.out, "\"socket\": \"" + remote.socket().string() + "\"")) << idle.out;
  EXPECT_TRUE(contains(idle.out, "\"running\": false")) << idle.out;

  start_busy_session(remote);
  const auto pid = remote.daemon_pid();
  const auto text = on_box({"server", "status"});
  EXPECT_TRUE(contains(text.out, " pid " + std::to_string(*pid) + " (" + remote.socket().string() + ")")) << text.out;

  const auto refused = on_box({"server", "stop"});
  // The refusal's own status has to come back through ssh unchanged, and "this machine" in the
  // text now means the far host.
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  EXPECT_TRUE(refused.out.starts_with("1 session is still working on this machine")) << refused.out;

  const auto handed = on_box({"server", "handoff", "--json"});
  EXPECT_EQ(handed.status, 0) << handed.err;
  // The comma after the number makes the pid match whole: 12 would not pass for 123.
  EXPECT_TRUE(handed.out.starts_with("{\"pid\":" + std::to_string(*pid) + ",")) << handed.out;
  EXPECT_TRUE(contains(handed.out, "\"sessions\":1,")) << handed.out;

  const auto path = on_box({"server", "logs", "--path"});
  EXPECT_EQ(path.out, (remote.socket().parent_path() / "plaxond.log").string() + "\n") << path.err;

  const auto version = on_box({"version"});
  EXPECT_TRUE(contains(version.out, "socket " + remote.socket().string())) << version.out;

  const auto forced = on_box({"server", "stop", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "stopped pid " + std::to_string(*pid) + "\n");
  EXPECT_FALSE(remote.daemon_pid());
}

// Before the first deploy the host has no client: the error says so and
// names the deploy that installs it.
TEST_F(ServerOverSsh, AHostWithoutPlaxonSaysHowToInstallIt) {
  ASSERT_TRUE(sshd.running()) << sshd.log();
  const auto missing = remote.dir() / "inst";
  // The variable names the daemon's path, while the error expected below names `plaxon` in the
  // same directory. That directory is not created here.
  client.set_env("PLAXOND_REMOTE_BIN", (missing / "plaxond").string());
  const auto run = on_box({"tab", "ls"});
  // 127 is the status a shell gives for a command it cannot find.
  EXPECT_EQ(run.status, 127) << run.out << run.err;
  EXPECT_EQ(run.err, "plaxon: plaxon is not installed on testbox (no " + (missing / "plaxon").string() +
                         "); install it with `plaxon -H testbox server deploy`\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(ServerOverSsh, UnreachableHostAndOptionLikeHosts) {
  const auto dead = client.plaxon({"-H", "deadbox", "server", "status"});
  // 255 is the status ssh itself uses for its own errors, so a failed connection can be told from
  // a verb that failed.
  EXPECT_EQ(dead.status, 255);
  EXPECT_TRUE(contains(dead.err, "Connection refused")) << dead.err;

  // Handed to ssh as a host, this value would be read as an option and run the `touch`. Status 1
  // and the missing file show that the client turned it down before that.
  const auto sneaky =
      client.plaxon({"--host=-oProxyCommand=touch " + (client.dir() / "pwned").string(), "server", "status"});
  EXPECT_EQ(sneaky.status, 1);
  EXPECT_TRUE(contains(sneaky.err, "begins with '-'")) << sneaky.err;
  EXPECT_FALSE(fs::exists(client.dir() / "pwned"));
}

}  // namespace
}  // namespace plaxon::e2e_client
