// plaxon-tailnet on its own, with the loopback node: its command line, the
// status line order, sign-in, admission of the owner's devices only, and
// forwarding (with half-close) to a forward socket that this test serves.
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include <atomic>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "helper_process.hpp"

namespace plaxon::e2e::tailnet {
namespace {

// These tests run the helper as a separate process and judge it by its status lines, log, exit
// code and the files it leaves in its directory. A scenario file written before the start tells
// the loopback node how to behave, including which calls fail or hang. The fixture keeps one
// current helper, and starting another through it ends the former. Peers are imitated by
// connecting from different loopback addresses, and a thread in the fixture answers whatever the
// helper forwards.
class HelperTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array. The short root
    // also keeps the socket path at 39 characters, which fits in sun_path.
    char pattern[] = "/tmp/tailnet-helper-XXXXXX";
    root_ = ::mkdtemp(pattern);
    dir_ = root_ / "tailscale";
    scenario_path_ = root_ / "scenario.json";
    forward_ = root_ / "tailnet.sock";
    write_scenario(scenario());
  }
  void TearDown() override {
    // The helper goes first: its death closes any forwarded connection, so the forward thread
    // isn't left reading when stop_forward joins it. The directory is removed once neither uses
    // it.
    helper_.reset();
    stop_forward();
    fs::remove_all(root_);
  }

  void write_scenario(const std::string& text) { std::ofstream(scenario_path_, std::ios::trunc) << text; }
  // Lists the variables handed to the helper. Without the loopback variable it has no node to run,
  // which one test relies on.
  std::vector<std::string> env(bool loopback = true) const {
    std::vector<std::string> out = {"PATH=/usr/bin:/bin", "HOME=" + root_.string()};
    // A sanitizer build's helper reports where the test binary looks.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) out.push_back(fmt::format("{}={}", name, value));
    if (loopback) out.push_back("PLAXON_TAILNET_LOOPBACK=" + scenario_path_.string());
    return out;
  }
  HelperProcess& serve(std::vector<std::string> extra = {}, bool loopback = true) {
    std::vector<std::string> args = {"serve", "--dir", dir_.string(), "--forward", forward_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace destroys the previous helper first, which kills and reaps it, so a restart on the
    // same directory doesn't meet a live predecessor. References from earlier calls must not be
    // used after this. The log is truncated too, so log() shows the latest run.
    helper_.emplace(args, env(loopback), log_path());
    return *helper_;
  }
  fs::path log_path() const { return root_ / "helper.log"; }
  std::string log() const { return read_file(log_path()); }
  // Call this once the helper is running: a missing file reads as empty text, and stoi throws on
  // that.
  int port() const { return std::stoi(read_file(dir_ / "loopback-port-8790")); }
  // The node adds a line for each sign-in it begins; a missing file counts as 0.
  int logins() const {
    const auto text = read_file(dir_ / "loopback-logins");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  HelperProcess& running(std::vector<std::string> extra = {}) {
    fs::create_directories(dir_);
    // An existing loopback-login file makes the node start as already signed in, so no approval is
    // needed. The directory must be made here because the helper hasn't run yet.
    std::ofstream(dir_ / "loopback-login");
    auto& helper = serve(std::move(extra));
    helper.lines_until("\"running\"");
    return helper;
  }

  // A stand-in for the daemon's end of the forward socket: reads until the
  // end of input, then answers "reply:" and what it read, and closes.
  void serve_forward() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, forward_.c_str());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    // Connections are served one after another. A reply is written after the peer's end of input,
    // so a test that gets one has shown that the helper passed the half-close on.
    forward_thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // accept fails once stop_forward shuts the listener down, and this is how the thread ends.
        if (fd < 0) return;
        // Counted on accept, before any data, so a refused caller that still reached the socket
        // would show up.
        ++forwarded_;
        const auto got = read_to_end(fd);
        const auto reply = "reply:" + got;
        (void)!::write(fd, reply.data(), reply.size());
        ::close(fd);
      }
    });
  }
  void stop_forward() {
    // Lets TearDown call this again after a test has already stopped the forward, or when none was
    // started.
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown has woken the blocked accept. The descriptor is closed after the join, so its
    // number can't be reused while the thread may still pass it to accept.
    forward_thread_.join();
    ::close(listener_);
    listener_ = -1;
  }

  fs::path root_, dir_, scenario_path_, forward_;
  // Optional so that a test can end the helper midway and start another.
  std::optional<HelperProcess> helper_;
  int listener_ = -1;
  std::thread forward_thread_;
  // Atomic because the forward thread increments it while the test thread reads it.
  std::atomic<int> forwarded_{0};
};

