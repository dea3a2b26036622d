// The interactive attach in a real terminal: `plaxon tab attach` inside a
// tmux pane on a private tmux server, driven with send-keys and read with
// capture-pane.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "sshd_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

class TmuxAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    server_ = "plaxon-e2e-" + std::to_string(::getpid());
    const auto started = tmux({"new-session", "-d", "-x", "100", "-y", "30", "/bin/sh"});
    ASSERT_EQ(started.status, 0) << started.err;
    running_ = true;
    keys({"PS1='$ '; cd " + sandbox.dir().string(), "Enter"});
  }
  void TearDown() override {
    if (running_) tmux({"kill-server"});
  }

  ProgramRun tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", server_, "-f", "/dev/null"});
    return sandbox.program(args);
  }
  void keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", server_.empty() ? "" : "0"});
    ASSERT_EQ(tmux(keys).status, 0);
  }
  void type(const std::string& line) {
    ASSERT_EQ(tmux({"send-keys", "-t", "0", "-l", line}).status, 0);
    keys({"Enter"});
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}).out; }
  /// Types `line` and then an echo of a mark no earlier line of the test
  /// printed, and waits for the mark: the shell has run the line. (A fixed
  /// mark would be found on the screen from an earlier call.)
  [[nodiscard]] bool ran(const std::string& line) {
    const std::string n = std::to_string(++marks_);
    type(line + "; echo ran-$((" + n + "+1000))");
    return shows("ran-" + std::to_string(std::stoi(n) + 1000) + "\n");
  }
  std::string pane_title() { return tmux({"display", "-p", "-t", "0", "#{pane_title}"}).out; }
  /// Sets the pane's title from its shell.
  void set_title(const std::string& title) {
    type("printf '\\033]2;" + title + "\\007'");
    ASSERT_TRUE(wait_until([&] { return pane_title() == title + "\n"; })) << pane_title();
  }
  /// Inside the attached session, pushes titles the way full-screen
  /// programs do (vim pushes the window and the icon title, others both
  /// at once) and sets its own, never popping them.
  void push_program_titles() {
    type("printf '\\033[22;2t\\033[22;1t\\033]2;prog-one\\007\\033[22;0t\\033]2;prog-two\\007'");
    ASSERT_TRUE(wait_until([&] { return pane_title() == "prog-two\n"; })) << pane_title();
  }
  /// The pane's terminal modes, as tmux's format flags.
  std::string modes() {
    return tmux({"display", "-p", "-t", "0",
                 "alt=#{alternate_on} cursor=#{cursor_flag} mouse=#{mouse_any_flag} keypad=#{keypad_flag} "
                 "ckeys=#{keypad_cursor_flag}"})
        .out;
  }
  bool detached_to_a_clean_prompt() {
    return wait_until([&] {
      const std::string s = screen();
      const auto at = s.find("[detached — session ");
      return at != std::string::npos && s.find("\n$", at) != std::string::npos;
    });
  }
  bool shows(const std::string& text) {
    return wait_until([&] { return screen().find(text) != std::string::npos; });
  }
  /// Pastes `text` into the pane, as a terminal hands a paste over.
  void paste(const std::string& text) {
    std::ofstream(sandbox.dir() / "paste.txt") << text;
    ASSERT_EQ(tmux({"load-buffer", "-b", "pasted", (sandbox.dir() / "paste.txt").string()}).status, 0);
    ASSERT_EQ(tmux({"paste-buffer", "-b", "pasted", "-t", "0"}).status, 0);
  }
  /// The files named "pasted-" in the sandbox: what of a paste's
  /// "touch pasted-N" lines a shell ran.
  std::size_t pasted_files() {
    std::size_t pasted = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.dir()))
      pasted += entry.path().filename().string().starts_with("pasted-");
    return pasted;
  }
  /// Attaches the pane to a new shell tab `tab` and waits for its prompt to answer.
  void attach_shell(const std::string& tab) {
    type((bin_dir() / "plaxon").string() + " tab attach " + tab);
    ASSERT_TRUE(attached(tab)) << screen();
    type("echo inside-$((3+4))");
    ASSERT_TRUE(shows("inside-7")) << screen();
  }
  /// None of a paste's "touch pasted-N" lines ran in the pane's shell. The
  /// shell reads in order: once this echo runs, nothing pasted is left before it.
  void expect_no_paste_ran() {
    ASSERT_TRUE(ran("true")) << screen();
    EXPECT_EQ(pasted_files(), 0u) << screen();
  }
  /// The daemon lists `tab` with `clients` attached clients. (The attach
  /// line itself is wiped at once by the snapshot's repaint of the session's
  /// screen; the pane title carries the hint.)
  bool attached(const std::string& tab, int clients = 1) {
    return wait_until([&] {
      const std::string out = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
      return out.find("\"name\":\"" + tab + "\"") != std::string::npos &&
             out.find("\"attached_clients\":" + std::to_string(clients)) != std::string::npos;
    });
  }
  /// Hands the daemon over and waits until the pane's client is attached
  /// to the new image.
  void hand_off_and_reattach() {
    const auto handed = sandbox.plaxon({"server", "handoff"});
    ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
    ASSERT_TRUE(wait_until([&] {
      return pane_title().find("reattached after plaxond was replaced") != std::string::npos;
    })) << pane_title()
        << screen();
  }
  /// Keeps the pane's terminal settings for expect_terminal_restored().
  void save_terminal() { ASSERT_TRUE(ran("stty -g > before.txt")) << screen(); }
  /// The pane's terminal settings are those save_terminal() kept.
  void expect_terminal_restored() {
    ASSERT_TRUE(ran("stty -g > after.txt")) << screen();
    EXPECT_EQ(read_file(sandbox.dir() / "before.txt"), read_file(sandbox.dir() / "after.txt"));
  }

  /// The first process named `name` below the pane's shell.
  std::optional<int> pane_process(const std::string& name) {
    const std::string shell = tmux({"display", "-p", "-t", "0", "#{pane_pid}"}).out;
    std::string pid = shell.substr(0, shell.find('\n'));
    while (!pid.empty()) {
      if (read_file("/proc/" + pid + "/comm") == name + "\n") return std::stoi(pid);
      const std::string children = read_file("/proc/" + pid + "/task/" + pid + "/children");
      pid = children.substr(0, children.find(' '));
    }
    return std::nullopt;
  }

  Sandbox sandbox;
  std::string server_;
  bool running_ = false;
  int marks_ = 0;
};

