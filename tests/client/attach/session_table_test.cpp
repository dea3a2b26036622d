// The daemon session table and the wrapped JSON list.
#include <gtest/gtest.h>

#include "client/session_verbs.hpp"

namespace plaxon::client {
namespace {

// The pid, client count and size are fixed, so the expected rows differ only in id, name and
// command.
protocol::SessionInfo session(std::string id, std::string name, std::string command) {
  protocol::SessionInfo s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.command = std::move(command);
  s.pid = 4242;
  s.attached_clients = 1;
  s.rows = 24;
  s.cols = 80;
  return s;
}

TEST(SessionTable, ColumnsShowTabIdsAndJoinCommandLines) {
  // A UUID name is shown as its 30-character tab id, which overruns the NAME column and pushes the
  // rest of the row right instead of being cut. The newline inside the command becomes "; ", which
  // keeps one session on one row.
  const auto text = session_table(
      {session("abc", "00000000-0000-0000-0000-000000000001", "make\ntest"), session("def", "build", "zsh")});
  EXPECT_EQ(text,
            "ID         NAME              PID CLIENTS SIZE  COMMAND\n"
            "abc        tab_00000000000000000000000001   4242       1  24x80  make; test\n"
            "def        build            4242       1  24x80  zsh\n");
  EXPECT_EQ(session_table({}), "no sessions\n");
}

TEST(SessionTable, ControlCharactersAreEscapedAndWideNamesPadByWidth) {
  const auto text = session_table(
      {session("abc", "\x1b[31mred\nx", "vim\tnotes\x7f\xc2\x9b"), session("def", "\xe4\xbd\xa0\xe5\xa5\xbd", "a\\b")});
  // Padding counts terminal cells, not bytes: the two wide characters take 4 cells and get 13
  // spaces, while "build" takes 5 and gets 12. A literal backslash is doubled so that it can't be
  // mistaken for an escape.
  EXPECT_EQ(text,
            "ID         NAME              PID CLIENTS SIZE  COMMAND\n"
            "abc        \\e[31mred\\nx     4242       1  24x80  vim\\tnotes\\x7f\\u{9b}\n"
            "def        \xe4\xbd\xa0\xe5\xa5\xbd             4242       1  24x80  a\\\\b\n");
}

TEST(SessionTable, WrappedJsonSortsMembersAndLinksOnlyUuidNames) {
  const auto json = wrapped_sessions_json(
      {session("abc", "00000000-0000-0000-0000-000000000001", "zsh"), session("def", "build", "zsh")}, "plaxon");
  EXPECT_TRUE(json.starts_with("{\"ok\":true,\"schema_version\":1,\"sessions\":[{\"agent_id\":null,"));
  EXPECT_NE(json.find("\"link\":\"plaxon:tab_00000000000000000000000001\""), std::string::npos);
  // The search starts at the second session's id, past the first session's link.
  EXPECT_EQ(json.find("\"link\"", json.find("\"def\"")), std::string::npos);
}

TEST(SessionTable, TitleFallsBackToTheProgramNameThenTerminal) {
  // The directory and the arguments are dropped from the command.
  auto s = session("a", "n", "/usr/bin/zsh -l");
  EXPECT_EQ(session_title(s), "zsh");
  s.title = "vim notes";
  EXPECT_EQ(session_title(s), "vim notes");
  EXPECT_EQ(session_title(session("a", "n", "")), "Terminal");
}

}  // namespace
}  // namespace plaxon::client
