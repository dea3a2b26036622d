// The ssh and scp transport against stand-in programs on PATH that record
// their arguments and answer as told.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/ssh.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

// Tests the ssh and scp calls without a network by putting shell scripts of those names first on
// PATH. SetUp moves HOME and PATH into a scratch directory, stand_in() writes a script that logs
// its arguments and then runs a body, and the tests compare that log with what the transport
// returned. The environment belongs to the whole process, so TearDown has to put it back. The
// tests of directories and triples need no scripts and work from tables of strings.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SshTransport : public ::testing::Test {
 protected:
  // The scripts come before /usr/bin and /bin on the new PATH, so they hide a real ssh or scp
  // while ordinary tools are still found.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can change.
    std::string tmpl = (fs::temp_directory_path() / "plaxon-ssh-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "PATH", "PLAXOND_REMOTE_BIN", "PLAXOND_SSH_KEEP_CONTROLPATH"})
      if (const char* v = ::getenv(name)) saved.emplace_back(name, v);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("PLAXOND_REMOTE_BIN");
    ::unsetenv("PLAXOND_SSH_KEEP_CONTROLPATH");
  }
  // A variable that was not set before has no saved value to restore, so the remote path set by a
  // test is removed first and comes back only if it was saved.
  void TearDown() override {
    ::unsetenv("PLAXOND_REMOTE_BIN");
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(dir);
  }
  // A stand-in that logs one argument a line (then "--") and runs `body`.
  void stand_in(const std::string& name, const std::string& body) {
    const auto path = dir / "bin" / name;
    // One argument a line shows exactly where each argument ends, which a joined line would hide,
    // and the closing dashes separate one call from the next. The log file exists only once a
    // script has run.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << (dir / "calls").string()
                        << "\necho -- >> " << (dir / "calls").string() << "\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string calls() const { return slurp(dir / "calls"); }

  fs::path dir;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(SshTransport, BatchOptionsShareAPrivateControlDirectory) {
  const auto control = dir / "home" / ".plaxon" / "ssh";
  fs::create_directories(control);
  // The directory starts as readable by others, so the check below proves that asking for the
  // options tightens one that already exists to mode 0700.
  fs::permissions(control, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                               fs::perms::group_exec | fs::perms::others_exec);
  // ssh itself replaces %C with a hash of the connection, which keeps the socket name short and
  // separate for each destination.
  const std::vector<std::string> expected{
      "-o", "BatchMode=yes",      "-o", "ConnectTimeout=10",  "-o", "ServerAliveInterval=15",
      "-o", "ControlMaster=auto", "-o", "ControlPersist=10m", "-o", "ControlPath=" + (control / "%C").string()};
  EXPECT_EQ(ssh_batch_options(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::setenv("PLAXOND_SSH_KEEP_CONTROLPATH", "", 1);
  // The variable counts as set even when empty. It removes the ControlPath option, which is two
  // words with its -o.
  EXPECT_EQ(ssh_batch_options().size(), expected.size() - 2);
}

TEST_F(SshTransport, ExitCodesAndUnreachable) {
  stand_in("ssh",
           "case \"$*\" in *fail255*) echo 'first' >&2; echo '  ssh: no route  ' >&2; echo >&2; exit 255;;"
           " *silent255*) exit 255;; *killed*) echo partial; kill -9 $$;; esac; echo out; exit 7");
  auto ran = run_ssh("box", "true");
  ASSERT_TRUE(ran);
  // An exit code from the remote command is a result for the caller to judge, not a transport
  // failure.
  EXPECT_EQ(ran->code, 7);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_TRUE(calls().starts_with("-o\nBatchMode=yes\n")) << calls();
  // The host and the command follow the options as separate arguments, in that order.
  EXPECT_NE(calls().find("\nbox\ntrue\n--\n"), std::string::npos) << calls();

  auto killed = run_ssh("box", "killed");
  ASSERT_TRUE(killed);
  // A process killed by a signal has no exit code, so 1 is reported, and the output it wrote
  // before is kept.
  EXPECT_EQ(killed->code, 1);
  EXPECT_EQ(killed->out, "partial\n");

  // ssh uses 255 for its own failures, so that code means unreachable. The message is the last
  // standard error line that is not blank, trimmed, or a fixed text when there is none.
  for (const auto& [command, message] : {std::pair{"fail255", "ssh: no route"}, std::pair{"silent255", "no output"}}) {
    auto failed = run_ssh("box", command);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_unreachable(failed.error()));
    EXPECT_EQ(failed.error().message(), message);
    // Callers add context on the way up, and the error must still be recognized as unreachable
    // afterwards.
    EXPECT_TRUE(is_unreachable(failed.error().context("deploying")));
  }
}

TEST_F(SshTransport, HostsThatLookLikeOptionsNeverReachSshOrScp) {
  // Both scripts would succeed, so only a refusal ahead of them can make these calls fail. ssh
  // would read a host with a leading dash as an option, and the absent log shows that neither
  // program was started.
  stand_in("ssh", "exit 0");
  stand_in("scp", "exit 0");
  auto ran = run_ssh("-oProxyCommand=touch /tmp/x", "true");
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message().find("begins with '-'"), std::string::npos);
  EXPECT_FALSE(copy_to_remote("-F/etc/passwd", "/bin/true", "plaxond.new"));
  EXPECT_FALSE(fs::exists(dir / "calls"));
}

TEST_F(SshTransport, RemoteDirectories) {
  // The first directory is for the remote shell, which expands $HOME or the tilde; the second is
  // for scp, where a relative path already starts at the home directory, so the prefix is cut. A
  // bare name, or a daemon directly under the root, falls back to .local/bin.
  struct Case {
    const char* daemon;
    const char* dir;
    const char* scp_dir;
  } cases[] = {
      {"$HOME/.local/bin/plaxond", "$HOME/.local/bin", ".local/bin"},
      {"plaxond", "$HOME/.local/bin", ".local/bin"},
      {"/plaxond", "$HOME/.local/bin", ".local/bin"},
      {"~/bin/plaxond", "~/bin", "bin"},
      {"/opt/p/plaxond", "/opt/p", "/opt/p"},
  };
  for (const auto& c : cases) {
    const auto got = remote_bin_dir(c.daemon);
    EXPECT_EQ(got.dir, c.dir) << c.daemon;
    EXPECT_EQ(got.scp_dir, c.scp_dir) << c.daemon;
  }
}

TEST_F(SshTransport, CopyQuotesTheRemoteDirectoryAndKeepsTheHomePrefixBare) {
  stand_in("ssh", "exit 0");
  stand_in("scp", "exit 0");
  ::setenv("PLAXOND_REMOTE_BIN", "~/my bin;rm -rf x/plaxond", 1);
  ASSERT_TRUE(copy_to_remote("box", "/bin/true", "plaxond.new"));
  const auto log = calls();
  // The tilde has to stay outside the quotes or the remote shell would not expand it. The rest is
  // quoted, so the space and the semicolon remain part of the name.
  EXPECT_NE(log.find("\nbox\nmkdir -p ~/'my bin;rm -rf x'\n--\n"), std::string::npos) << log;
  // scp gets the path as a single argument without the home prefix and without shell quotes.
  EXPECT_NE(log.find("\n/bin/true\nbox:my bin;rm -rf x/plaxond.new\n--\n"), std::string::npos) << log;
}

TEST_F(SshTransport, CopyFailures) {
  // mkdir fails only while a marker file exists in HOME, and scp always fails with a code taken
  // from the environment, so the test can move the failure from one step to the next.
  stand_in("ssh",
           "case \"$*\" in *mkdir*) [ -e \"$HOME/mkdir-fails\" ] && { echo 'denied' >&2; exit 1; };; esac; exit 0");
  stand_in("scp", "echo 'lost connection' >&2; exit ${SCP_CODE:-1}");
  std::ofstream(dir / "home" / "mkdir-fails") << "";
  // scp would fail too, so the message about creating the directory shows that the copy stops at
  // the first failed step.
  auto made = copy_to_remote("box", "/bin/true", "x");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "creating $HOME/.local/bin on box: denied");
  fs::remove(dir / "home" / "mkdir-fails");
  auto copied = copy_to_remote("box", "/bin/true", "x");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "copying the binary to box: lost connection");
  ::setenv("SCP_CODE", "255", 1);
  // The same scp failure with code 255 becomes unreachable, while code 1 above was an ordinary
  // copy error.
  auto unreachable = copy_to_remote("box", "/bin/true", "x");
  ::unsetenv("SCP_CODE");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(is_unreachable(unreachable.error()));
}