TEST_F(TmuxAttach, TypingDetachingAndReattachingKeepTheSessionAndTheTerminalModes) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  ASSERT_NO_FATAL_FAILURE(save_terminal());

  const std::string title = pane_title();
  type(plaxon + " tab attach tmuxtab");
  ASSERT_TRUE(attached("tmuxtab")) << screen();
  // The repaint wipes the attach line; the title keeps the way out.
  EXPECT_TRUE(wait_until([&] { return pane_title() == "tmuxtab — detach with Ctrl-\\\n"; })) << pane_title();
  type("echo typed-$((6*7))");
  ASSERT_TRUE(shows("typed-42")) << screen();

  keys({"C-\\"});
  ASSERT_TRUE(shows("[detached — session ")) << screen();
  EXPECT_TRUE(wait_until([&] { return pane_title() == title; })) << pane_title();
  ASSERT_NO_FATAL_FAILURE(expect_terminal_restored());
  EXPECT_NE(sandbox.plaxon({"tab", "ls", "--all"}).out.find("tmuxtab"), std::string::npos);

  type("clear");
  type(plaxon + " tab attach tmuxtab");
  ASSERT_TRUE(attached("tmuxtab")) << screen();
  EXPECT_TRUE(shows("typed-42")) << screen();
  keys({"C-\\"});
  ASSERT_TRUE(shows("[detached — session ")) << screen();
}

TEST_F(TmuxAttach, ALostDaemonRestoresTheTerminal) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  ASSERT_NO_FATAL_FAILURE(save_terminal());
  type(plaxon + " tab attach lost");
  ASSERT_TRUE(attached("lost")) << screen();
  const auto pid = sandbox.daemon_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  ASSERT_TRUE(shows("[disconnected]")) << screen();
  ASSERT_NO_FATAL_FAILURE(expect_terminal_restored());
}

TEST_F(TmuxAttach, ResizingTheClientsTerminalResizesTheSession) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach resized");
  ASSERT_TRUE(attached("resized")) << screen();
  ASSERT_EQ(tmux({"resize-window", "-t", "0", "-x", "90", "-y", "25"}).status, 0);
  EXPECT_TRUE(wait_until([&] {
    const std::string out = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
    return out.find("\"rows\":25") != std::string::npos && out.find("\"cols\":90") != std::string::npos;
  })) << sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  type("stty size");
  EXPECT_TRUE(shows("25 90")) << screen();
}

