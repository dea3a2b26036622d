// The client's session verbs against the real daemon, without the desktop
// app: tab run/read, create/ls/close, send, agent report, open and view.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "daemon_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

// Takes the id out of the start message: "started s1 — command queued" gives "s1". Without a match
// it returns an empty string, which callers must check before using it as an id.
std::string id_from_started(const std::string& out) {
  std::smatch m;
  static const std::regex started("started (\\S+) — command queued");
  return std::regex_search(out, m, started) ? m[1].str() : "";
}

class ClientE2e : public ::testing::Test {
 protected:
  Sandbox sandbox;
};

TEST_F(ClientE2e, TabRunStartsATerminalWhoseOutputTabReadShows) {
  // The shell joins hel''lo into hello. The command line as typed never contains the joined word,
  // so finding it as a line proves that the command ran.
  const auto run = sandbox.plaxon({"tab", "run", "echo hel''lo"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string id = id_from_started(run.out);
  ASSERT_FALSE(id.empty()) << run.out;
  EXPECT_NE(run.out.find("(read its output with `plaxon tab read " + id + "`)"), std::string::npos);
  ProgramRun reading;
  // The run returns once the command is queued, not when it has finished, so the output is polled.
  // The last reading is kept outside the lambda for the failure message.
  EXPECT_TRUE(wait_until([&] {
    reading = sandbox.plaxon({"tab", "read", id});
    return reading.status == 0 && has_line(reading.out, "hello");
  })) << reading.out
      << reading.err;
  const auto json = sandbox.plaxon({"tab", "read", "--json", "--lines", "1", id});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(json.out.starts_with("{\"ok\":true,\"schema_version\":1,\"screen\":")) << json.out;
}

TEST_F(ClientE2e, CreateListSendAndCloseOnTheDaemon) {
  const auto created = sandbox.plaxon({"tab", "create", "--name", "e2e-one", "--json"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(created.out, m, std::regex("^\\{\"id\":\"([^\"]+)\",\"ok\":true,\"schema_version\":1\\}")))
      << created.out;
  const std::string id = m[1].str();

  const auto listed = sandbox.plaxon({"tab", "ls", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("{\"ok\":true,\"schema_version\":1,\"sessions\":[")) << listed.out;
  EXPECT_NE(listed.out.find("\"id\":\"" + id + "\""), std::string::npos);
  EXPECT_NE(listed.out.find("\"name\":\"e2e-one\""), std::string::npos);

  // No shell on the client's side expands this argument. The tab's own shell turns $((6*7)) into
  // 42, so sent-42 can only be output and not the echo of the typed text.
  const auto sent = sandbox.plaxon({"tab", "send", "e2e-one", "echo", "sent-$((6*7))"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(sent.out, "sent to " + id + "\n");
  EXPECT_TRUE(wait_until([&] { return has_line(sandbox.plaxon({"tab", "read", "e2e-one"}).out, "sent-42"); }));

  // The first word is tried as a tab name. When nothing matches, the words would be a prompt for a
  // new agent, which needs the app.
  const auto missing = sandbox.plaxon({"tab", "send", "fix", "the", "tests"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("no tab matches 'fix', and starting an agent needs the Plaxon app"), std::string::npos)
      << missing.out;

  // One argument holds two names separated by a space. The one that matches is closed although the
  // other fails, and the failure still sets the exit status to 1.
  const auto closed = sandbox.plaxon({"tab", "close", "e2e-one nothing-here"});
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.out.find("closed " + id + " (e2e-one)"), std::string::npos) << closed.out;
  EXPECT_NE(closed.out.find("error: no tab matches 'nothing-here'"), std::string::npos) << closed.out;
  // The tab may stay listed for a moment after the close is answered, so its disappearance is
  // polled.
  EXPECT_TRUE(wait_until([&] {
    return sandbox.plaxon({"tab", "ls", "--all"}).out.find("e2e-one") == std::string::npos;
  }));
}

// A socket directory the daemon will not serve from is named with the
// reason, at once, instead of a daemon that never answers.
// A send or a read by name looks the tab up and acts on the connection of
// the lookup: one connection each (the daemon numbers its connections).
TEST_F(ClientE2e, SendAndReadByNameMakeOneConnectionEach) {
  const auto created = sandbox.plaxon({"tab", "create", "--name", "one-conn", "--", "sh"});
  ASSERT_EQ(created.status, 0);
  // Opens a connection just to learn its number, so every call uses one up itself. A client id of
  // c_12 gives 12, and an id without the prefix gives -1.
  auto connection_number = [&] {
    e2e::Client c(e2e::connect_to(sandbox.socket()));
    const std::string id = c.hello({}).client_id;
    return id.starts_with("c_") ? std::stoi(id.substr(2)) : -1;
  };
  int before = connection_number();
  ASSERT_EQ(sandbox.plaxon({"tab", "send", "one-conn", "echo", "conn-$((2*3))"}).status, 0);
  // If before was 7, the send took 8 and this probe takes 9. A separate connection for the lookup
  // would make it 10.
  EXPECT_EQ(connection_number(), before + 2);  // the send's, then this one

  ProgramRun read;
  ASSERT_TRUE(wait_until([&] {
    // The number is read again on every attempt, because each probe and each read moves the count
    // on. After the loop it belongs to the read that succeeded.
    before = connection_number();
    read = sandbox.plaxon({"tab", "read", "one-conn"});
    return has_line(read.out, "conn-6");
  })) << read.out
      << read.err;
  EXPECT_EQ(connection_number(), before + 2);

  // The daemon finds nothing by the id in capitals, the client's rules find
  // the session: the read asks again by the id, on the same connection.
  std::string upper = created.out.substr(0, created.out.find('\n'));
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  before = connection_number();
  read = sandbox.plaxon({"tab", "read", upper});
  EXPECT_TRUE(has_line(read.out, "conn-6")) << upper << ": " << read.out << read.err;
  EXPECT_EQ(connection_number(), before + 2);
}

// A send by name goes behind the lookup: a name two tabs share types into
// neither of them, and a name only the client's rules resolve (an id in
// fullwidth letters) is sent again by the id.
TEST_F(ClientE2e, ASendBehindTheLookupTypesOnlyIntoTheTabTheLookupFinds) {
  std::vector<std::string> twins;
  for (int i = 0; i < 2; ++i) {
    const auto created = sandbox.plaxon({"tab", "create", "--name", "twin", "--", "sh"});
    ASSERT_EQ(created.status, 0) << created.err;
    twins.push_back(created.out.substr(0, created.out.find('\n')));
  }
  const auto shared = sandbox.plaxon({"tab", "send", "twin", "echo", "shared-$((1+1))"});
  // The refusal alone does not prove that nothing was typed, so both tabs are read below as well.
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.out.find("more than one tab is named 'twin'"), std::string::npos) << shared.out;
  for (const auto& id : twins) {
    // Behind anything the refused send could have typed.
    ASSERT_EQ(sandbox.plaxon({"tab", "send", id, "echo", "mark-$((3*3))"}).status, 0);
    ProgramRun read;
    ASSERT_TRUE(wait_until([&] {
      read = sandbox.plaxon({"tab", "read", id});
      return has_line(read.out, "mark-9");
    })) << read.out;
    // The marker was sent later to the same tab, so once its output shows, the output of an
    // earlier send would be there too.
    EXPECT_EQ(read.out.find("shared-"), std::string::npos) << read.out;
  }

  std::string wide;
  // Builds the UTF-8 form of each fullwidth character. Digits start at EF BC 90 and lowercase
  // letters at EF BD 81, so '3' becomes EF BC 93 and 'b' becomes EF BD 82. The arithmetic holds
  // only for ids made of digits and lowercase letters.
  for (char c : twins[0]) {
    const bool digit = c >= '0' && c <= '9';
    wide += "\xef";
    wide += digit ? '\xbc' : '\xbd';
    wide += static_cast<char>(digit ? 0x90 + (c - '0') : 0x81 + (c - 'a'));
  }
  const auto folded = sandbox.plaxon({"tab", "send", wide, "echo", "wide-$((2*4))"});
  EXPECT_EQ(folded.status, 0) << folded.out << folded.err;
  // The answer names the ordinary id and not the fullwidth spelling that was passed in.
  EXPECT_EQ(folded.out, "sent to " + twins[0] + "\n");
  EXPECT_TRUE(wait_until([&] { return has_line(sandbox.plaxon({"tab", "read", twins[0]}).out, "wide-8"); }));
}

// Does not use the fixture, since each case needs a sandbox of its own whose directory is prepared
// before the first command runs.
TEST(SocketDirectory, OneNotPrivateIsRefusedWithTheReason) {
  // Owner all is 7 and group read with execute is 5, which gives the 0750 in the first reason. The
  // second reason can name uid 0 as the expected owner because that case runs only as root.
  const struct {
    fs::perms mode;
    bool other_owner;
    std::string why;
  } cases[] = {
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false, " has mode 0750, expected 0700"},
      {fs::perms::owner_all, true, " is owned by uid 65534, not 0"},
  };
  for (const auto& c : cases) {
    if (c.other_owner && ::getuid() != 0) continue;  // only root can give a directory away
    Sandbox box;
    box.set_env("PLAXOND_SOCK", "");
    const auto dir = box.dir() / "run" / "plaxond";
    fs::create_directories(dir);
    // create_directories applies the umask, so the mode is set explicitly, replacing all the bits.
    fs::permissions(dir, c.mode, fs::perm_options::replace);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    const auto run = box.plaxon({"tab", "create"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("plaxond cannot serve from " + dir.string() + ": " + dir.string() + c.why),
              std::string::npos)
        << run.out << run.err;
  }
}

TEST_F(ClientE2e, AgentReportChangesTheTabStatus) {
  const auto created = sandbox.plaxon({"tab", "create", "--name", "agent-tab"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = created.out;
  // Cuts the trailing newline: for "s1\n" the last other character is at 1, so everything from 2
  // on is erased. Output made only of newlines becomes empty, because npos + 1 wraps to 0.
  id.erase(id.find_last_not_of('\n') + 1);

  // Runs before the session id is put in the environment, so there is no tab to report for. The
  // agent still gets an empty JSON object and success.
  const auto outside = sandbox.plaxon({"agent", "report", "working", "--reply"});
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.out, "{}");

  // From here on the client counts as running inside the tab, and the report needs no tab
  // argument.
  sandbox.set_env("PLAXOND_SESSION_ID", id);
  const auto report = sandbox.plaxon({"agent", "report", "working"});
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.out, "");
  EXPECT_TRUE(wait_until([&] {
    const auto out = sandbox.plaxon({"tab", "ls", "--json"}).out;
    return out.find("\"status\":\"working\"") != std::string::npos;
  }));
}

TEST_F(ClientE2e, OpenRegistersTheProjectWithOneLiveTerminal) {
  const auto project = sandbox.dir() / "home" / "proj";
  fs::create_directories(project);
  const auto opened = sandbox.plaxon({"open", project.string()});
  ASSERT_EQ(opened.status, 0) << opened.out << opened.err;
  EXPECT_EQ(opened.out, "Opened proj. It shows in plaxon on every device connected to this machine.\n");
  const auto view = sandbox.plaxon({"view", "--json"});
  ASSERT_EQ(view.status, 0) << view.err;
  // The view shows the resolved path, so the expected one goes through canonical too; the
  // temporary directory may be reached through a symbolic link.
  EXPECT_NE(view.out.find("\"path\": \"" + fs::canonical(project).string() + "\""), std::string::npos) << view.out;

  // Opening the same project again succeeds but must not start another terminal, which the count
  // below checks over all tabs.
  const auto again = sandbox.plaxon({"open", project.string()});
  EXPECT_EQ(again.status, 0);
  const auto listed = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
  std::size_t terminals = 0;
  // Counts the sessions whose directory is the project. Each search starts one character past the
  // previous match; without the increment the loop would find the same match forever.
  for (std::size_t at = 0;
       (at = listed.find("\"cwd\":\"" + fs::canonical(project).string() + "\"", at)) != std::string::npos; ++at)
    ++terminals;
  EXPECT_EQ(terminals, 1u) << listed;

  const auto file = sandbox.dir() / "plain.txt";
  std::ofstream(file) << "x";
  const auto refused = sandbox.plaxon({"open", file.string()});
  EXPECT_EQ(refused.status, 1);
  // This refusal goes to the error output, and the path is the one given, not a resolved one.
  EXPECT_EQ(refused.err, "plaxon: not a directory: " + file.string() + "\n");
}

TEST_F(ClientE2e, UnknownVerbsGetASuggestionAndStatusTwo) {
  const auto typo = sandbox.plaxon({"tabb"});
  // Wrong usage ends with 2, apart from the 1 that the other tests expect when a valid verb fails.
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("tab"), std::string::npos) << typo.err;
  const auto skill = sandbox.plaxon({"skill", "show"});
  EXPECT_EQ(skill.status, 0);
  EXPECT_TRUE(skill.out.starts_with("---\nname: plaxon\n"));
}

TEST_F(ClientE2e, AttachingToTheSessionYouAreInIsRefused) {
  const auto created = sandbox.plaxon({"tab", "create", "--name", "inner"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));
  sandbox.set_env("PLAXOND_SESSION_ID", id);
  // The environment holds the id while the command gives the name, so the refusal has to come from
  // the session the name resolves to. Even observing is refused.
  const auto attach = sandbox.plaxon({"tab", "attach", "inner", "--observe"});
  EXPECT_NE(attach.status, 0);
  EXPECT_NE((attach.out + attach.err).find("cannot attach to session " + id + " from inside it"), std::string::npos)
      << attach.out << attach.err;
}

TEST_F(ClientE2e, SessionsStartAtHomeOrAtACwdRelativeToTheClient) {
  // The directory sub exists only below elsewhere, so a relative path resolved against any other
  // directory would not lead to it.
  fs::create_directories(sandbox.dir() / "elsewhere" / "sub");
  const std::string plaxon = (bin_dir() / "plaxon").string();
  // The daemon is started from a directory that is not its home.
  const auto started =
      sandbox.program({"/bin/sh", "-c",
                       "cd " + (sandbox.dir() / "elsewhere").string() + " && " + plaxon +
                           " tab create --name at-home && exec " + plaxon + " tab create --name rel --cwd sub"});
  // With && a failed first create ends the script, and exec makes the second create's status the
  // status of the whole run, so one check covers both.
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::vector<std::pair<std::string, fs::path>> cases = {{"at-home", sandbox.dir() / "home"},
                                                               {"rel", sandbox.dir() / "elsewhere" / "sub"}};
  for (const auto& [tab, dir] : cases) {
    // pwd -P prints the path with symbolic links resolved, which matches fs::canonical below. The
    // typed line holds $(pwd -P) unexpanded, so its echo cannot pass for the answer.
    ASSERT_EQ(sandbox.plaxon({"tab", "send", tab, "echo \"at:$(pwd -P)\""}).status, 0) << tab;
    EXPECT_TRUE(wait_until([&] {
      return has_line(sandbox.plaxon({"tab", "read", tab}).out, "at:" + fs::canonical(dir).string());
    })) << tab
        << sandbox.plaxon({"tab", "read", tab}).out;
  }
}

TEST_F(ClientE2e, AfterARestartTheViewShowsNoGroupOfALostSession) {
  const auto project = sandbox.dir() / "home" / "lost";
  fs::create_directories(project);
  ASSERT_EQ(sandbox.plaxon({"open", project.string()}).status, 0);
  const auto before = sandbox.plaxon({"view"}).out;
  // Makes sure a group is shown before the restart; otherwise its absence afterwards would prove
  // nothing.
  ASSERT_NE(before.find("group:"), std::string::npos) << before;
  const auto pid = sandbox.daemon_pid();
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // Signal 0 delivers nothing and only asks whether the process exists. Waiting for it to
  // disappear keeps the next command from reaching the daemon that is being killed.
  ASSERT_TRUE(wait_until([&] { return ::kill(*pid, 0) != 0; }));
  const auto after = sandbox.plaxon({"view"});
  ASSERT_EQ(after.status, 0) << after.err;
  // The project outlives the daemon, but the group of its lost session must not.
  EXPECT_NE(after.out.find(fs::canonical(project).string()), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("group:"), std::string::npos) << before << "---\n" << after.out;
}

TEST_F(ClientE2e, ControlCharactersInNamesAreShownEscaped) {
  // The directory name holds a real escape byte, which a terminal would obey as a colour change if
  // it were printed raw.
  const auto project = sandbox.dir() / "home" / "red\x1b[31mdir";
  fs::create_directories(project);
  const auto opened = sandbox.plaxon({"open", project.string()});
  ASSERT_EQ(opened.status, 0) << opened.err;
  const auto created = sandbox.plaxon({"tab", "create", "--name", "two\nlines"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, created.out.find('\n'));

  // The entries of a braced list are evaluated in order, so the view is taken before the tab is
  // closed. The checks below rely on these positions.
  const std::vector<std::pair<std::string, ProgramRun>> listings = {
      {"open", opened},
      {"view", sandbox.plaxon({"view"})},
      {"close", sandbox.plaxon({"tab", "close", id})},
  };
  for (const auto& [verb, run] : listings) {
    EXPECT_EQ(run.status, 0) << verb << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << verb << run.out;
  }
  // The expected text is a backslash and the letter e in place of the byte, and likewise a
  // backslash and n for the newline in the closed tab's name.
  EXPECT_NE(listings[0].second.out.find("Opened red\\e[31mdir."), std::string::npos) << listings[0].second.out;
  EXPECT_NE(listings[1].second.out.find("red\\e[31mdir  "), std::string::npos) << listings[1].second.out;
  EXPECT_EQ(listings[2].second.out, "closed " + id + " (two\\nlines)\n");
}

// The app's socket path under a home this long is past the limit of a
// socket address; no app made a socket there, so the daemon answers.
TEST_F(ClientE2e, AHomeTooLongForTheAppSocketListsTheDaemonsTabs) {
  // Two directories of 100 characters make the path long enough while each name stays within the
  // usual limit of 255 bytes for a single name.
  const auto home = sandbox.dir() / std::string(100, 'h') / std::string(100, 'o');
  fs::create_directories(home);
  sandbox.set_env("HOME", home.string());
  ASSERT_EQ(sandbox.plaxon({"tab", "create", "--name", "long-home"}).status, 0);
  const auto listed = sandbox.plaxon({"tab", "list"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("long-home"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err.find("too long"), std::string::npos) << listed.err;
}

// A runtime directory this long puts the daemon's socket past the limit of
// a socket address: the client names the path and the limit.
TEST_F(ClientE2e, ASocketPathOverTheLimitIsNamedWithTheLimit) {
  // Pads the path to exactly 110 characters, the extra 1 being the slash: a sandbox path of 40
  // gets a name of 69. The sandbox path must be shorter than 109, or the unsigned subtraction
  // leaves no usable length.
  const auto run = sandbox.dir() / std::string(110 - sandbox.dir().string().size() - 1, 'r');
  ASSERT_EQ(run.string().size(), 110u);
  fs::create_directories(run);
  sandbox.set_env("XDG_RUNTIME_DIR", run.string());
  sandbox.set_env("PLAXOND_SOCK", "");
  const auto listed = sandbox.plaxon({"tab", "list"});
  const std::string said = listed.out + listed.err;
  EXPECT_NE(listed.status, 0);
  // The message must hold the full path, which is 131 characters here: the 110 of the directory
  // and 21 for /plaxond/plaxond.sock.
  EXPECT_NE(said.find((run / "plaxond" / "plaxond.sock").string()), std::string::npos) << said;
  // A Linux socket address has room for 108 bytes of path, one of them for the terminating zero.
  EXPECT_NE(said.find("at most 107"), std::string::npos) << said;
  EXPECT_EQ(said.find("unexpected exception"), std::string::npos) << said;
}

}  // namespace
}  // namespace plaxon::e2e_client