TEST_F(HelperTest, CommandLineWordsAndOptionFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string log;
  };
  // The helper's own complaints end with code 1, mistakes in flags with 2, and a request for help
  // with 0.
  const Case cases[] = {
      {{}, 1, "plaxon-tailnet: usage: plaxon-tailnet serve|logout --dir DIR ..."},
      {{"dance"}, 1, "plaxon-tailnet: unknown command \"dance\""},
      {{"serve", "--forward", "/x"}, 1, "plaxon-tailnet: --dir is required"},
      {{"serve", "--bogus", "1"}, 2, "flag provided but not defined: -bogus"},
      {{"serve", "-dir"}, 2, "flag needs an argument: -dir"},
      {{"serve", "--help"}, 0, "device name on the tailnet"},
  };
  for (const auto& c : cases) {
    // Each process truncates the log when it is created, so a case can't pass on the text of the
    // one before it.
    HelperProcess helper(c.args, env(), log_path());
    EXPECT_EQ(helper.wait(), c.code) << c.log;
    EXPECT_NE(log().find(c.log), std::string::npos) << log();
  }
  HelperProcess version({"version"}, env(), log_path());
  const auto line = version.next_line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("plaxon-tailnet (")) << *line;
  EXPECT_EQ(version.wait(), 0);
}

TEST_F(HelperTest, ForwardIsRequiredOnlyAfterTheLockIsTaken) {
  const auto nested = root_ / "a" / "b";
  // Neither "a" nor "b" exists yet, so the helper has to create both. The option is also given
  // with a single dash and an equals sign.
  HelperProcess helper({"serve", "-dir=" + nested.string()}, env(), log_path());
  EXPECT_EQ(helper.wait(), 1);
  EXPECT_NE(log().find("plaxon-tailnet: --forward is required"), std::string::npos) << log();
  // The lock file shows that the directory was set up and the lock reached before the missing
  // option was reported.
  EXPECT_TRUE(fs::exists(nested / "plaxon-tailnet.lock"));
  // Both levels must be 0700, the parent as well as the directory named on the command line.
  for (const auto& created : {root_ / "a", nested})
    EXPECT_EQ(fs::status(created).permissions() & fs::perms::all, fs::perms::owner_all) << created;
}

TEST_F(HelperTest, WithoutANodeServeReportsAnErrorAndExits) {
  auto& helper = serve({}, false);
  EXPECT_EQ(helper.next_line(), R"({"state":"starting","https":false})");
  EXPECT_EQ(helper.next_line(),
            R"({"state":"error","https":false,"message":"no tailnet node is available in this build"})");
  EXPECT_EQ(helper.wait(), 1);
}

TEST_F(HelperTest, FreshNodeSignsInOnceAndTheSignInSurvivesARestart) {
  auto& helper = serve();
  // Other lines may come between the first and the sign-in line, so just the two ends are
  // compared.
  const auto lines = helper.lines_until("auth_url");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), R"({"state":"starting","https":false})");
  EXPECT_EQ(lines.back(), R"({"state":"needs_login","auth_url":"https://login.example/a/1","https":false})");
  // Creating this file stands for the user approving the sign-in in a browser.
  std::ofstream(dir_ / "loopback-approve");
  EXPECT_EQ(helper.next_line(),
            R"({"state":"running","dns_name":"box.tail1.ts.net","ips":["100.64.0.1","fd7a:115c::1"],"https":false,)"
            R"("owner":"owner@example.com","tailnet":"example.com"})");
  EXPECT_EQ(logins(), 1);
  EXPECT_EQ(log().find("login.example"), std::string::npos) << "the sign-in hint stays out of the log";
  // The end of standard input is an orderly stop, hence exit code 0.
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_NE(log().find("plaxon-tailnet: stopping: plaxond closed its end (EOF)"), std::string::npos) << log();

  // The same directory is used again, so the stored sign-in must carry over: no needs_login line,
  // and the login count stays at 1.
  auto& again = serve();
  EXPECT_EQ(again.next_line(), R"({"state":"starting","https":false})");
  const auto next = again.next_line();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with(R"({"state":"running")")) << *next;
  EXPECT_EQ(logins(), 1);

  // Spaces and CRLF endings must be stripped, as the log quotes the bare word "bogus". An unknown
  // word is logged and the next line is still obeyed.
  again.write_input("  bogus \r\nlogout\r\n");
  EXPECT_EQ(again.next_line(), R"({"state":"logged_out","https":false})");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_NE(log().find("unknown command \"bogus\""), std::string::npos) << log();
  // Signing out also removes the stored sign-in, so a later start would have to sign in again.
  EXPECT_FALSE(fs::exists(dir_ / "loopback-login"));
}