TEST_F(TmuxAttach, ThePasteStillArrivingWhenTheDaemonGoesAwayNeverReachesTheShell) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach cutoff");
  ASSERT_TRUE(attached("cutoff")) << screen();
  const auto pid = sandbox.daemon_pid();
  ASSERT_TRUE(pid);
  // A stopped daemon takes none of the paste: most of it waits in the pane.
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  std::string text;
  for (int i = 0; i < 40000; ++i) text += ": >>pasted-rest # " + std::to_string(i) + " ........................\n";
  ASSERT_NO_FATAL_FAILURE(paste(text));
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(shows("[disconnected]")) << screen();
  expect_no_paste_ran();
}

// A daemon started in the background from the same shell shares the
// client's terminal as its own: reading keys from it would stop the daemon,
// so the client keeps reading them itself.
TEST_F(TmuxAttach, ADaemonStartedInTheBackgroundOfTheSameTerminalKeepsServingIt) {
  const fs::path own = sandbox.dir() / "own-run", state = sandbox.dir() / "own-state";
  fs::create_directories(own);
  fs::create_directories(state);
  fs::permissions(own, fs::perms::owner_all);
  const std::string env =
      "env -u PLAXOND_SOCK XDG_RUNTIME_DIR=" + own.string() + " XDG_STATE_HOME=" + state.string() + " ";
  // The daemon is the pane shell's job, not the test's child: a test that
  // stops early still ends it.
  const fs::path pid_file = sandbox.dir() / "own.pid";
  struct EndOnExit {
    fs::path pid_file;
    ~EndOnExit() {
      int pid = 0;
      if (std::ifstream(pid_file) >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  } end_on_exit{pid_file};
  type(env + (bin_dir() / "plaxond").string() + " serve 2>own.err & echo $! >own.pid");
  ASSERT_TRUE(wait_until([&] { return fs::exists(own / "plaxond" / "plaxond.sock"); })) << screen();
  ASSERT_NO_FATAL_FAILURE(set_title("outer-own"));
  type(env + (bin_dir() / "plaxon").string() + " tab attach own");
  type("echo typed-$((3+3))");
  EXPECT_TRUE(shows("typed-6")) << screen();
  // The client writes the output itself here: it undoes the titles pushed.
  ASSERT_NO_FATAL_FAILURE(push_program_titles());
  keys({"C-\\"});
  EXPECT_TRUE(detached_to_a_clean_prompt()) << screen();
  EXPECT_TRUE(wait_until([&] { return pane_title() == "outer-own\n"; })) << pane_title();
  type("kill %1; wait %1; echo daemon-$((2+3))-ended");
  ASSERT_TRUE(shows("daemon-5-ended")) << screen();
  fs::remove(pid_file);
}

// Each signal from outside that ends the client detaches it and puts the
// terminal back, as the detach key does.
TEST_F(TmuxAttach, TerminatingTheClientDetachesItAndRestoresTheTerminal) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  ASSERT_NO_FATAL_FAILURE(save_terminal());
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string tab = "ended-" + std::to_string(sig);
    type("clear; " + plaxon + " tab attach " + tab);
    ASSERT_TRUE(attached(tab)) << screen();
    std::optional<int> client;
    ASSERT_TRUE(wait_until([&] { return (client = pane_process("plaxon")).has_value(); }));
    ASSERT_EQ(::kill(*client, sig), 0);
    ASSERT_TRUE(detached_to_a_clean_prompt()) << sig << screen();
    ASSERT_NO_FATAL_FAILURE(expect_terminal_restored()) << sig;
    EXPECT_TRUE(attached(tab, 0)) << sig << sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  }
}

