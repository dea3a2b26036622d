// The built `plaxon` end to end: exit statuses, the -H re-run through a
// fake ssh, JSON outputs, the view and stdio against a fake daemon, starting
// a daemon found beside the client, and notify against a fake app.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/tab_ids.hpp"
#include "client/text.hpp"
#include "client/version_text.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "protocol/frame.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {
using testing::TempDir;
using Words = std::vector<std::string>;

// Each test gets its own temporary directory and runs the built client as a child process, so
// tests share no sockets, settings or files. A test may point program_ at a link to change the
// name or place the client is started from.
class Program : public ::testing::Test {
 protected:
  // The program's path goes in front of the arguments and becomes argv[0], which the channel and
  // daemon lookup tests depend on. The directory's "bin" is put first on PATH, so a script named
  // ssh written there is found before the real one.
  testing::ProgramRun run(Words args, Words extra_env = {}, const std::string& input = "") {
    args.insert(args.begin(), program_.string());
    auto env = testing::base_env(dir_.path(), (dir_ / "bin").string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::run_program(args, env, input);
  }
  // Gives the top-level keys in the order the parsed object yields them, so comparing the result
  // also checks order. Text that does not parse, or is not an object, gives an empty list and
  // fails the comparison instead of crashing.
  std::vector<std::string> keys(const std::string& json_text) {
    auto value = json::parse(json_text);
    std::vector<std::string> out;
    if (value && value->object())
      for (const auto& [key, v] : *value->object()) out.push_back(key);
    return out;
  }

  TempDir dir_;
  std::filesystem::path program_ = testing::plaxon_binary();
};

// Status 2 is a command line the parser turns down, and 1 a command that parsed but could not be
// carried out. So notify without a message ends in 2, while notify with an empty message ends in
// 1.
TEST_F(Program, ExitStatuses) {
  struct Case {
    Words args;
    int status;
    // Text that must occur somewhere in standard error. An empty string is found in any text, so
    // the rows with status 0 check the status alone.
    std::string err;
  };
  const Case cases[] = {
      {{"--version"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"completion", "zsh"}, 0, ""},
      {{"tabb"}, 2, "a similar subcommand exists: 'tab'"},
      {{"pair", "--json"}, 1, "no reachable URL for this box, so there is nothing to pair against."},
      {{"update", "--version", "nope"}, 1, "nope is not a version like 0.75.0\n"},
      {{"server", "deploy", "--bin", "x"}, 1, "--bin and --target choose what to send to another machine; add --host"},
      {{"sim", "list"}, 1, "plaxon: app is not running (no control socket at "},
      {{"notify"}, 2, "required arguments were not provided"},
      {{"notify", ""}, 1, "plaxon: notify needs a message"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << join_words(c.args) << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The loop looks only at the status and standard error, so the version line is compared here in
  // full.
  EXPECT_EQ(run({"--version"}).out, fmt::format("plaxon {} (release)\n", kProductVersion));
}

// The name the client is started under wins over the environment: "plaxon-beta" reports beta
// although PLAXON_SESSION_CHANNEL says nightly.
TEST_F(Program, ChannelFollowsTheProgramName) {
  // A link is enough, because the client is given the link's path as argv[0] while the binary
  // behind it stays the same.
  std::filesystem::create_symlink(program_, dir_ / "plaxon-beta");
  program_ = dir_ / "plaxon-beta";
  const auto r = run({"whoami", "--json"}, {"PLAXON_SESSION_CHANNEL=nightly"});
  EXPECT_NE(r.out.find("\"channel\":\"beta\""), std::string::npos) << r.out;
}

TEST_F(Program, HostRerunsTheCommandLineOverSsh) {
  // The fake ssh prints each argument on a line of its own, which shows where one argument ends
  // and the next begins. It leaves with 7, a status no row of ExitStatuses expects, so seeing 7
  // means that ssh's status was passed on.
  testing::write_script(dir_ / "bin" / "ssh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\ntouch '" +
                                                  (dir_ / "ssh-ran").string() + "'\nexit 7\n");
  // Each remote line first checks that the client is there.
  const auto remote = [](const std::string& client, const std::string& rest) {
    // The whole remote command is one ssh argument. If the client is not executable there, the
    // line prints a hint and exits with 127, the shell's status for a command not found. The final
    // newline comes from the fake ssh's printf and is not part of the command.
    return "[ -x " + client +
           " ] || { printf 'plaxon: plaxon is not installed on %s (no %s); install it with `plaxon -H %s server "
           "deploy`\\n' box " +
           client + " box >&2; exit 127; }; " + rest + "\n";
  };
  // Left without quotes so that the remote shell expands $HOME; the local home directory may be a
  // different one.
  const std::string home = "$HOME/.local/bin/plaxon";
  // This path has a space and no variable, so it has to arrive in single quotes to stay one word
  // in the remote shell.
  const std::string opt = "'/opt/my bin/plaxon'";
  struct Case {
    Words args;
    Words env;
    std::string ssh_argv;
  };
  // The host option is removed wherever it stands before "--", but a -H after "--" is text for the
  // tab and stays. A word with a quote is closed, escaped and reopened: it's becomes 'it'\''s'.
  // Attaching asks ssh for a terminal with -t, and attaching with --observe does not.
  // PLAXOND_REMOTE_BIN=/opt/my bin/plaxond-x makes the remote client /opt/my bin/plaxon, the file
  // beside that daemon, and hands the daemon's path on as PLAXOND_BIN.
  const Case cases[] = {
      {{"-H", "box", "version", "--json"},
       {},
       "-o\nServerAliveInterval=15\n-o\nConnectTimeout=10\nbox\n" + remote(home, home + " version --json")},
      {{"-H", "box", "tab", "send", "t1", "--", "-H", "it's"},
       {},
       "-o\nServerAliveInterval=15\n-o\nConnectTimeout=10\nbox\n" +
           remote(home, home + " tab send t1 -- -H 'it'\\''s'")},
      {{"--host=box", "tab", "attach", "t1"},
       {},
       "-t\n-o\nServerAliveInterval=15\n-o\nConnectTimeout=10\nbox\n" + remote(home, home + " tab attach t1")},
      {{"-H", "box", "tab", "attach", "--observe", "t1"},
       {},
       "-o\nServerAliveInterval=15\n-o\nConnectTimeout=10\nbox\n" + remote(home, home + " tab attach --observe t1")},
      {{"server", "--host", "box", "status", "--json"},
       {},
       "-o\nServerAliveInterval=15\n-o\nConnectTimeout=10\nbox\n" + remote(home, home + " server status --json")},
      {{"-H", "box", "whoami"},
       {"PLAXOND_REMOTE_BIN=/opt/my bin/plaxond-x"},
       "-o\nServerAliveInterval=15\n-o\nConnectTimeout=10\nbox\n" +
           remote(opt, "PLAXOND_BIN='/opt/my bin/plaxond-x' " + opt + " whoami")},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, c.env);
    // The client ends with the status of ssh, not with one of its own.
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, c.ssh_argv);
  }
}

// These command lines are turned down on this machine. The fake ssh leaves a file behind when it
// runs, so the missing file at the end shows that no case got as far as starting it.
TEST_F(Program, HostRefusals) {
  testing::write_script(dir_ / "bin" / "ssh", "touch '" + (dir_ / "ssh-ran").string() + "'\n");
  // With -H, both "." and no command at all mean opening a project, so they get the same refusal.
  // A host that starts with "-" would be taken by ssh as an option, here one that runs a command
  // of its own, which is why it must be stopped before ssh starts.
  const std::pair<Words, std::string> cases[] = {
      {{"-H", "box", "."}, "Error: --host runs a command on another machine; opening a project happens on this one\n"},
      {{"-H", "box"}, "Error: --host runs a command on another machine; opening a project happens on this one\n"},
      {{"-H", "box", "completion", "bash"},
       "Error: --host runs a command on another machine; completions are for this one\n"},
      {{"--host=-oProxyCommand=touch x", "version"},
       "Error: refusing the host '-oProxyCommand=touch x': it begins with '-', so ssh would read it as an option\n"},
  };
  for (const auto& [args, err] : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // Compared in full, so a warning printed beside the refusal would fail the test too.
    EXPECT_EQ(r.err, err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ssh-ran"));
}

// Programs read these outputs, so the key names, their order and the schema version are fixed
// here. A change that adds or renames a key has to change these lists as well.
TEST_F(Program, JsonOutputsCarryTheSchemaVersion) {
  const auto whoami = run({"whoami", "--json"});
  EXPECT_EQ(whoami.status, 0);
  EXPECT_EQ(keys(whoami.out), (Words{"app_running", "channel", "group", "host", "host_session", "pane", "project",
                                     "schema_version", "socket", "socket_from", "tab"}));
  EXPECT_NE(whoami.out.find("\"schema_version\":1"), std::string::npos);
  // The test's environment sets no PLAXON_TAB. The key is still there, with null as its value, so
  // a reader need not tell a missing key from an empty one.
  EXPECT_NE(whoami.out.find("\"tab\":null"), std::string::npos);

  // PLAXOND_BIN names a file that does not exist, so the daemon's row comes out the same whether
  // or not a daemon is installed on the machine running the test.
  const auto version = run({"version", "--json"}, {"PLAXOND_BIN=" + (dir_ / "nothing").string()});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(keys(version.out), (Words{"rows", "schema_version", "socket", "socket_from"}));
  auto value = json::parse(version.out);
  ASSERT_TRUE(value);
  const auto& rows = *value->find("rows")->array();
  // Must stop the test when it fails, because the lines below index the rows directly.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0].find("name")->string(), "plaxon");
  EXPECT_EQ(*rows[2].find("note")->string(), "(no answer from " + (dir_ / "nothing").string() + ")");
}

// The last line of the output gives the socket's path and, in brackets, the setting that decided
// it, so a user can see why the client looks there.
TEST_F(Program, VersionNamesTheSettingThatPlacedTheSocket) {
  const Words no_daemon{"PLAXOND_BIN=" + (dir_ / "nothing").string()};
  // Adds the missing daemon binary to a case's own settings, so no case asks an installed daemon
  // for its version.
  auto with = [&](Words extra) {
    extra.insert(extra.end(), no_daemon.begin(), no_daemon.end());
    return extra;
  };
  // The channel is put in lower case before it names the directory: "Beta" gives plaxond-beta.
  // PLAXOND_SOCK replaces the whole path, and then neither the runtime directory nor a channel is
  // mentioned.
  const std::pair<Words, std::string> cases[] = {
      {no_daemon, "/run/plaxond/plaxond.sock (via XDG_RUNTIME_DIR)\n"},
      {with({"PLAXON_SESSION_CHANNEL=Beta"}),
       "/run/plaxond-beta/plaxond.sock (via XDG_RUNTIME_DIR, beta channel of "
       "PLAXON_SESSION_CHANNEL)\n"},
      {with({"PLAXOND_SOCK=" + (dir_ / "d.sock").string()}), "/d.sock (via PLAXOND_SOCK)\n"},
  };
  for (const auto& [env, tail] : cases) {
    const auto r = run({"version"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The tail is joined to the test's directory. For the first case the output must end in
    // "socket ", that directory, and "/run/plaxond/plaxond.sock (via XDG_RUNTIME_DIR)".
    EXPECT_TRUE(r.out.ends_with("socket " + dir_.path().string() + tail)) << r.out;
  }
}

// The client knows its session from the environment and looks up the rest in the daemon's view. In
// the sample view s2 sits in pane-2 of grp-1, which belongs to the project labelled app.
TEST_F(Program, WhoamiFindsItsPaneInTheView) {
  testing::FakeDaemon daemon(dir_ / "d" / "plaxond.sock");
  daemon.configure([&](auto& a) { a.view = testing::sample_view(); });
  // The tab id is given in capitals and expected back in lower case, as plaxon:tab_0abc.
  const Words env{"PLAXOND_SOCK=" + (dir_ / "d" / "plaxond.sock").string(), "PLAXOND_SESSION_ID=s2",
                  "PLAXON_TAB=TAB_0ABC"};
  const auto text = run({"whoami"}, env);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("tab:          plaxon:tab_0abc\nhost session: s2\nproject:      app\n"
                          "group:        grp-1\npane:         pane-2\n"),
            std::string::npos)
      << text.out;
  const auto json_out = run({"whoami", "--json"}, env);
  EXPECT_NE(json_out.out.find("\"socket_from\":\"PLAXOND_SOCK\""), std::string::npos);

  // The same daemon with neither a tab nor a session in the environment: the view is there, but
  // there is nothing to look up in it, so the fields read none.
  const auto outside = run({"whoami"}, {"PLAXOND_SOCK=" + (dir_ / "d" / "plaxond.sock").string()});
  EXPECT_NE(outside.out.find("tab:          none\nhost session: none\nproject:      none\n"), std::string::npos);
}

// A daemon that does not answer costs whoami only what the view would have told it. The status
// stays 0, the session from the environment is still shown, the project becomes none, and the
// reason goes to standard error.
TEST_F(Program, WhoamiWarnsAboutASilentDaemon) {
  const auto socket = dir_ / "d" / "plaxond.sock";
  const int fd = testing::listen_unix(socket);  // accepts nothing, answers nothing
  const auto r = run({"whoami"}, {"PLAXOND_SOCK=" + socket.string(), "PLAXOND_SESSION_ID=s2"});
  // Closed only after the run. The kernel completes connections to a listening socket without an
  // accept, so until then the client connects and waits; closing earlier would have it refused at
  // once.
  close(fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "plaxon: the host did not answer with its view within 2s\n");
  EXPECT_NE(r.out.find("host session: s2\nproject:      none\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("socket:       " + socket.string() + "\n"), std::string::npos) << r.out;
}

// A daemon that aborts the handoff keeps the asking connection open and
// says why in the next hello: the client ends its wait for the connection
// there, with its reading of that connection on another of its threads.
TEST_F(Program, AnAbortedHandoffEndsTheWaitAndSaysWhy) {
  const auto socket = dir_ / "d" / "plaxond.sock";
  testing::FakeDaemon daemon(socket);
  // With this text set, the fake daemon answers the handoff request with Ok and gives the text as
  // handoff_failed in each hello it answers.
  daemon.configure([](auto& a) { a.handoff_abort = "packing the handoff blob: it failed"; });
  // Stands in for the new daemon's binary. It prints a version line whatever its arguments are,
  // and never serves anything.
  testing::write_script(dir_ / "new-plaxond", "echo 'plaxond 9.9.9'\n");
  // Two threads of the client take part in ending the wait, so the outcome could depend on which
  // is first. Repeating the run gives different orders a chance to show.
  for (int round = 0; round < 8; ++round) {
    const auto r =
        run({"server", "handoff", "--binary", (dir_ / "new-plaxond").string()}, {"PLAXOND_SOCK=" + socket.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the handoff did not happen: packing the handoff blob: it failed — "), std::string::npos)
        << r.err;
  }
}

TEST_F(Program, ViewStartsTheDaemonBesideTheClient) {
  // The client is run through a link; "plaxond" lies beside the link.
  std::filesystem::create_symlink(program_, dir_ / "plaxon");
  program_ = dir_ / "plaxon";
  // base_env sets XDG_RUNTIME_DIR to the directory's "run", so this is the path the client works
  // out for itself with no PLAXOND_SOCK set.
  const auto socket = dir_ / "run" / "plaxond" / "plaxond.sock";
  // The script accepts only the "serve" argument, makes the socket's directory with mode 700, and
  // then replaces itself with this test's own executable, told by the variable which socket to
  // serve. Because of exec the process keeps its id, so the id in the .pid file is the one to
  // kill.
  testing::write_script(dir_ / "plaxond", "[ \"$1\" = serve ] || exit 1\nmkdir -p -m 700 '" +
                                              socket.parent_path().string() + "'\nPLAXON_TEST_FAKE_DAEMON='" +
                                              socket.string() + "' exec '" +
                                              std::filesystem::read_symlink("/proc/self/exe").string() + "'\n");
  const auto r = run({"view"});
  const auto json_view = run({"view", "--json"});
  const auto pid = testing::read_file(socket.string() + ".pid");
  // The started daemon is not a child of this test and would wait forever, so it is killed by its
  // id. The file reads as empty if no daemon came up, and std::stoi would throw on that.
  if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(r.status, 0) << r.err;
  // The sample view as text: project app with s1 and s2 split in grp-1, then grp-2, which belongs
  // to no project. Standard error must be empty, so starting the daemon goes unmentioned.
  EXPECT_EQ(r.out, "revision 7\napp  /work/app\n  grp-1  s1 s2\n(no project)\n  grp-2  s3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(keys(json_view.out), (Words{"revision", "projects", "loose"}));
  EXPECT_NE(json_view.out.find("\n  \"revision\": 7,"), std::string::npos) << json_view.out;
}

// A read by name asks for the screen right behind the lookup, on its one
// connection; the daemon here answers the listing only once that request
// has come. The screen shown is the session the lookup finds: a name two
// tabs share is refused, and a target the daemon cannot find (an id in
// capitals) is read by its id on the same connection.
TEST_F(Program, ReadByNameAsksForTheScreenBehindTheLookup) {
  const auto socket = dir_ / "d" / "plaxond.sock";
  testing::FakeDaemon daemon(socket);
  // A client that waited for the listing before sending its next request would wait for good here,
  // as the daemon holds the listing back until that request arrives.
  daemon.configure([&](auto& a) { a.list_waits_for_next = true; });
  auto session = [](std::string id, std::string name) {
    protocol::SessionInfo s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.rows = 5;
    s.cols = 40;
    s.alive = true;
    return s;
  };
  // A tab the app made is named by its UUID; a prefix of its tab id is
  // looked up in the listing, and the screen read on its connection.
  const std::string uuid = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  // Twelve characters of the tab id are a prefix and not a whole id, so neither the session's id
  // nor its name equals what the user typed.
  const std::string tab_prefix = format_tab_id(uuid).value().substr(0, 12);
  daemon.configure([&](auto& a) {
    // Two sessions are named twin to make that name ambiguous, and the last one carries the UUID
    // as its name, as a tab made by the app does.
    a.sessions = {session("a1b2c3d4", "work"), session("e5f6a7b8", "twin"), session("0000aaaa", "twin"),
                  session("c0ffee00", uuid)};
  });
  const struct {
    std::string target;
    int status;
    std::string out;
  } cases[] = {
      {"work", 0, "screen of a1b2c3d4\n"},
      {"A1B2C3D4", 0, "screen of a1b2c3d4\n"},
      {"twin", 1, "error: more than one tab is named 'twin'; use its id\n"},
  };
  // The fake daemon compares ids exactly, so A1B2C3D4 is not found at first, and the client asks
  // again with a1b2c3d4 from the listing. For twin the daemon would attach to the first match,
  // e5f6a7b8, but the client sees two in the listing and shows neither.
  for (const auto& c : cases) {
    const int before = daemon.connections();
    const auto r = run({"tab", "read", c.target}, {"PLAXOND_SOCK=" + socket.string()});
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.target;
    // The count goes up by exactly one for each run, so the listing, the first attach and a second
    // attempt all share a connection.
    EXPECT_EQ(daemon.connections(), before + 1) << c.target;
  }
  daemon.configure([&](auto& a) { a.list_waits_for_next = false; });  // nothing goes behind this listing
  const int before = daemon.connections();
  // The prefix leads to the session named by the UUID, and the screen is then asked for by that
  // session's id, c0ffee00.
  const auto by_prefix = run({"tab", "read", tab_prefix}, {"PLAXOND_SOCK=" + socket.string()});
  EXPECT_EQ(by_prefix.out, "screen of c0ffee00\n") << by_prefix.err;
  EXPECT_EQ(daemon.connections(), before + 1);
  // An attach the daemon never answers ends in the screen's time limit.
  daemon.configure([&](auto& a) { a.attach_silent = true; });
  const auto silent = run({"tab", "read", "work"}, {"PLAXOND_SOCK=" + socket.string()});
  EXPECT_EQ(silent.status, 1);
  // The error is expected on standard output, where the screen would have been, as with the
  // ambiguous name above.
  EXPECT_EQ(silent.out, "error: timed out waiting for the session's screen\n");
}

// The client passes bytes between its standard streams and the daemon's socket, so the test writes
// a raw protocol frame itself instead of using the client's own encoder.
TEST_F(Program, StdioBridgesTheProtocol) {
  testing::FakeDaemon daemon(dir_ / "d" / "plaxond.sock");
  const std::string hello = R"({"op":"hello","proto":1,"min_proto":1,"role":"control","caps":[],"client":"t"})";
  // A frame is a kind byte, C for control, then the payload's length in four bytes with the
  // highest first, then the payload. This hello is 78 bytes long, so the length bytes are 00 00 00
  // 4E.
  std::string input = "C";
  for (int shift : {24, 16, 8, 0}) input += static_cast<char>((hello.size() >> shift) & 0xFF);
  input += hello;
  // Standard input ends after the hello, which ends the bridge; the daemon
  // may or may not have answered by then, but it did receive the hello.
  const auto r = run({"stdio"}, {"PLAXOND_SOCK=" + (dir_ / "d" / "plaxond.sock").string()}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // The client may be gone before the daemon's thread has read the frame, so the test waits for it
  // instead of looking once.
  EXPECT_TRUE(testing::wait_until([&] { return !daemon.received().empty(); }));
  EXPECT_TRUE(daemon.received().front().is<protocol::control::Hello>());
}

TEST_F(Program, NotifyGoesToTheApp) {
  // base_env sets HOME to the directory's "home", and the app's control socket is looked for below
  // it.
  const auto app_dir = dir_ / "home" / "Library" / "Application Support" / "dev.plaxon.app";
  {
    // Run before any app listens, so the socket file does not exist. With --json the failure is
    // still plain text on standard error.
    const auto r = run({"notify", "--json", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plaxon: app is not running (no control socket at " + (app_dir / "app.sock").string() + ")\n");
  }
  testing::FakeApp app(app_dir / "app.sock", "posted\n");
  const auto r = run({"notify", "--title", "CI", "tests", "passed"}, {"PLAXON_TAB=tab_1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "posted\n");
  // One run makes one connection. The fake app also records connections that send nothing, so an
  // extra probe would be counted here.
  ASSERT_EQ(app.requests().size(), 1u);
  auto request = json::parse(app.requests().front());
  ASSERT_TRUE(request) << app.requests().front();
  EXPECT_EQ(*request->find("op")->string(), "notify");
  // The words after the options are joined with single spaces into one message.
  EXPECT_EQ(*request->find("text")->string(), "tests passed");
  EXPECT_EQ(*request->find("title")->string(), "CI");
  EXPECT_EQ(*request->find("caller_session")->string(), "tab_1");
  // PWD names another directory than the working one: the latter is sent.
  EXPECT_EQ(*request->find("caller_cwd")->string(), std::filesystem::current_path().string());
}

// Turns a value back into JSON text, so the table below can hold strings, numbers, booleans and
// arrays alike: "down" is written with its quotes, 0.25 and true without.
std::string as_json(const json::Value& value) {
  json::Writer w;
  json::write_value(w, value);
  return w.text();
}

// Each tab verb that goes to the desktop app: the request it sends, and the
// app's answer printed as it came.
TEST_F(Program, TabVerbsGoToTheApp) {
  const auto app_dir = dir_ / "home" / "Library" / "Application Support" / "dev.plaxon.app";
  // No daemon: nothing may fall back to one.
  const Words env{"PLAXOND_SOCK=" + (dir_ / "none" / "plaxond.sock").string(), "PLAXON_TAB=tab_caller"};
  struct Member {
    std::string key, json;  // the member's value as JSON text
  };
  struct Case {
    Words args;
    // One inner list for each request expected, in the order they are sent. Only the members
    // listed are compared, so a request may carry others.
    std::vector<std::vector<Member>> requests;
  };
  // Spawn, run and send all use the op "send": run names the agent "terminal", and send names a
  // target instead of an agent. Close takes "a b" and "c", splits the first at its space, and
  // sends three requests, one for each tab.
  const Case cases[] = {
      {{"tab", "spawn", "fix", "the", "tests", "--agent", "codex", "--direction", "down", "--ratio", "0.25"},
       {{{"op", "\"send\""},
         {"agent", "\"codex\""},
         {"text", "\"fix the tests\""},
         {"direction", "\"down\""},
         {"ratio", "0.25"}}}},
      {{"tab", "run", "npm test", "--wait", "--timeout", "5000"},
       {{{"op", "\"send\""},
         {"agent", "\"terminal\""},
         {"text", "\"npm test\""},
         {"wait", "true"},
         {"timeout_ms", "5000"}}}},
      {{"tab", "send", "tab_01h2xcej", "yes", "--no-enter", "--key", "escape"},
       {{{"op", "\"send\""},
         {"target", "\"tab_01h2xcej\""},
         {"text", "\"yes\""},
         {"enter", "false"},
         {"keys", "[\"escape\"]"}}}},
      {{"tab", "read", "build", "--lines", "5"}, {{{"op", "\"read\""}, {"target", "\"build\""}, {"lines", "5"}}}},
      {{"tab", "focus", "tab_01h2xcej"}, {{{"op", "\"focus\""}, {"target", "\"tab_01h2xcej\""}}}},
      {{"tab", "close", "a b", "c"},
       {{{"op", "\"close\""}, {"target", "\"a\""}},
        {{"op", "\"close\""}, {"target", "\"b\""}},
        {{"op", "\"close\""}, {"target", "\"c\""}}}},
  };
  for (const auto& c : cases) {
    // A new app for each case, so its list of requests starts empty. The socket left by the
    // previous one is replaced when this one begins to listen.
    testing::FakeApp app(app_dir / "app.sock", "done: tab_9\n");
    const auto r = run(c.args, env);
    const std::string what = join_words(c.args);
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    std::string replies;
    // The app's answer is printed once for each request, so closing three tabs prints it three
    // times.
    for (std::size_t i = 0; i < c.requests.size(); ++i) replies += "done: tab_9\n";
    EXPECT_EQ(r.out, replies) << what;
    std::vector<std::string> sent;
    for (const auto& line : app.requests())
      if (!line.empty()) sent.push_back(line);  // a bare connect asks whether the app runs
    ASSERT_EQ(sent.size(), c.requests.size()) << what;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto request = json::parse(sent[i]);
      ASSERT_TRUE(request) << sent[i];
      EXPECT_EQ(*request->find("format")->string(), "text") << sent[i];
      EXPECT_EQ(*request->find("caller_session")->string(), "tab_caller") << sent[i];
      for (const auto& [key, value] : c.requests[i]) {
        const auto* member = request->find(key);
        ASSERT_NE(member, nullptr) << key << " in " << sent[i];
        // Compared as text, so the type counts as well: a ratio sent as the string "0.25" would
        // not match the number 0.25.
        EXPECT_EQ(as_json(*member), value) << key << " in " << sent[i];
      }
    }
  }

  // watch streams the app's lines until the app closes the stream.
  testing::FakeApp stream(app_dir / "app.sock", "tab_1 done\ntab_2 needs-you\n");
  const auto watched = run({"tab", "watch", "--state", "done,needs-you", "--no-snapshot", "--json"}, env);
  // A watch has no end of its own, so the app closing the stream is reported as a failure with
  // status 2, after the lines already received have been printed.
  EXPECT_EQ(watched.status, 2) << watched.err;
  EXPECT_EQ(watched.out, "tab_1 done\ntab_2 needs-you\n");
  EXPECT_EQ(watched.err, "plaxon: watch stream closed by the app (plaxon quit or died)\n");
  ASSERT_FALSE(stream.requests().empty());
  // The last entry is taken because a bare connection made before the request would have left an
  // empty one in front of it.
  const auto request = json::parse(stream.requests().back());
  ASSERT_TRUE(request) << stream.requests().back();
  EXPECT_EQ(*request->find("op")->string(), "watch");
  // The --json option is handed to the app as the format and changes nothing in what the client
  // prints: the two plain lines came out as they were sent.
  EXPECT_EQ(*request->find("format")->string(), "json");
  EXPECT_EQ(*request->find("text")->string(), "done,needs-you");
  EXPECT_EQ(as_json(*request->find("snapshot")), "false");
}

}  // namespace
}  // namespace plaxon::client