TEST_F(HelperTest, AuthKeyGoesStraightToRunning) {
  // The key is surrounded by spaces and a newline, and the helper must still accept it.
  std::ofstream(root_ / "key") << "  tskey-abc\n";
  auto& helper = serve({"--auth-key-file", (root_ / "key").string()});
  EXPECT_EQ(helper.next_line(), R"({"state":"starting","https":false})");
  const auto next = helper.next_line();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->starts_with(R"({"state":"running")")) << *next;
  // No such file means that the interactive sign-in was never begun.
  EXPECT_FALSE(fs::exists(dir_ / "loopback-logins"));
}

TEST_F(HelperTest, OnlyTheOwnersUntaggedDevicesAreForwarded) {
  serve_forward();
  running();
  const int owner = connect_from("127.0.0.2", port());
  ASSERT_EQ(::write(owner, "hello", 5), 5);
  ::shutdown(owner, SHUT_WR);  // half-close: the answer still arrives
  EXPECT_EQ(read_to_end(owner), "reply:hello");
  ::close(owner);

  // Three ways to be refused: .3 belongs to user 2, .4 belongs to the owner but carries a tag, and
  // .5 is missing from the scenario's peers.
  for (const auto* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    const int fd = connect_from(source, port());
    // The connection is accepted and then ended without a byte. A helper that left it open would
    // give "<timeout>" instead.
    EXPECT_EQ(read_to_end(fd), "") << source;
    ::close(fd);
  }
  // The owner's connection alone reached the forward socket.
  EXPECT_EQ(forwarded_, 1);
  const auto text = log();
  EXPECT_NE(text.find("refused 127.0.0.3:"), std::string::npos) << text;
  EXPECT_NE(text.find(": other@example.com is not this node's owner"), std::string::npos) << text;
  EXPECT_NE(text.find(": a tagged device is not this node's owner"), std::string::npos) << text;
  EXPECT_NE(text.find(": unknown caller: "), std::string::npos) << text;

  // With the socket gone, an admitted caller sees its connection end, and the reason goes to the
  // log.
  stop_forward();
  fs::remove(forward_);
  const int late = connect_from("127.0.0.2", port());
  EXPECT_EQ(read_to_end(late), "");
  ::close(late);
  // The log line may be written after the connection closes, so it is polled for.
  EXPECT_TRUE(eventually([&] { return log().find("reaching plaxond: ") != std::string::npos; })) << log();
}

TEST_F(HelperTest, AnUnansweredWhoIsRefusesAfterFiveSeconds) {
  write_scenario(scenario(R"(,"fail":[{"call":"who_is","delay_ms":30000}])"));
  serve_forward();
  auto& helper = running();
  const auto before = std::chrono::steady_clock::now();
  const int fd = connect_from("127.0.0.2", port());
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  const auto waited = std::chrono::steady_clock::now() - before;
  // The helper gives up after 5 s; 4 s leaves room for timing. The upper bound lies below the
  // injected 30 s, so the helper can't have waited for the answer.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 20s);
  EXPECT_NE(log().find(": unknown caller: context deadline exceeded"), std::string::npos) << log();
  EXPECT_EQ(forwarded_, 0);
  // The who-is given up on is still running when the helper stops.
  helper.close_input();
  // About 25 s of the injected delay remain, more than the 20 s that wait allows, so the stop
  // can't be held up by that call.
  EXPECT_EQ(helper.wait(), 0);
}