// Whatever titles the program pushed, each way out of the client gives the
// terminal back the title it had before the attach.
TEST_F(TmuxAttach, EveryWayOutRestoresTheTitleFromBeforeTheAttach) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  for (const int sig : {0, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig == 0 ? "the detach key" : "signal " + std::to_string(sig));
    const std::string tab = "titled-" + std::to_string(sig);
    type("clear");
    ASSERT_NO_FATAL_FAILURE(set_title("outer-" + std::to_string(sig)));
    type(plaxon + " tab attach " + tab);
    ASSERT_TRUE(attached(tab)) << screen();
    ASSERT_NO_FATAL_FAILURE(push_program_titles());
    if (sig == 0) {
      keys({"C-\\"});
    } else {
      std::optional<int> client;
      ASSERT_TRUE(wait_until([&] { return (client = pane_process("plaxon")).has_value(); }));
      ASSERT_EQ(::kill(*client, sig), 0);
    }
    ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
    EXPECT_TRUE(wait_until([&] { return pane_title() == "outer-" + std::to_string(sig) + "\n"; })) << pane_title();
  }
}

// Over -H the client on the far side restores the title through ssh.
TEST_F(TmuxAttach, DetachingOverSshRestoresTheTitle) {
  Sandbox remote;
  SshServer sshd(remote, sandbox);
  ASSERT_TRUE(sshd.running()) << sshd.log();
  std::string env = "export";
  for (const auto& entry : sandbox.env())
    for (const std::string name : {"PATH=", "PLAXOND_REMOTE_BIN="})
      if (entry.starts_with(name)) env += " '" + entry + "'";
  type(env);
  ASSERT_NO_FATAL_FAILURE(set_title("outer-ssh"));
  type((bin_dir() / "plaxon").string() + " -H testbox tab attach hosted");
  ASSERT_TRUE(wait_until([&] {
    return remote.plaxon({"tab", "ls", "--all", "--json"}).out.find("\"attached_clients\":1") != std::string::npos;
  })) << screen()
      << sshd.log();
  ASSERT_NO_FATAL_FAILURE(push_program_titles());
  keys({"C-\\"});
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  EXPECT_TRUE(wait_until([&] { return pane_title() == "outer-ssh\n"; })) << pane_title();
}

TEST_F(TmuxAttach, DetachingFromAFullScreenProgramPutsTheTerminalBack) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach fullscreen");
  ASSERT_TRUE(attached("fullscreen")) << screen();
  type("printf '\\033[?1049h\\033[?25l\\033[?1000h\\033[?1006h\\033[?1h\\033=\\033[7m'; echo full-$((3*3)); cat");
  ASSERT_TRUE(shows("full-9")) << screen();
  ASSERT_TRUE(wait_until([&] { return modes().find("alt=1") != std::string::npos; })) << modes();

  keys({"C-\\"});
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  EXPECT_EQ(modes(), "alt=0 cursor=1 mouse=0 keypad=0 ckeys=0\n");
  type("echo after-$((2+2))");
  EXPECT_TRUE(shows("running]\n$ echo after-$((2+2))\nafter-4\n")) << screen();
}

TEST_F(TmuxAttach, DetachingAfterAFullScreenProgramEndedKeepsTheOutputAboveTheMessage) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach wasfull");
  ASSERT_TRUE(attached("wasfull")) << screen();
  type("printf '\\033[?1049hfull\\033[?1049l'; echo left-$((4*4))");
  ASSERT_TRUE(shows("left-16")) << screen();
  type("seq 101 105");
  ASSERT_TRUE(shows("105\n")) << screen();

  keys({"C-\\"});
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  const std::string s = screen();
  EXPECT_NE(s.find("seq 101 105"), std::string::npos) << s;
  EXPECT_LT(s.find("105\n"), s.find("[detached — session ")) << s;
}

TEST_F(TmuxAttach, ADetachKeyInsideABracketedPasteIsPastedText) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach paster");
  ASSERT_TRUE(attached("paster")) << screen();
  type("stty -isig -echo; printf '\\033[?2004h'; cat -v");
  ASSERT_TRUE(wait_until([&] { return tmux({"display", "-p", "-t", "0", "#{pane_current_command}"}).status == 0; }));
  ASSERT_EQ(tmux({"set-buffer", "-b", "p", "one\x1ctwo"}).status, 0);
  // Pasted only once the program's paste mode has reached the outer pane.
  ASSERT_TRUE(wait_until([&] {
    tmux({"paste-buffer", "-p", "-b", "p", "-t", "0"});
    keys({"Enter"});
    return screen().find("one^\\two") != std::string::npos;
  })) << screen();
  EXPECT_NE(screen().find("^[[200~one^\\two^[[201~"), std::string::npos) << screen();
  const std::string listed = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  EXPECT_NE(listed.find("\"attached_clients\":1"), std::string::npos) << listed;
  keys({"C-\\"});
  EXPECT_TRUE(detached_to_a_clean_prompt()) << screen();
}

