/*
 * Checks where the WebSocket listener's address and origins are taken from and what is remembered
 * for the next start. Settings can come from command-line options, environment variables or files
 * in the state directory, and a pairing token must exist before a listener is allowed. Each
 * fixture test works in a fresh temporary tree: it writes the input files, resolves the settings
 * under a built environment, then compares the result, the captured log and the files left behind.
 * Whether a problem is an error or just a log line depends on its source and on whether a handoff
 * came before.
 */
#include "remote/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote/pair_token.hpp"

namespace plaxon::remote {
namespace {
namespace fs = std::filesystem;

// Exactly 32 characters from the base64url alphabet (26 letters and 6 digits), so using it logs no
// warning.
constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz012345";

// Its own HOME, runtime and state directories; captures the log lines.
class WssSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "plaxon-wss-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // This must match XDG_STATE_HOME in env() plus "plaxon"; otherwise the tests would write files
    // that the code under test does not read.
    state_ = root_ / "state" / "plaxon";
    fs::create_directories(state_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Points the base directories into the test's own tree, so the user's real settings play no
  // part. `extra` adds variables for a single test.
  paths::Environment env(std::vector<paths::Environment::Entry> extra = {}) const {
    std::vector<paths::Environment::Entry> entries = {{"HOME", (root_ / "home").string()},
                                                      {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                      {"XDG_STATE_HOME", (root_ / "state").string()}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return paths::Environment(entries);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next call reads it. An existing file is replaced, and no newline is added.
  void put(const char* name, const std::string& text) const { std::ofstream(state_ / name, std::ios::binary) << text; }
  // None means the file could not be opened, which lets a test tell a missing file from an empty
  // one.
  std::optional<std::string> file(const char* name) const {
    std::ifstream in(state_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // There are three outcomes: an error, success without a listener (an empty optional), and
  // success with settings. Hence the tests check `got` first and `*got` after it.
  Result<std::optional<WssSettings>> resolve(const WssOptions& options, const paths::Environment& e,
                                             bool after_handoff = false) {
    // Lines are appended to log_, so a test that resolves several times has to clear it in
    // between.
    return resolve_wss_at_start(options, after_handoff, e, [this](std::string_view l) { log_.emplace_back(l); });
  }
  // The text must parse, as the result is dereferenced without a check.
  static WssAddress addr(const char* text) { return *parse_wss_addr(text); }

  fs::path root_, state_;
  std::vector<std::string> log_;
};

TEST_F(WssSettingsTest, NoSourceMeansNoListenerAndNoMessage) {
  // A token alone does not ask for a listener, so its presence must not cause a log line either.
  put("pair.token", kToken);
  auto got = resolve({}, env());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(log_.empty());
}

TEST_F(WssSettingsTest, ExplicitWithoutTokenFailsAndWritesNothing) {
  // No token file exists here. An address given on the command line makes that an error, whereas a
  // remembered address is merely skipped.
  auto got = resolve({addr("127.0.0.1:9000"), {*parse_origin("https://a")}}, env());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "--wss 127.0.0.1:9000 has no pairing token to authenticate with — run `plaxon pair` first.\n"
            "Nothing was written; the daemon did not start.");
  // The token is checked before anything is remembered, so a failed start leaves no settings for
  // the next one to pick up.
  EXPECT_FALSE(file("wss.bind"));
  EXPECT_FALSE(file("wss.origin"));
}

TEST_F(WssSettingsTest, AfterHandoffAnErrorOnlySwitchesTheListenerOff) {
  // The missing token is the same problem as in the previous test, but the flag turns the error
  // into two log lines and a start without a listener.
  auto got = resolve({addr("127.0.0.1:9000"), {}}, env(), true);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_TRUE(log_[0].starts_with("plaxond: the WebSocket configuration did not resolve after the handoff: --wss "));
  EXPECT_EQ(log_[1], "plaxond: sessions are unaffected; `plaxon pair` and a restart re-establish it");
}

TEST_F(WssSettingsTest, ExplicitSettingsAreRememberedForTheNextStart) {
  // The line end after the token is dropped: the log stays empty to the end of the test, so the
  // token was not reported as odd.
  put("pair.token", std::string(kToken) + "\n");
  auto first = resolve({addr("[::1]:9000"), {*parse_origin("https://a.example"), *parse_origin("http://b:81")}}, env());
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is_explicit);
  EXPECT_EQ(file("wss.bind"), "[::1]:9000");
  EXPECT_EQ(file("wss.origin"), "https://a.example:443,http://b:81");
  // The mask keeps the permission bits for owner, group and others; what remains must be read and
  // write for the owner, mode 0600.
  EXPECT_EQ(fs::status(state_ / "wss.bind").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No options and no variables this time, so the address and origins can come just from the two
  // files written above. They count as remembered, not explicit.
  auto next = resolve({}, env());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->addr, (*first)->addr);
  EXPECT_EQ((*next)->origins, (*first)->origins);
  EXPECT_FALSE((*next)->is_explicit);
  EXPECT_TRUE(log_.empty());
}

// Which source wins, and what is written back.
struct PrecedenceCase {
  const char* name;
  bool cli_addr;
  bool cli_origin;
  std::vector<paths::Environment::Entry> vars;
  // Contents before the call; none means that the file does not exist.
  std::optional<std::string> bind_file, origin_file;
  std::optional<std::string> addr;  // none: no listener
  std::vector<std::string> origins;
  // Expected beginnings of the log lines, in order.
  std::vector<std::string> log;
  // Contents after the call, compared byte for byte; a row whose files must not be touched repeats
  // the text from before, blanks included.
  std::optional<std::string> bind_after, origin_after;
};

TEST_F(WssSettingsTest, SourcePrecedence) {
  // Messages about a file name its full path, which differs from run to run, so the table has to
  // build them from these.
  const std::string bind_path = (state_ / "wss.bind").string();
  const std::string origin_path = (state_ / "wss.origin").string();
  const std::vector<PrecedenceCase> cases = {
      {"cli address, file origins kept",
       true,
       false,
       {},
       "127.0.0.1:1",
       " http://f:1 ",
       "127.0.0.1:7000",
       {"http://f:1"},
       {},
       "127.0.0.1:7000",
       " http://f:1 "},
      {"cli address, env origins written",
       true,
       false,
       {{"PLAXOND_WSS_ORIGIN", "ws://e, bad"}},
       std::nullopt,
       "http://f:1",
       "127.0.0.1:7000",
       {"ws://e:80"},
       {"plaxond: ignoring origin from PLAXOND_WSS_ORIGIN: bad is not an origin (expected scheme://host)"},
       "127.0.0.1:7000",
       "ws://e:80"},
      {"cli origins beat env",
       true,
       true,
       {{"PLAXOND_WSS_ORIGIN", "ws://e"}},
       std::nullopt,
       std::nullopt,
       "127.0.0.1:7000",
       {"https://cli:443"},
       {},
       "127.0.0.1:7000",
       "https://cli:443"},
      {"env address beats file, nothing written",
       false,
       false,
       {{"PLAXOND_WSS", " 127.0.0.3 "}},
       "127.0.0.1:1",
       std::nullopt,
       "127.0.0.3:8790",
       {},
       {},
       "127.0.0.1:1",
       std::nullopt},
      {"bad env address, file not consulted",
       false,
       false,
       {{"PLAXOND_WSS", "0.0.0.0"}},
       "127.0.0.1:1",
       std::nullopt,
       std::nullopt,
       {},
       {"plaxond: wss skipped: PLAXOND_WSS: 0.0.0.0 is not loopback (0.0.0.0 is reachable from the network). "
        "plaxond binds 127.0.0.0/8 or ::1 only; terminate TLS in front of it with Tailscale Serve or Caddy."},
       "127.0.0.1:1",
       std::nullopt},
      {"blank env address falls through to the file",
       false,
       false,
       {{"PLAXOND_WSS", "  "}},
       "127.0.0.1:2",
       std::nullopt,
       "127.0.0.1:2",
       {},
       {},
       "127.0.0.1:2",
       std::nullopt},
      {"env origins beat the file without --wss, nothing written",
       false,
       false,
       {{"PLAXOND_WSS_ORIGIN", "https://e"}},
       "127.0.0.1:2",
       "http://f:1",
       "127.0.0.1:2",
       {"https://e:443"},
       {},
       "127.0.0.1:2",
       "http://f:1"},
      {"bad file address",
       false,
       false,
       {},
       "10.1.2.3:80\n",
       std::nullopt,
       std::nullopt,
       {},
       {"plaxond: wss skipped: " + bind_path + ": 10.1.2.3:80 is not loopback (10.1.2.3 is"},
       "10.1.2.3:80\n",
       std::nullopt},
      {"a line end alone is no address",
       false,
       false,
       {},
       "\n",
       std::nullopt,
       std::nullopt,
       {},
       {},
       "\n",
       std::nullopt},
      {"bad file origin skipped",
       false,
       false,
       {},
       "127.0.0.1:2",
       "ftp://x,http://ok",
       "127.0.0.1:2",
       {"http://ok:80"},
       {"plaxond: ignoring origin from " + origin_path + ": ftp://x: only http, https, ws and wss origins are allowed"},
       "127.0.0.1:2",
       "ftp://x,http://ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one state directory, so files left by the previous row are removed first;
    // otherwise a row with no file would still see one.
    fs::remove(state_ / "wss.bind");
    fs::remove(state_ / "wss.origin");
    put("pair.token", kToken);
    if (c.bind_file) put("wss.bind", *c.bind_file);
    if (c.origin_file) put("wss.origin", *c.origin_file);
    log_.clear();
    WssOptions options;
    if (c.cli_addr) options.wss = addr("127.0.0.1:7000");
    if (c.cli_origin) options.wss_origin = {*parse_origin("https://cli")};

    auto got = resolve(options, env(c.vars));
    // Bad values in these rows come from the environment or a file and end up in the log, so no
    // row expects an error.
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.addr) {
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->addr.to_string(), *c.addr);
      EXPECT_EQ(format_origins((*got)->origins), c.origins);
      // The address alone decides this; origins from another source do not change it.
      EXPECT_EQ((*got)->is_explicit, c.cli_addr);
    } else {
      EXPECT_FALSE(*got);
    }
    // The sizes must match before the loop below, which indexes log_ by the expected lines.
    ASSERT_EQ(log_.size(), c.log.size());
    // Comparing the beginning is enough, and lets a row stop in the middle of a long message.
    for (std::size_t i = 0; i < c.log.size(); ++i) EXPECT_TRUE(log_[i].starts_with(c.log[i])) << log_[i];
    EXPECT_EQ(file("wss.bind"), c.bind_after);
    EXPECT_EQ(file("wss.origin"), c.origin_after);
  }
}

TEST_F(WssSettingsTest, ImplicitAddressWithoutTokenIsSkipped) {
  // The address comes from the file and not from the command line, so the missing token costs the
  // listener and one log line, not the start.
  put("wss.bind", "127.0.0.1:2");
  auto got = resolve({}, env());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(log_, std::vector<std::string>{"plaxond: wss skipped: no pair.token"});
}

TEST_F(WssSettingsTest, UnreadableFilesAreErrors) {
  put("wss.bind", "127.0.0.1:2");
  // A token file holding nothing but whitespace is an error, unlike a missing one, which is just
  // logged.
  put("pair.token", " \n ");
  auto empty = resolve({}, env());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "empty pairing token in " + (state_ / "pair.token").string());

  // With a good token in place again, the next error can come from the origin file.
  put("pair.token", kToken);
  // The byte 0xff never occurs in UTF-8, so the file can be read but not decoded.
  put("wss.origin", "http://a\xff");
  auto bad_utf8 = resolve({}, env());
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().to_string().starts_with("reading " + (state_ / "wss.origin").string() + ": "));

  fs::remove(state_ / "wss.origin");
  fs::create_directory(state_ / "wss.origin");  // reading a directory fails, unlike a missing file
  EXPECT_FALSE(resolve({}, env()));
}

TEST_F(WssSettingsTest, OddTokenIsUsedWithAWarningThatNeverShowsIt) {
  // At 22 characters it misses the expected 32, yet it is still used.
  const std::string odd = "short-token-but-secret";
  put("pair.token", odd);
  put("wss.bind", "127.0.0.1:2");
  auto got = resolve({}, env());
  ASSERT_TRUE(got && *got);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("is not 32 base64url characters"), std::string::npos) << log_[0];
  // The warning may describe the token's form but must not contain its text, since logs are read
  // more widely than the token file.
  EXPECT_EQ(log_[0].find(odd), std::string::npos);

  auto token = read_pair_token(env());
  ASSERT_TRUE(token && *token);
  // The odd token is returned unchanged, not cut or replaced.
  EXPECT_EQ(**token, odd);

  // The counterpart: a well-formed token with the same address file logs nothing, so the warning
  // depends on the token alone.
  log_.clear();
  put("pair.token", kToken);
  ASSERT_TRUE(resolve({}, env()));
  EXPECT_TRUE(log_.empty());
}

TEST(WssEnvSetting, TrimmedAndNoneWhenBlankOrNotUtf8) {
  // "D" is not in the environment at all; a blank, undecodable or absent variable gives the same
  // empty result.
  const paths::Environment env{{"A", " x "}, {"B", " \t"}, {"C", "\xff"}};
  EXPECT_EQ(wss_env_setting(env, "A"), "x");
  EXPECT_FALSE(wss_env_setting(env, "B"));
  EXPECT_FALSE(wss_env_setting(env, "C"));
  EXPECT_FALSE(wss_env_setting(env, "D"));
}

}  // namespace
}  // namespace plaxon::remote
