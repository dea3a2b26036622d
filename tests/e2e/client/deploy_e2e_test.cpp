// `server deploy` end to end: on this machine, and on a "remote" sandbox
// reached through the loopback sshd, with the real programs of this build.
// An older daemon is this build's plaxond with its version text rewritten
// to an earlier build number in a copy of the binary.
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "sshd_fixture.hpp"
#include "version/version.hpp"

namespace plaxon::e2e_client {
namespace {

// The match is exact, byte for byte, so expected texts in the tests must carry the same ellipsis
// character, spacing and newlines that plaxon prints.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kVersion(version::kProductVersion);

// This build's daemon announcing the previous build number: every copy of
// the version text, and of its last four bytes (the compiler stores short
// strings as immediates), gets the last digit lowered by one.
std::optional<std::string> write_older_daemon(const fs::path& to) {
  // Lowering one digit works for a last character from 1 to 9. A version ending in 0 would need a
  // borrow, and one shorter than four characters has no tail to search for. Nothing is written in
  // either case, and the callers skip their test.
  if (kVersion.size() < 4 || kVersion.back() < '1' || kVersion.back() > '9') return std::nullopt;
  std::ifstream in(bin_dir() / "plaxond", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string tail = kVersion.substr(kVersion.size() - 4);
  std::string older_tail = tail;
  --older_tail.back();
  // With version 0.3.17, each "3.17" becomes "3.16". The full text ends in that tail, so this one
  // search covers it too. The replacement has the same length, which keeps every offset inside the
  // executable valid.
  for (std::size_t at = 0; (at = bytes.find(tail, at)) != std::string::npos; at += tail.size())
    bytes.replace(at, tail.size(), older_tail);
  fs::create_directories(to.parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are on file before the
  // mode changes and before anything runs the copy. A new file made this way has no execute bit,
  // which is why owner_all follows.
  std::ofstream(to, std::ios::binary) << bytes;
  fs::permissions(to, fs::perms::owner_all);
  std::string older = kVersion;
  // The returned text mirrors the edit made in the binary, so a test can compare it with what the
  // running daemon reports.
  --older.back();
  return older;
}

// Set PLAXOND_BIN before calling this: the tests go on to expect a running daemon of that binary.
// A failed ASSERT in here returns from the helper alone, so callers check the pid and the session
// count themselves.
void start_session(const Sandbox& box) {
  const auto run = box.plaxon({"tab", "run", "sleep 300"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

// The ids of the live sessions in a status report.
std::vector<std::string> live_sessions(const std::string& status) {
  // The [^}]* part cannot cross a closing brace, so an id is paired with the alive flag of its own
  // object. A session whose flag is false gives no match and is left out.
  static const std::regex session("\"id\": \"([^\"]+)\"[^}]*\"alive\": true");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(status.begin(), status.end(), session), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

std::string status_json(const Sandbox& box) { return box.plaxon({"server", "status", "--json"}).out; }

std::string daemon_version_in(const std::string& status) {
  std::smatch m;
  // The pattern needs running to be true and version to come right after it in the report. With no
  // daemon running the result is an empty string, which equals neither kVersion nor the older
  // version.
  static const std::regex version("\"daemon\": \\{\\s*\"running\": true,\\s*\"version\": \"([^\"]*)\"");
  return std::regex_search(status, m, version) ? m[1].str() : "";
}

// An unchanged pid together with a changed version is what tells a handoff from a restart, and
// equal id lists show that the session came through it.
TEST(DeployLocal, HandsAnOlderDaemonOverToTheBinaryOnDiskAndKeepsACopy) {
  Sandbox box;
  const auto older = write_older_daemon(box.dir() / "old" / "plaxond");
  if (!older) GTEST_SKIP() << "version " << kVersion << " has no earlier build number";
  box.set_env("PLAXOND_BIN", (box.dir() / "old" / "plaxond").string());
  start_session(box);
  const auto pid = box.daemon_pid();
  ASSERT_TRUE(pid);
  const auto before = status_json(box);
  ASSERT_EQ(daemon_version_in(before), *older);
  ASSERT_EQ(live_sessions(before).size(), 1u) << before;

  // The variable changes once the older daemon is up, so the deploy finds a running daemon that is
  // behind the binary on disk.
  box.set_env("PLAXOND_BIN", (bin_dir() / "plaxond").string());
  const auto deployed = box.plaxon({"server", "deploy"});
  EXPECT_EQ(deployed.status, 0) << deployed.out << deployed.err;
  EXPECT_TRUE(contains(deployed.err, "[deploy] asking the daemon on this machine to take on the new binary…"))
      << deployed.err;
  EXPECT_TRUE(deployed.out.starts_with("this machine: plaxond " + kVersion + " is running (host ")) << deployed.out;
  EXPECT_EQ(box.daemon_pid(), pid);
  const auto after = status_json(box);
  EXPECT_EQ(daemon_version_in(after), kVersion);
  EXPECT_EQ(live_sessions(after), live_sessions(before)) << after;
  // The state directory is the socket's when PLAXOND_SOCK is set.
  EXPECT_TRUE(fs::exists(box.socket().parent_path() / "plaxond.prev"));

  // With the daemon already current there is no step to take, so no progress line appears and the
  // JSON report reads current at once.
  const auto again = box.plaxon({"server", "deploy", "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contains(again.err, "[deploy]")) << again.err;
  EXPECT_TRUE(contains(again.out, "\"state\": \"current\"")) << again.out;
}

// A daemon command that answers `--version` as this build and hands every
// other call to `serve_with`; with `refuse`, its handoff probe names another
// contract, so a running daemon refuses to hand over to it.
fs::path write_daemon_front(const fs::path& to, const fs::path& serve_with, bool refuse) {
  fs::create_directories(to.parent_path());
  // The cases are tested in order: --version goes to this build, then the optional probe answer,
  // then everything else to serve_with. Using exec replaces the shell, so the pid a test sees
  // belongs to the real program, and "$@" passes the arguments on unsplit.
  std::ofstream(to) << "#!/bin/sh\n"
                    << "case \"$1\" in --version) exec '" << (bin_dir() / "plaxond").string() << "' --version;; esac\n"
                    << (refuse ? "[ \"$1 $2\" = 'handoff --probe' ] && { echo 'plaxond-handoff 999'; exit 0; }\n" : "")
                    << "exec '" << serve_with.string() << "' \"$@\"\n";
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// The version check before the start and the version of the daemon that then answers disagree
// here, so the fault shows up after the start and the deploy has to go back to plaxond.prev.
TEST(DeployLocal, ADaemonThatComesUpOlderIsRolledBackToTheKeptCopy) {
  Sandbox box;
  const auto older = write_older_daemon(box.dir() / "old" / "plaxond");
  if (!older) GTEST_SKIP() << "version " << kVersion << " has no earlier build number";
  // No daemon runs, so the check starts one from the binary on disk, which
  // says it is this build but serves as the older one; the copy a good
  // deploy kept is this build.
  box.set_env("PLAXOND_BIN",
              write_daemon_front(box.dir() / "liar" / "plaxond", box.dir() / "old" / "plaxond", false).string());
  fs::copy_file(bin_dir() / "plaxond", box.socket().parent_path() / "plaxond.prev");

  const auto deployed = box.plaxon({"server", "deploy", "--json"});
  EXPECT_EQ(deployed.status, 1) << deployed.out << deployed.err;
  // The fragment spans neighbouring keys with their line breaks and two-space indent, so it pins
  // the order and layout of the JSON as well as the values.
  EXPECT_TRUE(contains(deployed.out, "\"state\": \"unhealthy\",\n  \"message\": \"the daemon that answered is " +
                                         *older + ", older than " + kVersion + "\",\n  \"rolled_back\": true\n"))
      << deployed.out;
  // No daemon ran before the deploy, so the pid can be read at this point at the earliest. It has
  // to match the one named in the rollback message.
  const auto pid = box.daemon_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(contains(deployed.err, "[deploy] rolling this machine back to the previous binary…\n[deploy] pid " +
                                         std::to_string(*pid) + " is now plaxond " + kVersion))
      << deployed.err;
  EXPECT_EQ(daemon_version_in(status_json(box)), kVersion);
}

// The three deploys run against the same daemon from mildest to harshest. The order matters,
// because the first two must leave the pid and the session in place for the last one to replace.
TEST(DeployLocal, ARefusedHandoffStagesWithHandoffOnlyAndStopsTheDaemonOtherwise) {
  Sandbox box;
  const auto older = write_older_daemon(box.dir() / "old" / "plaxond");
  if (!older) GTEST_SKIP() << "version " << kVersion << " has no earlier build number";
  box.set_env("PLAXOND_BIN", (box.dir() / "old" / "plaxond").string());
  start_busy_session(box);
  const auto pid = box.daemon_pid();
  ASSERT_TRUE(pid);
  const auto sessions = live_sessions(status_json(box));
  ASSERT_EQ(sessions.size(), 1u);
  // The front still answers --version as this build, so the deploy sees a newer binary and tries
  // the handoff. The probe reply naming contract 999 is what makes the daemon refuse.
  box.set_env("PLAXOND_BIN", write_daemon_front(box.dir() / "new" / "plaxond", bin_dir() / "plaxond", true).string());
  const std::string refused = "[deploy] this machine could not hand off (";

  // Only a handoff was allowed: the sessions stay up and nothing is stopped.
  const auto held = box.plaxon({"server", "deploy", "--handoff-only", "--json"});
  // Status 3 goes with the staged state: the new binary is in place while the older daemon still
  // serves. In these tests a current daemon gives 0 and a failed deploy gives 1.
  EXPECT_EQ(held.status, 3) << held.out << held.err;
  EXPECT_TRUE(contains(held.out, "\"state\": \"staged\"")) << held.out;
  EXPECT_TRUE(contains(held.out, "\"id\": \"" + sessions[0] + "\"")) << held.out;
  EXPECT_TRUE(contains(held.err, refused)) << held.err;
  EXPECT_TRUE(contains(held.err, "); its sessions stay up\n")) << held.err;
  EXPECT_FALSE(contains(held.err, "to stop")) << held.err;
  EXPECT_EQ(box.daemon_pid(), pid);

  // Otherwise the daemon is asked to stop, which a busy session declines ...
  const auto declined = box.plaxon({"server", "deploy", "--json"});
  EXPECT_EQ(declined.status, 3) << declined.out << declined.err;
  EXPECT_TRUE(contains(declined.err, "); stopping it instead\n[deploy] asking the daemon on this machine to stop…\n"))
      << declined.err;
  EXPECT_TRUE(contains(declined.out, "\"state\": \"staged\"")) << declined.out;
  EXPECT_TRUE(contains(declined.out, "\"id\": \"" + sessions[0] + "\"")) << declined.out;
  EXPECT_EQ(box.daemon_pid(), pid);

  // ... and --force stops; the check then starts this build.
  const auto forced = box.plaxon({"server", "deploy", "--force", "--json"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_TRUE(contains(forced.out, "\"state\": \"current\",\n  \"version\": \"" + kVersion + "\"")) << forced.out;
  const auto now = box.daemon_pid();
  ASSERT_TRUE(now);
  // A stop and a fresh start give a new pid, the opposite of the handoff tests, where the pid must
  // stay the same.
  EXPECT_NE(*now, *pid);
  EXPECT_EQ(daemon_version_in(status_json(box)), kVersion);
}

// Runs the client in one sandbox against a daemon in another, joined by a local sshd. The daemon
// path is inside the remote sandbox and is empty until a deploy or the test itself puts a binary
// there.
class DeployOverSsh : public ::testing::Test {
 protected:
  DeployOverSsh() {
    // This and PLAXOND_REMOTE_BIN below name the same path, so the remote side starts the very
    // file that the client installs.
    remote.set_env("PLAXOND_BIN", daemon().string());
    sshd = std::make_unique<SshServer>(remote, client);
    client.set_env("PLAXOND_REMOTE_BIN", daemon().string());
  }
  fs::path install_dir() const { return remote.dir() / "inst"; }
  fs::path daemon() const { return install_dir() / "plaxond"; }
  // The extra flags go behind the fixed arguments, which already include --bin with this build's
  // daemon. A test that needs another binary, or no --bin, calls client.plaxon itself.
  ProgramRun deploy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-H", "testbox", "server", "deploy", "--bin", (bin_dir() / "plaxond").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return client.plaxon(args);
  }

  // Members are destroyed in reverse order, so the sshd goes away before the two sandboxes it was
  // built from. Keep it declared last.
  Sandbox remote;
  Sandbox client;
  std::unique_ptr<SshServer> sshd;
};

TEST_F(DeployOverSsh, FirstDeployInstallsAndReportsASecondInstallsNothing) {
  ASSERT_TRUE(sshd->running()) << sshd->log();
  const auto first = deploy({"--json"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(contains(first.err, "[deploy] installed plaxond " + kVersion + " and its client on testbox"))
      << first.err;
  EXPECT_TRUE(contains(first.out, "\"node\": \"testbox\",\n  \"desired\": \"" + kVersion +
                                      "\",\n  \"state\": \"current\",\n  \"version\": \"" + kVersion + "\""))
      << first.out;
  for (const char* name : {"plaxond", "plaxon"}) EXPECT_TRUE(fs::exists(install_dir() / name)) << name;
  // A first install replaces nothing, so there is no previous binary to keep.
  EXPECT_FALSE(fs::exists(install_dir() / "plaxond.prev"));
  EXPECT_TRUE(wait_until([&] { return remote.daemon_pid().has_value(); }));

  const auto second = deploy();
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_FALSE(contains(second.err, "[deploy] ")) << second.err;
  EXPECT_TRUE(contains(second.out, "testbox: plaxond " + kVersion + " is running (host ")) << second.out;
}

TEST_F(DeployOverSsh, DeployOverAnOlderDaemonWithSessionsHandsItOverAndKeepsThem) {
  ASSERT_TRUE(sshd->running()) << sshd->log();
  // The older daemon is written straight to the install path, which also creates the directory
  // that the client copy below needs. It has to be there before start_session.
  const auto older = write_older_daemon(daemon());
  if (!older) GTEST_SKIP() << "version " << kVersion << " has no earlier build number";
  // An installed client gives the deploy something to replace, which is why plaxon.prev is
  // expected at the end.
  fs::copy_file(bin_dir() / "plaxon", install_dir() / "plaxon");
  start_session(remote);
  const auto pid = remote.daemon_pid();
  ASSERT_TRUE(pid);
  const auto before = status_json(remote);
  ASSERT_EQ(daemon_version_in(before), *older);
  ASSERT_EQ(live_sessions(before).size(), 1u) << before;

  // Staging puts the binary in place and leaves the old daemon running.
  const auto staged = deploy({"--stage-only"});
  EXPECT_EQ(staged.status, 3) << staged.out << staged.err;
  EXPECT_TRUE(contains(staged.err, "[deploy] installed plaxond " + kVersion + " and its client on testbox"))
      << staged.err;
  // Standard output is compared whole here, so any extra line in the staged report fails the test.
  EXPECT_EQ(staged.out, "testbox: plaxond " + kVersion + " is staged; the running daemon (" + *older +
                            ") takes over once it is stopped\n");
  EXPECT_EQ(daemon_version_in(status_json(remote)), *older);

  // The binary is already in place from the staging, so this deploy goes directly to the handoff,
  // and a second "installed" line would mean needless copying.
  const auto deployed = deploy();
  EXPECT_EQ(deployed.status, 0) << deployed.out << deployed.err;
  EXPECT_FALSE(contains(deployed.err, "[deploy] installed")) << deployed.err;
  EXPECT_TRUE(contains(deployed.err,
                       "[deploy] asking the daemon on testbox to take on the new binary…\n"
                       "[deploy] pid " +
                           std::to_string(*pid) + " is now plaxond " + kVersion + "; 1 of 1 session(s) carried"))
      << deployed.err;
  EXPECT_EQ(remote.daemon_pid(), pid);
  const auto after = status_json(remote);
  EXPECT_EQ(daemon_version_in(after), kVersion);
  EXPECT_EQ(live_sessions(after), live_sessions(before)) << after;
  EXPECT_TRUE(fs::exists(install_dir() / "plaxond.prev"));
  EXPECT_TRUE(fs::exists(install_dir() / "plaxon.prev"));
}

TEST_F(DeployOverSsh, AClientWithoutABuildStampIsTakenOffAndRetriedLater) {
  ASSERT_TRUE(sshd->running()) << sshd->log();
  const fs::path pair = client.dir() / "pair";
  fs::create_directories(pair);
  fs::copy_file(bin_dir() / "plaxond", pair / "plaxond");
  std::ofstream(pair / "plaxon") << "#!/bin/sh\n[ \"$1\" = --version ] && echo plaxon && exit 0\nexit 1\n";
  fs::permissions(pair / "plaxon", fs::perms::owner_all);
  const std::vector<std::string> args{"-H", "testbox", "server", "deploy", "--bin", (pair / "plaxond").string()};

  const auto first = client.plaxon(args);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_TRUE(contains(first.err, "[deploy] taking the client that did not verify back off testbox…")) << first.err;
  EXPECT_TRUE(contains(first.out, "testbox: plaxond " + kVersion + " is running (host ")) << first.out;
  EXPECT_TRUE(contains(first.out, "\nthe client at " + (install_dir() / "plaxon").string() +
                                      " answers --version with no build stamp (plaxon); it was taken back off the "
                                      "box; installing it again in a minute\n"))
      << first.out;
  EXPECT_FALSE(fs::exists(install_dir() / "plaxon"));
  const auto marker = read_file(client.socket().parent_path() / "client-repair" / "testbox");
  // The marker lives on the client's side, one file per host. After one failed install it starts
  // with the version and a 1.
  EXPECT_TRUE(marker.starts_with(kVersion + " 1 ")) << marker;

  // Running again at once falls inside the waiting time, so the deploy reports the missing client
  // without copying it again, and still ends with status 1.
  const auto second = client.plaxon(args);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_FALSE(contains(second.err, "[deploy] copying")) << second.err;
  EXPECT_TRUE(contains(second.out, "\nthe client on testbox is missing, not " + kVersion +
                                       "; installing this build's here failed, and it is tried again in "))
      << second.out;
}

// Without --bin, a host of this machine's architecture gets the programs of
// this build: nothing is compiled, and nothing is written into the source.
TEST_F(DeployOverSsh, WithoutBinAHostOfThisArchitectureGetsThisBuild) {
  ASSERT_TRUE(sshd->running()) << sshd->log();
  const auto run = client.plaxon({"-H", "testbox", "server", "deploy", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "[deploy] using this machine's binaries (")) << run.err;
  EXPECT_FALSE(contains(run.err, "cross-compiling")) << run.err;
  EXPECT_TRUE(contains(run.out, "\"state\": \"current\"")) << run.out;
  // Comparing the contents byte for byte proves more than a version text could, since another
  // build may carry the same number.
  for (const char* name : {"plaxond", "plaxon"})
    EXPECT_EQ(read_file(install_dir() / name), read_file(bin_dir() / name)) << name;
  // This holds for a source tree that had no target directory before the test ran.
  EXPECT_FALSE(fs::exists(fs::path(PLAXON_SOURCE_DIR) / "target"));
}

// Here the binary on disk is the older one and no daemon runs. The deploy must refuse before
// starting anything, which the missing pid at the end confirms.
TEST(DeployLocalRefusal, AnOlderBinaryOnThisMachineIsLeftToTheApp) {
  Sandbox box;
  if (!write_older_daemon(box.dir() / "old" / "plaxond")) GTEST_SKIP();
  box.set_env("PLAXOND_BIN", (box.dir() / "old" / "plaxond").string());
  const auto run = box.plaxon({"server", "deploy"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "this machine: this machine's plaxond ships inside the app; update the app to update it\n");
  EXPECT_FALSE(box.daemon_pid());
}

// The host deadbox differs from the testbox used elsewhere. The message is matched up to the start
// of ssh's own error text, since the address and reason after it can vary.
TEST_F(DeployOverSsh, AHostThatDoesNotAnswerIsReportedUnreachable) {
  const auto run = client.plaxon({"-H", "deadbox", "server", "deploy", "--json"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(contains(run.out, "\"node\": \"deadbox\"")) << run.out;
  EXPECT_TRUE(contains(run.out, "\"state\": \"unreachable\",\n  \"message\": \"ssh: connect to host")) << run.out;
}

}  // namespace
}  // namespace plaxon::e2e_client