TEST_F(TmuxAttach, TheRestOfAPlainPasteBehindTheDetachKeyNeverReachesTheShell) {
  ASSERT_NO_FATAL_FAILURE(attach_shell("plainpaste"));
  std::string text = "echo before-$((3+5))\n\x1c";
  for (int i = 0; i < 1600; ++i) text += "touch pasted-" + std::to_string(i) + "\n";
  ASSERT_NO_FATAL_FAILURE(paste(text));
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  expect_no_paste_ran();
}

TEST_F(TmuxAttach, ThePasteStillArrivingWhenItsOwnExitEndsTheSessionNeverReachesTheShell) {
  ASSERT_NO_FATAL_FAILURE(attach_shell("pasted-exit"));
  std::string text = "exit\n";
  for (int i = 0; i < 40000; ++i) text += "touch pasted-" + std::to_string(i) + "\n";
  ASSERT_NO_FATAL_FAILURE(paste(text));
  EXPECT_TRUE(shows("[session exited: status 0]")) << screen();
  expect_no_paste_ran();
}

TEST_F(TmuxAttach, DetachingPutsBackTheScrollRegionInsertOriginAndWrapModesAndTheCharacterSets) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach modal");
  ASSERT_TRUE(attached("modal")) << screen();
  // A region as a progress bar keeps, insert and origin modes, no autowrap,
  // and the line-drawing set in G0 and G1 with G1 in use.
  type("printf '\\033[2;10r\\033[4h\\033[?6h\\033[?7l\\033(0\\033)0\\016'; echo MODAL-$((2*5)); cat");
  const auto flags = [&] {
    return tmux({"display", "-p", "-t", "0",
                 "insert=#{insert_flag} origin=#{origin_flag} wrap=#{wrap_flag} "
                 "region=#{scroll_region_upper}-#{scroll_region_lower}"})
        .out;
  };
  ASSERT_TRUE(wait_until([&] { return flags() == "insert=1 origin=1 wrap=0 region=1-9\n"; })) << flags();

  keys({"C-\\"});
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  EXPECT_EQ(flags(), "insert=0 origin=0 wrap=1 region=0-29\n");
  type("echo plain-qx-$((1+2))");
  EXPECT_TRUE(shows("plain-qx-3")) << screen();
}

// The client attaches again by itself and says so in the pane title; the
// keys typed then reach the session, not the pane's shell.
TEST_F(TmuxAttach, AHandoffLeavesTheTerminalAttachedToTheSameSession) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  ASSERT_NO_FATAL_FAILURE(save_terminal());
  type(plaxon + " tab attach carried");
  ASSERT_TRUE(attached("carried")) << screen();
  const std::string listed = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  const auto at = listed.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string id = listed.substr(at + 6, listed.find('"', at + 6) - at - 6);

  ASSERT_NO_FATAL_FAILURE(hand_off_and_reattach());
  // Only the session's shell knows its id.
  type("echo in-$PLAXOND_SESSION_ID-$((2+3))");
  ASSERT_TRUE(shows("in-" + id + "-5")) << screen();
  keys({"C-\\"});
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  ASSERT_NO_FATAL_FAILURE(expect_terminal_restored());
}

// The titles a program pushed before a handoff, popped after it (vim
// started, the daemon replaced, vim left) or still pushed at the detach,
// leave the terminal's title stack as it was: the detach gives back the
// title from before the attach, and no title is left pushed below it.
TEST_F(TmuxAttach, TitlesPushedBeforeAHandoffLeaveTheStackAsItWas) {
  for (const bool popped : {true, false}) {
    SCOPED_TRACE(popped ? "popped after the handoff" : "still pushed at the detach");
    const std::string tab = popped ? "titles-popped" : "titles-kept";
    type("clear");
    ASSERT_NO_FATAL_FAILURE(set_title("outer-" + tab));
    ASSERT_NO_FATAL_FAILURE(attach_shell(tab));
    ASSERT_NO_FATAL_FAILURE(push_program_titles());
    // The session's own title comes back with the new image's repaint: the
    // client is known to be attached again when the new image counts it.
    const auto handed = sandbox.plaxon({"server", "handoff"});
    ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
    ASSERT_TRUE(attached(tab)) << screen();
    if (popped) type("printf '\\033[23;0t\\033[23;1t\\033[23;2t'");
    type("echo carried-$((5+5))");
    ASSERT_TRUE(shows("carried-10")) << screen();
    keys({"C-\\"});
    ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
    EXPECT_TRUE(wait_until([&] { return pane_title() == "outer-" + tab + "\n"; })) << pane_title();
    // Nothing left below it: a pop now finds the stack empty and keeps the title.
    ASSERT_NO_FATAL_FAILURE(set_title("after-" + tab));
    type("printf '\\033[23;2t'; echo kept-$((6+6))");
    ASSERT_TRUE(shows("kept-12")) << screen();
    EXPECT_EQ(pane_title(), "after-" + tab + "\n");
  }
}