// A node whose user table lacks its own user asks who-is for the owner; a
// who-is that never answers leaves the running line without one.
TEST_F(HelperTest, AnUnansweredWhoIsLeavesTheRunningLineWithoutAnOwnerAfterFiveSeconds) {
  std::string text = scenario(R"(,"fail":[{"call":"who_is","delay_ms":600000}])");
  const std::string own_user = R"("user":1,"users")";
  // User 3 has no entry in the users table, so the owner can't be looked up there and who-is has
  // to be asked.
  text.replace(text.find(own_user), own_user.size(), R"("user":3,"users")");
  write_scenario(text);
  fs::create_directories(dir_);
  std::ofstream(dir_ / "loopback-login");
  const auto before = std::chrono::steady_clock::now();
  auto& helper = serve();
  EXPECT_EQ(helper.next_line(), R"({"state":"starting","https":false})");
  // The wait must outlast the 5 s the helper spends on who-is before it prints this line.
  EXPECT_EQ(helper.next_line(30s),
            R"({"state":"running","dns_name":"box.tail1.ts.net","ips":["100.64.0.1","fd7a:115c::1"],"https":false,)"
            R"("tailnet":"example.com"})");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 4s);
  // SIGTERM stops it while that who-is still runs.
  ::kill(helper.pid(), SIGTERM);
  EXPECT_EQ(helper.wait(), 0);
}

// The node's sign-out never returns: the "logout" command gives up on it
// after 15 s and still reports "logged_out" and stops; the `logout` command
// gives up after 30 s and fails.
TEST_F(HelperTest, AHangingSignOutIsGivenUpOn) {
  write_scenario(scenario(R"(,"fail":[{"call":"logout","delay_ms":600000}])"));
  auto& helper = running();
  const auto asked = std::chrono::steady_clock::now();
  helper.write_input("logout\n");
  EXPECT_EQ(helper.next_line(60s), R"({"state":"logged_out","https":false})");
  // One second under the 15 s limit, to allow for timing; the same margin is used for the 30 s
  // limit below.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 14s);
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_NE(log().find("plaxon-tailnet: signing out: context deadline exceeded"), std::string::npos) << log();
  helper_.reset();

  const auto started = std::chrono::steady_clock::now();
  // Runs outside helper_ with its own log, on the same directory and under the same hanging
  // scenario. No daemon reads a status here, so the outcome is the exit code.
  HelperProcess logout({"logout", "--dir", dir_.string()}, env(), root_ / "logout.log");
  EXPECT_EQ(logout.wait(90s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_NE(read_file(root_ / "logout.log").find("plaxon-tailnet: context deadline exceeded"), std::string::npos)
      << read_file(root_ / "logout.log");
}

TEST_F(HelperTest, TaggedNodeHasNoOwnerAndAdmitsNobody) {
  write_scenario(scenario(R"(,"tags":["tag:server"])"));
  serve_forward();
  fs::create_directories(dir_);
  std::ofstream(dir_ / "loopback-login");
  auto& helper = serve();
  const auto lines = helper.lines_until("\"running\"");
  EXPECT_NE(lines.back().find(R"("tagged":true)"), std::string::npos) << lines.back();
  // The word may not appear anywhere in the line, so the key must be left out and not merely be
  // blank.
  EXPECT_EQ(lines.back().find("owner"), std::string::npos) << lines.back();
  // This device belongs to the node's own user and would be admitted if the node had no tag.
  const int fd = connect_from("127.0.0.2", port());
  EXPECT_EQ(read_to_end(fd), "");
  ::close(fd);
  EXPECT_NE(log().find("this node is tagged, so it has no owner"), std::string::npos) << log();
  EXPECT_EQ(forwarded_, 0);
}

// Three failures with different outcomes: a failed start ends the helper with 1, a failed sign-in
// is logged while it stays at needs_login, and an error reported by the node becomes a status line
// while it runs on.
TEST_F(HelperTest, InjectedNodeFailures) {
  write_scenario(scenario(R"(,"fail":[{"call":"start","message":"state dir is corrupt"}])"));
  auto& broken = serve();
  EXPECT_EQ(broken.next_line(), R"({"state":"starting","https":false})");
  EXPECT_EQ(broken.next_line(), R"({"state":"error","https":false,"message":"state dir is corrupt"})");
  EXPECT_EQ(broken.wait(), 1);

  write_scenario(scenario(R"(,"fail":[{"call":"login","message":"control plane unreachable"}])"));
  auto& no_login = serve();
  no_login.lines_until("needs_login");
  EXPECT_TRUE(eventually([&] {
    return log().find("starting sign-in: control plane unreachable") != std::string::npos;
  })) << log();

  write_scenario(scenario(R"(,"error_message":"key expired")"));
  auto& errors = serve();
  const auto lines = errors.lines_until("\"error\"");
  EXPECT_EQ(lines.back(), R"({"state":"error","https":false,"message":"key expired"})");
  errors.close_input();
  EXPECT_EQ(errors.wait(), 0) << "an error from the node does not stop the helper";
}

// A self-signed certificate for box.tail1.ts.net in `cert` and `key`.
void make_certificate(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  // A failed ASSERT returns from this function alone, so the calling test carries on after it.
  ASSERT_NE(pkey, nullptr);
  X509* x509 = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_set_pubkey(x509, pkey);
  // The name still belongs to the certificate, so entries added to it take effect there and it
  // isn't freed separately.
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("box.tail1.ts.net"), -1,
                             -1, 0);
  // Using the subject as the issuer is what makes the certificate self-signed.
  X509_set_issuer_name(x509, name);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(x509, pkey, EVP_sha256()), 0);
  FILE* c = std::fopen(cert.c_str(), "w");
  PEM_write_X509(c, x509);
  std::fclose(c);
  FILE* k = std::fopen(key.c_str(), "w");
  // No cipher and no passphrase, so the key is stored unencrypted and the helper can load it
  // unattended.
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x509);
  EVP_PKEY_free(pkey);
}

