/*
 * Tests pairing from end to end: minting and keeping the token, choosing the URL a device can
 * reach, building the link and drawing it as a QR code. The code under test finds its files
 * through environment variables, so the fixture points these at a fresh directory before each test
 * and the tests plant or inspect files there. The environment belongs to the whole process and
 * isn't restored afterwards, so these tests can't share a process with others running at the same
 * time. Forked children inherit it, which lets several processes compete for one token file.
 */
#include "client/pair.hpp"
#include "client/qr.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "remote/pair_token.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

// A private runtime, state and home directory for the process.
class PairTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plaxon-pair-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and root_ can be set from
    // it just afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* dir : {"run", "state", "home"}) fs::create_directories(root_ / dir);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("PLAXOND_SOCK");
    ::unsetenv("PLAXOND_WSS_ORIGIN");
    ::unsetenv("PLAXON_CHANNEL");
    // Must match the path the client derives from XDG_STATE_HOME, since tests plant and inspect
    // the token here.
    token_path_ = root_ / "state" / "plaxon" / "pair.token";
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure without throwing. This also runs when SetUp
    // stopped early; root_ is then empty and nothing is removed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test reads it.
    std::ofstream(path) << text;
  }

  fs::path root_, token_path_;
};

TEST_F(PairTest, MintCreatesAPrivateTokenOnceAndKeepsIt) {
  auto first = mint_pair_token();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(remote::well_formed_pair_token(*first));
  struct stat st {};
  ASSERT_EQ(::stat(token_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 32 bytes is the bare token, without a line end.
  EXPECT_EQ(fs::file_size(token_path_), 32u);
  EXPECT_EQ(mint_pair_token().value_or(""), *first);
  // The fallback is the first token itself, so a failed call makes the comparison fail instead of
  // passing unnoticed.
  EXPECT_NE(new_pair_token().value_or(*first), *first);
}

TEST_F(PairTest, TokenWithALineEndIsReadBackAndAnEmptyOneIsNotReplaced) {
  write(token_path_, "abcdefghijklmnopqrstuvwxyz012345\n");
  EXPECT_EQ(mint_pair_token().value_or(""), "abcdefghijklmnopqrstuvwxyz012345");
  // A file with nothing but blanks is reported as an error, where an absent file would lead to a
  // new token.
  write(token_path_, "  \n");
  auto empty = mint_pair_token();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().to_string().find("empty pairing token in"), std::string::npos);
}

TEST_F(PairTest, RacingMintersAllGetTheWinnersToken) {
  constexpr int kMinters = 6;
  std::vector<std::pair<pid_t, int>> children;
  // Processes are used, not threads, so each minter has its own memory and they can meet just
  // through the file system. A child leaves with _exit, which skips the test program's exit
  // handlers and doesn't flush its copied output buffers twice.
  for (int i = 0; i < kMinters; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto token = mint_pair_token();
      // An error is sent as text too, so a failing child shows up as an extra entry in the set
      // below.
      const std::string out = token ? *token : "error: " + token.error().to_string();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's write end is closed before the next fork, so no later child inherits it and
    // reading ends when this child exits.
    children.emplace_back(pid, fds[0]);
  }
  std::set<std::string> tokens;
  for (auto [pid, fd] : children) {
    std::string text;
    char buffer[128];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    tokens.insert(text);
  }
  ASSERT_EQ(tokens.size(), 1u) << *tokens.begin();
  EXPECT_TRUE(remote::well_formed_pair_token(*tokens.begin())) << *tokens.begin();
}

TEST_F(PairTest, LinkCarriesPercentEncodedValues) {
  EXPECT_EQ(pair_link("https://box/plaxon/", "ab-_c", "h_1"),
            "plaxon://device?url=https%3A%2F%2Fbox%2Fplaxon%2F&token=ab-_c&host_id=h_1&proto=1");
  // Encoding works byte by byte: the two UTF-8 bytes of é give %C3%A9, while letters, dot and
  // tilde stay.
  EXPECT_EQ(percent_encode("a.b~c d\xc3\xa9"), "a.b~c%20d%C3%A9");
}

TEST_F(PairTest, ReachableUrlComesFromTheOptionThenTheVariableThenTheFileThenTheTailnet) {
  struct Case {
    std::optional<std::string> url;
    const char* variable;
    const char* file;
    std::optional<std::string> want;
  };
  // Each row shows one rule: the option is trimmed, a bad entry in a list is passed over, the
  // first good one wins, the default port 443 of wss is dropped, and blank settings count as
  // absent. An origin without a path gains a slash.
  const std::vector<Case> cases = {
      {"  https://t.example/p/ ", nullptr, nullptr, "https://t.example/p/"},
      {std::nullopt, "bad, https://a.example", "http://b.example:8790", "https://a.example/"},
      {std::nullopt, nullptr, "http://b.example:8790,https://c", "http://b.example:8790/"},
      {std::nullopt, nullptr, "wss://[::1]:443", "wss://[::1]/"},
      {std::nullopt, "   ", "  ", std::nullopt},
  };
  const auto origin_file = root_ / "state" / "plaxon" / "wss.origin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("(none)"));
    if (c.variable)
      ::setenv("PLAXOND_WSS_ORIGIN", c.variable, 1);
    else
      ::unsetenv("PLAXOND_WSS_ORIGIN");
    // A null file leaves the earlier row's file in place, so the order of rows matters. The last
    // row blanks it, which lets the tailnet checks below be reached.
    if (c.file) write(origin_file, c.file);
    auto url = reachable_url(c.url);
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(*url, c.want);
  }
  // Last, the address of a running tailnet link.
  const auto status = root_ / "run" / "plaxond" / "tailscale-status.json";
  fs::create_directories(status.parent_path());
  write(status, R"({"state":"running","dns_name":"box.ts.net","ips":["100.64.0.1"],"https":false,"pid":1})");
  auto tailnet = reachable_url(std::nullopt);
  ASSERT_TRUE(tailnet);
  EXPECT_EQ(*tailnet, "http://100.64.0.1:8790");
  // A link that isn't running is no error: the call succeeds and holds no URL.
  write(status, R"({"state":"needs_login","https":false,"pid":1})");
  EXPECT_EQ(*reachable_url(std::nullopt), std::nullopt);

  // A blank option, unlike a blank variable or file, is refused and doesn't fall through to the
  // next source.
  auto blank = reachable_url(std::string("  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "--url is empty");
}

TEST_F(PairTest, QrCodeIsDrawnInHalfBlocksWithAQuietZone) {
  auto drawing = render_qr("plaxon://device?url=x");
  ASSERT_TRUE(drawing) << drawing.error().to_string();
  std::vector<std::string> lines;
  std::stringstream in(*drawing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Version 2 (25 modules) with four light modules on each side: 33 columns,
  // 17 lines of two rows; the first two lines are the light top zone.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], std::string(33, ' '));
  EXPECT_EQ(lines[1], std::string(33, ' '));
  EXPECT_EQ(lines[2].substr(0, 4), "    ");
  // substr counts bytes: four one-byte spaces, then the three UTF-8 bytes of the full block, which
  // stands for two dark modules one above the other.
  EXPECT_EQ(lines[2].substr(4, 3), "\u2588");  // the finder pattern's corner
  // Checked on the raw drawing because getline would hide a final line end.
  EXPECT_NE(drawing->back(), '\n');

  // 8000 bytes is more than the largest QR code can hold.
  auto too_long = render_qr(std::string(8000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "encoding the pairing QR");
}

}  // namespace
}  // namespace plaxon::client