// A query the session's program made and was answered long ago is not
// sent to the terminal again when the client attaches to the new image:
// the terminal's second answer would arrive at the shell as typed keys.
TEST_F(TmuxAttach, AHandoffDoesNotHaveTheTerminalAnswerOldQueriesAgain) {
  ASSERT_NO_FATAL_FAILURE(attach_shell("queried"));
  type("printf '\\033[6n'; read -r answer; echo answered-$((6+1))");
  keys({"Enter"});
  ASSERT_TRUE(shows("answered-7")) << screen();

  ASSERT_NO_FATAL_FAILURE(hand_off_and_reattach());
  type("echo typed-$((6+2))");
  ASSERT_TRUE(shows("typed-8")) << screen();
  EXPECT_EQ(screen().find("not found"), std::string::npos) << screen();
  keys({"C-\\"});
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
}

TEST_F(TmuxAttach, AHandoffLeavesAnObserverWatchingTheSameSession) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  const auto created = sandbox.plaxon({"tab", "create", "--name", "onlooked"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));
  type(plaxon + " tab attach onlooked --observe");
  ASSERT_TRUE(attached("onlooked")) << screen();

  const auto handed = sandbox.plaxon({"server", "handoff"});
  ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
  ASSERT_TRUE(attached("onlooked")) << screen();
  ASSERT_EQ(sandbox.plaxon({"server", "send", id, "echo watched-$((3*5))"}).status, 0);
  ASSERT_TRUE(shows("watched-15")) << screen();
  keys({"C-\\"});
  type("echo after-$((3*6))");
  EXPECT_TRUE(shows("after-18")) << screen();
}

TEST_F(TmuxAttach, ObservingEchoesNoKeysAndEndsCleanlyOnTheDetachKey) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  ASSERT_EQ(sandbox.plaxon({"tab", "create", "--name", "watched"}).status, 0);
  type(plaxon + " tab attach watched --observe");
  ASSERT_TRUE(wait_until([&] {
    return sandbox.plaxon({"tab", "ls", "--all", "--json"}).out.find("\"attached_clients\":1") != std::string::npos;
  }));
  ASSERT_EQ(tmux({"send-keys", "-t", "0", "-l", "zqzqzq"}).status, 0);
  keys({"C-\\"});
  ASSERT_TRUE(wait_until([&] { return screen().find("\n$\n") != std::string::npos; })) << screen();
  type("echo observed-$((5+5))");
  ASSERT_TRUE(shows("observed-10")) << screen();
  const std::string s = screen();
  EXPECT_EQ(s.find("zqzq"), std::string::npos) << s;
  EXPECT_EQ(s.find("Quit"), std::string::npos) << s;
}

// An observer gives back the title and the keyboard's settings whether
// the detach key or a signal from outside ends it.
TEST_F(TmuxAttach, AnObserverEndedByTheKeyOrBySigtermPutsTheTerminalBack) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  const auto created = sandbox.plaxon({"tab", "create", "--name", "onwatch"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));
  ASSERT_NO_FATAL_FAILURE(save_terminal());
  for (const int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_NO_FATAL_FAILURE(set_title("watching-" + std::to_string(sig)));
    type(plaxon + " tab attach onwatch --observe");
    ASSERT_TRUE(attached("onwatch")) << screen();
    ASSERT_EQ(sandbox.plaxon({"server", "send", id, "printf '\\033[22;2t\\033]2;watched\\007'"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return pane_title() == "watched\n"; })) << pane_title();
    if (sig == 0) {
      keys({"C-\\"});
    } else {
      std::optional<int> client;
      ASSERT_TRUE(wait_until([&] { return (client = pane_process("plaxon")).has_value(); }));
      ASSERT_EQ(::kill(*client, sig), 0);
    }
    EXPECT_TRUE(wait_until([&] { return pane_title() == "watching-" + std::to_string(sig) + "\n"; })) << pane_title();
    ASSERT_TRUE(attached("onwatch", 0)) << screen();
    ASSERT_NO_FATAL_FAILURE(expect_terminal_restored());
  }
}