TEST(TargetTriple, FromUname) {
  // An empty triple marks a refused input, and only then is the error text compared.
  struct Case {
    const char* uname;
    const char* triple;  // empty: refused
    const char* error;
  } cases[] = {
      {"Linux aarch64\n", "aarch64-unknown-linux-musl", ""},
      {"Darwin arm64", "aarch64-apple-darwin", ""},
      {"Linux x86_64", "x86_64-unknown-linux-musl", ""},
      {"Darwin x86_64", "x86_64-apple-darwin", ""},
      {"Linux x86_64 aarch64", "aarch64-unknown-linux-musl", ""},
      {"Linux riscv64", "", "unrecognized remote arch (uname: 'Linux riscv64'); pass --target explicitly"},
      {"FreeBSD amd64", "",
       "remote host is neither Linux nor macOS (uname: 'FreeBSD amd64'); pass --target explicitly"},
      {"", "", "remote host is neither Linux nor macOS (uname: ''); pass --target explicitly"},
  };
  // The uname text is accepted with or without its final newline. When both architectures appear,
  // as in Linux x86_64 aarch64, the result is aarch64. The refusals quote the text they were given
  // and name the option that avoids the guess.
  for (const auto& c : cases) {
    auto got = target_triple_from_uname(c.uname);
    if (*c.triple) {
      ASSERT_TRUE(got) << c.uname;
      EXPECT_EQ(*got, c.triple);
    } else {
      ASSERT_FALSE(got) << c.uname;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace plaxon::client