TEST_F(HelperTest, TlsListenerOpensAtRunningAndGatesHttps) {
  make_certificate(root_ / "cert.pem", root_ / "key.pem");
  const auto tls =
      fmt::format(R"(,"cert":"{}","key":"{}")", (root_ / "cert.pem").string(), (root_ / "key.pem").string());
  // The TLS listener is made to fail first: the helper must still reach "running" and just log the
  // failure.
  write_scenario(scenario(tls + R"(,"fail":[{"call":"listen_tls","message":"port 443 is taken"}])"));
  running();
  EXPECT_TRUE(eventually([&] { return log().find("listening on 443: port 443 is taken") != std::string::npos; }))
      << log();
  helper_.reset();

  write_scenario(scenario(tls));
  serve_forward();
  auto& helper = serve();
  const auto lines = helper.lines_until("\"running\"");
  // With a certificate and a working listener, the running line reports https as true.
  EXPECT_NE(lines.back().find(R"("https":true)"), std::string::npos) << lines.back();
  const int tls_port = std::stoi(read_file(dir_ / "loopback-port-443"));

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A client context doesn't verify the server unless told to, so the self-signed certificate is
  // accepted.
  SSL* ssl = SSL_new(ctx);
  const int fd = connect_from("127.0.0.2", tls_port);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  ASSERT_EQ(SSL_write(ssl, "hello", 5), 5);
  // It doesn't wait for the peer's close_notify, so the reply can still be read. The helper has to
  // turn this into a half-close on the forward socket, or the forward thread would go on waiting
  // for more input.
  SSL_shutdown(ssl);  // close_notify: the client's sending side ends
  std::string got;
  char buffer[256];
  for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "reply:hello");
  // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

TEST_F(HelperTest, SecondHelperOnTheSameDirectoryGivesUpAfterFifteenSeconds) {
  running();
  // A log of its own, since opening helper.log again would truncate the first helper's.
  HelperProcess second({"serve", "--dir", dir_.string(), "--forward", forward_.string()}, env(), root_ / "second.log");
  // The wait of 40 s leaves room for the 15 s that the second helper spends trying for the lock.
  EXPECT_EQ(second.wait(40s), 1);
  EXPECT_NE(read_file(root_ / "second.log").find("another plaxon-tailnet is still using " + dir_.string() + ": "),
            std::string::npos)
      << read_file(root_ / "second.log");
}

}  // namespace
}  // namespace plaxon::e2e::tailnet