TEST_F(TmuxAttach, AnAttachFromAPipeLeavesTheSessionSize) {
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab create --name sized && echo made-$((1+6))");
  ASSERT_TRUE(shows("made-7")) << screen();
  const std::string before = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  ASSERT_NE(before.find("\"rows\":30"), std::string::npos) << before;
  const auto attach = sandbox.plaxon({"tab", "attach", "sized"}, "typed\n");
  EXPECT_NE(attach.status, 0);
  EXPECT_NE((attach.out + attach.err).find("stdin is not a tty (tcgetattr failed)"), std::string::npos)
      << attach.out << attach.err;
  const std::string after = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  EXPECT_NE(after.find("\"rows\":30"), std::string::npos) << after;
  EXPECT_NE(after.find("\"cols\":100"), std::string::npos) << after;
}

// A big plain paste into a program that reads 1 KiB every 20 ms, then a
// way out while the outer terminal is still handing the paste over: the
// detach key (behind the paste in the terminal), SIGTERM or SIGHUP. The
// client gets out, and none of the paste's lines reaches the pane's own
// shell. Each line run there appends a line to "pasted-ran".
struct WayOut {
  const char* name;
  int signal;       ///< 0: the detach key
  bool keys_apart;  ///< the output through a pipe: the client reads the keys
};

void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }

class TmuxBigPaste : public TmuxAttach, public ::testing::WithParamInterface<WayOut> {
 protected:
  /// The plaxon process below the pane, beside a pipe's other end.
  std::optional<int> client_process() {
    const std::string shell = tmux({"display", "-p", "-t", "0", "#{pane_pid}"}).out;
    std::vector<std::string> below{shell.substr(0, shell.find('\n'))};
    while (!below.empty()) {
      const std::string pid = below.back();
      below.pop_back();
      if (read_file("/proc/" + pid + "/comm") == "plaxon\n") return std::stoi(pid);
      std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
      for (std::string child; children >> child;) below.push_back(child);
    }
    return std::nullopt;
  }
};

// Well past what the daemon holds back for a slow program (4 MiB and a
// little more): most of it still waits in the outer terminal when the
// client leaves, unless the client reads it through.
constexpr std::size_t kBigPasteBytes = 16 * 1024 * 1024;

TEST_P(TmuxBigPaste, TheClientGetsOutAndThePaneShellRunsNoneOfThePaste) {
  const WayOut way = GetParam();
  const std::string plaxon = (bin_dir() / "plaxon").string();
  type(plaxon + " tab attach bigpaste" + (way.keys_apart ? " | cat" : ""));
  ASSERT_TRUE(attached("bigpaste")) << screen();
  const fs::path got = sandbox.dir() / "got";
  // The program is the session's: nothing pasted ever runs there either.
  type("exec sh -c 'stty raw -echo; : >" + got.string() + "; while dd bs=1024 count=1 2>/dev/null >>" + got.string() +
       "; do sleep 0.02; done'");
  ASSERT_TRUE(wait_until([&] { return fs::exists(got); })) << screen();
  std::string text;
  text.reserve(kBigPasteBytes + 64);
  for (int i = 0; text.size() < kBigPasteBytes; ++i) text += "echo >>pasted-ran # " + std::to_string(i) + " ....\n";
  ASSERT_NO_FATAL_FAILURE(paste(text));
  // The paste is arriving: the program has read some of it.
  ASSERT_TRUE(wait_until([&] { return fs::file_size(got) > 0; })) << screen();
  if (way.signal == 0) {
    keys({"C-\\"});
  } else {
    std::optional<int> client;
    ASSERT_TRUE(wait_until([&] { return (client = client_process()).has_value(); }));
    ASSERT_EQ(::kill(*client, way.signal), 0);
  }
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  type("echo after-$((4+5))");
  ASSERT_TRUE(shows("after-9")) << screen();
  EXPECT_FALSE(fs::exists(sandbox.dir() / "pasted-ran"))
      << std::count(std::istreambuf_iterator<char>(std::ifstream(sandbox.dir() / "pasted-ran").rdbuf()), {}, '\n')
      << " lines of the paste ran in the pane's shell";
  EXPECT_TRUE(attached("bigpaste", 0)) << sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
}

// Both ways the keys may go: the daemon reading the terminal itself (it
// gives the keys back to the client once the program's input is full), and
// the client reading them (its output through a pipe).
const WayOut kWaysOut[] = {
    {"TheDetachKey_KeysReadByTheDaemon", 0, false}, {"Sigterm_KeysReadByTheDaemon", SIGTERM, false},
    {"Sighup_KeysReadByTheDaemon", SIGHUP, false},  {"TheDetachKey_KeysReadByTheClient", 0, true},
    {"Sigterm_KeysReadByTheClient", SIGTERM, true}, {"Sighup_KeysReadByTheClient", SIGHUP, true},
};

INSTANTIATE_TEST_SUITE_P(WaysOut, TmuxBigPaste, ::testing::ValuesIn(kWaysOut),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plaxon::e2e_client

namespace plaxon::e2e_client {
namespace {

// A 10.5 MB paste into a program that reads nothing (stopped), then the
// detach key or SIGTERM while the pane still hands the paste over. The
// daemon lets go of the pane's terminal with the client: by the time a
// line typed at the prompt afterwards has run in the pane's shell (so the
// daemon did not read it), it holds no descriptor of that terminal.
class TmuxPasteLeft : public TmuxBigPaste {
 protected:
  /// What process `pid` has read so far.
  static std::size_t read_bytes(int pid) {
    std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
    for (std::string field; io >> field;) {
      std::size_t value = 0;
      io >> value;
      if (field == "rchar:") return value;
    }
    return 0;
  }
  /// The daemon's descriptors whose target is the pane's terminal.
  std::size_t daemon_tty_fds(int daemon, const std::string& tty) {
    std::size_t held = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", ec)) {
      std::error_code link_ec;
      held += fs::read_symlink(fd.path(), link_ec) == tty;
    }
    return held;
  }
};

TEST_P(TmuxPasteLeft, TheDaemonHoldsNoneOfThePaneTerminalOnceTheClientIsGone) {
  const WayOut way = GetParam();
  type((bin_dir() / "plaxon").string() + " tab attach pasteleft");
  ASSERT_TRUE(attached("pasteleft")) << screen();
  const std::optional<int> daemon = sandbox.daemon_pid();
  ASSERT_TRUE(daemon.has_value());
  std::string tty = tmux({"display", "-p", "-t", "0", "#{pane_tty}"}).out;
  tty = tty.substr(0, tty.find('\n'));
  ASSERT_TRUE(wait_until([&] { return daemon_tty_fds(*daemon, tty) > 0; })) << tty;
  // The shell reads its terminal a line at a time: the paste waits for sleep.
  type("echo ready-$((2+3)); exec sleep 1000");
  ASSERT_TRUE(shows("ready-5")) << screen();
  std::optional<int> client;
  ASSERT_TRUE(wait_until([&] { return (client = client_process()).has_value(); }));
  std::string text;
  for (int i = 0; text.size() < 10'500'000; ++i) text += "echo >>pasted-ran # " + std::to_string(i) + " ....\n";
  ASSERT_NO_FATAL_FAILURE(paste(text));
  // The daemon gave the keys back: the client reads the paste and has
  // more of it on its way than the daemon takes.
  ASSERT_TRUE(wait_until([&] { return read_bytes(*client) > 2 * 1024 * 1024; })) << screen();
  if (way.signal == 0)
    keys({"C-\\"});
  else
    ASSERT_EQ(::kill(*client, way.signal), 0);
  ASSERT_TRUE(wait_until([&] { return ::kill(*client, 0) != 0; })) << screen();
  ASSERT_TRUE(detached_to_a_clean_prompt()) << screen();
  type("echo after-$((4+5))");
  ASSERT_TRUE(shows("after-9")) << screen();
  EXPECT_EQ(daemon_tty_fds(*daemon, tty), 0u) << tty;
}

const WayOut kPasteLeftWays[] = {{"TheDetachKey", 0, false}, {"Sigterm", SIGTERM, false}};

INSTANTIATE_TEST_SUITE_P(WaysOut, TmuxPasteLeft, ::testing::ValuesIn(kPasteLeftWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plaxon::e2e_client
