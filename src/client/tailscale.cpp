/*
 * Turns the built-in Tailscale node on or off, signs it out and reports its state. The commands
 * talk to the daemon mainly through files: they change the config under a lock, and the daemon's
 * answer is read back from the status file by polling. Turning on also makes sure a daemon runs
 * and then follows the sign-in, while logout first waits for the node to stop and then runs the
 * helper program itself. Text reports come from one function, shared by the status command and the
 * end of the sign-in wait.
 */
#include "client/tailscale.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/read_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "client/daemon_connect.hpp"
#include "client/pair.hpp"
#include "client/self_path.hpp"
#include "client/text.hpp"
#include "json/writer.hpp"
#include "paths/fsutil.hpp"
#include "proc/run_capture.hpp"
#include "proc/spawn.hpp"

// POSIX leaves this declaration to the program; logout uses it to hand the whole environment to
// the helper.
extern char** environ;

namespace plaxon::client {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tailnet::TailnetConfig;
using tailnet::TailnetStatus;

namespace {

constexpr std::string_view kAdminConsole = "https://login.tailscale.com/admin/machines";

// The helper gives up its wait for its directory after 15 s and its sign-out
// after 30 s; a helper still running past this is stuck.
constexpr std::chrono::seconds kHelperLogoutLimit{60};

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out + "\"";
}

// Suspends the coroutine instead of blocking the thread. A wait that ends with an error goes into
// ec and is dropped, so it returns early rather than throwing.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A non-empty override from the environment wins and is returned without a look at the disk.
// Otherwise the helper must be a regular file in the directory of the running program.
Result<fs::path> locate_helper() {
  if (const char* env = std::getenv("PLAXON_TAILNET_HELPER"); env && *env) return fs::path(env);
  const auto self = executable_path();
  const auto dir = self ? self->parent_path() : fs::path();
  std::error_code ec;
  if (!dir.empty() && fs::is_regular_file(dir / tailnet::kHelperName, ec)) return dir / tailnet::kHelperName;
  return fail("{} is not installed in {}, so this box cannot join the tailnet by itself", tailnet::kHelperName,
              dir.empty() ? std::string("this program's directory") : dir.string());
}

Result<std::string> read_key(const fs::path& file) {
  std::string text;
  if (file == "-") {
    text = read_standard_input();
  } else {
    auto read = read_file(file);
    // An empty optional from read_file becomes ENOENT, so it takes the same error path as other
    // read failures, with the file named.
    if (read && !*read) read = fail_errno(ENOENT);
    if (!read) return fail(std::move(read.error()).context(fmt::format("reading {}", file.string())));
    text = std::move(**read);
  }
  // Trimming keeps the newline that ends most text files out of the key; a file of only white
  // space counts as empty.
  std::string key(trim_ascii(text));
  if (key.empty()) return fail("the auth key is empty");
  return key;
}

// Modification time of the status file; none when it cannot be read.
std::optional<std::timespec> status_mtime() {
  struct stat st {};
  if (::stat(tailnet::tailnet_status_path().c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Strictly later: equal times give false, and nanoseconds decide only within the same second.
bool after(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Piped output is block-buffered, so without the flush a sign-in link could stay unseen while
  // the program waits for the user to open it.
  std::fflush(stdout);
}

// Polls the status file twice a second until the node runs, reports an error or ten minutes pass.
// It prints the link and the approval request on the way, and repeats a link only when it changes.
asio::awaitable<Status> wait_for_sign_in(const TailnetConfig& wanted, const std::timespec& written) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(600);
  std::optional<Clock::time_point> running_since;
  std::string last_url;
  bool approval_announced = false;
  for (;;) {
    // A status counts only once it reports the very config just written. Otherwise a "running"
    // left from earlier settings would end the wait at once.
    if (auto status = tailnet::load_tailnet_status(); status && status->applied && *status->applied == wanted) {
      if (status->state == "running") {
        if (!running_since) running_since = Clock::now();
        // The owner may not be known yet when the node first reports "running". The report waits
        // up to about five seconds for an owner or tag, then prints what there is.
        if (status->owner || status->tagged || Clock::now() - *running_since > std::chrono::seconds(5)) {
          out(tailnet_status_text(true, status));
          co_return Status();
        }
      } else if (status->state == "needs_login" && status->auth_url && *status->auth_url != last_url) {
        out(fmt::format("To add this box to your tailnet, open:\n\n  {}\n\n", *status->auth_url));
        last_url = *status->auth_url;
      } else if (status->state == "needs_approval" && !approval_announced) {
        out(fmt::format("Approve this device in the Tailscale admin console: {}\n", kAdminConsole));
        approval_announced = true;
      } else if (status->state == "error") {
        // Repeating a command with unchanged settings makes an old status match the wanted config.
        // An error therefore ends the wait only if the file changed after the config was written.
        if (auto modified = status_mtime(); modified && after(*modified, written))
          co_return Status(fail(status->message.value_or("Tailscale stopped")));
      }
    }
    // Tested after the status, so a sign-in seen in the last round still counts as success.
    if (Clock::now() > deadline)
      co_return Status(
          fail("still not signed in after 10 minutes. Built-in Tailscale stays on; `plaxon server tailscale status` "
               "shows the link."));
    co_await sleep_ms(500);
  }
}

asio::awaitable<Status> tailscale_on(const TailscaleOn& args) {
  // This check and the next two come before any file is changed, so a bad name, a missing helper
  // or a token failure leaves the settings as they were.
  if (args.hostname && !valid_device_name(*args.hostname))
    co_return Status(
        fail("{} is not a valid device name: use letters, digits and hyphens, up to 63", quote(*args.hostname)));
  if (auto helper = locate_helper(); !helper)
    co_return Status(fail("{}. Reinstall the Plaxon server to get it.", helper.error().to_string()));
  // Only a failure matters here; the token itself is not used further.
  if (auto token = mint_pair_token(); !token) co_return Status(std::unexpected(std::move(token.error())));
  TailnetConfig wanted;
  // Set just before the config is saved, so a status written in answer to that config carries a
  // later time.
  std::timespec written{};
  {
    // The block ends the life of the lock before the daemon is contacted and before the long wait.
    // Load, change and save stay together under it, so two clients can't overwrite each other's
    // settings.
    auto lock = tailnet::lock_tailnet_files(true);
    if (!lock) co_return Status(std::unexpected(std::move(lock.error())));
    bool stored_key = false;
    if (args.auth_key_file) {
      auto key = read_key(*args.auth_key_file);
      if (!key) co_return Status(std::unexpected(std::move(key.error())));
      auto path = tailnet::auth_key_path();
      if (!path) co_return Status(std::unexpected(std::move(path.error())));
      // The key is in place before the config that announces it is saved. Mode 0600 keeps it
      // readable by its owner only.
      if (auto stored = paths::write_file_atomic(*path, *key, 0600); !stored) co_return stored;
      stored_key = true;
    }
    auto config = tailnet::load_tailnet_config();
    if (!config) co_return Status(std::unexpected(std::move(config.error())));
    wanted = *config;
    wanted.enabled = true;
    // Raising the number makes a new key visible in the config even when no other setting changed.
    if (stored_key) ++wanted.auth_key_generation;
    if (args.hostname) wanted.hostname = *args.hostname;
    ::clock_gettime(CLOCK_REALTIME, &written);
    if (auto saved = tailnet::write_tailnet_config(wanted); !saved) co_return saved;
  }
  {
    // The connection itself isn't used: it only ensures that a daemon is running to act on the
    // config, and it goes away with the block.
    auto connected = co_await connect_or_start_daemon();
    if (!connected) co_return Status(std::unexpected(std::move(connected.error())));
  }
  if (args.no_wait) {
    out("Built-in Tailscale is on. `plaxon server tailscale status` shows its progress.\n");
    co_return Status();
  }
  co_return co_await wait_for_sign_in(wanted, written);
}

// Changes only the enabled flag and doesn't wait for the daemon. The helper's directory and a
// stored key stay, so the sign-in survives.
Status tailscale_off() {
  PLAXON_TRY_ASSIGN(auto lock, tailnet::lock_tailnet_files(true));
  PLAXON_TRY_ASSIGN(auto config, tailnet::load_tailnet_config());
  config.enabled = false;
  PLAXON_TRY(tailnet::write_tailnet_config(config));
  out("Built-in Tailscale is off. This box stays signed in; `plaxon server tailscale logout` signs it out.\n");
  return {};
}

asio::awaitable<Status> tailscale_logout() {
  // Looked up before anything is written: without the helper no sign-out is possible, and the node
  // should then keep its current setting.
  auto helper = locate_helper();
  if (!helper) co_return Status(std::unexpected(std::move(helper.error())));
  // Held until the function returns, unlike in tailscale_on, so another client can't switch the
  // node on again while its directory is being signed out and removed.
  auto lock = tailnet::lock_tailnet_files(true);
  if (!lock) co_return Status(std::unexpected(std::move(lock.error())));
  auto config = tailnet::load_tailnet_config();
  if (!config) co_return Status(std::unexpected(std::move(config.error())));
  config->enabled = false;
  if (auto saved = tailnet::write_tailnet_config(*config); !saved) co_return saved;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    const auto status = tailnet::load_tailnet_status();
    // No readable status is taken to mean that no daemon is running the node, so there is nothing
    // to wait for.
    if (!status || status->state == "off") break;
    if (std::chrono::steady_clock::now() > deadline)
      co_return Status(fail("the daemon did not stop its Tailscale node within 15 seconds"));
    co_await sleep_ms(250);
  }
  auto dir = tailnet::helper_dir();
  if (!dir) co_return Status(std::unexpected(std::move(dir.error())));
  std::error_code ec;
  // Without a directory there is no sign-in to end; only the key file is left to remove.
  if (fs::exists(*dir, ec)) {
    proc::SpawnOptions options;
    options.program = helper->string();
    options.argv = {helper->string(), "logout", "--dir", dir->string()};
    for (char** e = environ; *e; ++e) options.env.emplace_back(*e);
    // Staying in the client's process group lets a Ctrl-C at the terminal reach the helper as
    // well.
    options.group = proc::ProcessGroup::inherit;
    options.fds = {{1, 1}, {2, 2}};
    auto child = proc::spawn(options);
    if (!child) co_return Status(fail(std::move(child.error()).context(fmt::format("starting {}", helper->string()))));
    // Covers two cases: the wait itself failed, or the time ran out. The child is killed and
    // reaped in both, so no process is left behind, and only then is the matching error returned.
    if (auto in_time = proc::wait_exit_within(*child, kHelperLogoutLimit); !in_time || !*in_time) {
      proc::kill_and_reap(child->pid);
      if (!in_time) co_return Status(std::unexpected(std::move(in_time.error())));
      co_return Status(fail("{} logout did not finish within {}s. Nothing was deleted.", tailnet::kHelperName,
                            kHelperLogoutLimit.count()));
    }
    // The exit has already been seen above, so this collects the result without a long wait.
    auto ended = proc::wait_blocking(child->pid);
    if (!ended) co_return Status(std::unexpected(std::move(ended.error())));
    // A child ended by a signal has no code, and an empty optional compares unequal to 0, so it is
    // treated as a failure too.
    if (ended->code != 0) {
      const auto how = ended->code ? fmt::format("exit status {}", *ended->code)
                                   : fmt::format("signal: {}", ::strsignal(ended->signal.value_or(0)));
      co_return Status(fail("{} logout failed ({}). Nothing was deleted.", tailnet::kHelperName, how));
    }
    // Removed only after the helper exits with 0. The helper works on this directory, so after a
    // failed sign-out it must still be there for another try.
    fs::remove_all(*dir, ec);
    if (ec) co_return Status(fail(Error::io(ec).context(fmt::format("removing {}", dir->string()))));
  }
  // The result is ignored because there may be no key file.
  if (auto key = tailnet::auth_key_path()) ::unlink(key->c_str());
  out("Signed out of Tailscale. Built-in Tailscale is off.\n");
  co_return Status();
}

// Works from files alone and doesn't start or contact a daemon.
Status tailscale_status(const TailscaleStatus& args) {
  PLAXON_TRY_ASSIGN(const auto config, tailnet::load_tailnet_config());
  const auto status = tailnet::load_tailnet_status();
  if (!args.json) {
    out(tailnet_status_text(config.enabled, status));
    return {};
  }
  const auto helper = locate_helper();
  // JSON text must be UTF-8, while a path may hold other bytes. Checking before the writer starts
  // means no partial object is printed.
  if (helper && !utf8::valid(helper->native())) return fail("path contains invalid UTF-8 characters");
  json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(config.enabled);
  w.key("hostname");
  w.string(config.hostname_or_default());
  w.key("status");
  // The serialized status is already JSON and goes in raw; writing it as a string would quote it a
  // second time.
  if (status)
    w.raw(tailnet::serialize_tailnet_status(*status));
  else
    w.null();
  w.key("url");
  // The url is null both without a status and when the status yields no reachable address.
  const auto url = status ? tailnet::reachable_tailnet_url(*status) : std::nullopt;
  if (url)
    w.string(*url);
  else
    w.null();
  w.key("helper");
  // A missing helper is reported as null here, not as an error as in the other commands.
  if (helper)
    w.string(helper->string());
  else
    w.null();
  w.end_object();
  out(w.text() + "\n");
  return {};
}

// One run function per tailscale record: run_tailscale visits the record,
// so the compiler asks for one for each.
asio::awaitable<Status> run_tailscale_verb(const TailscaleOn& v) { return tailscale_on(v); }
// The off and status commands are plain functions; co_return wraps their result so that all
// overloads have the one return type std::visit requires.
asio::awaitable<Status> run_tailscale_verb(const TailscaleOff&) { co_return tailscale_off(); }
asio::awaitable<Status> run_tailscale_verb(const TailscaleLogout&) { return tailscale_logout(); }
asio::awaitable<Status> run_tailscale_verb(const TailscaleStatus& v) { co_return tailscale_status(v); }

}  // namespace

bool valid_device_name(std::string_view name) {
  // The empty test comes first because front and back need at least one character. 63 is the
  // length limit of a DNS label.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string tailnet_status_text(bool enabled, const std::optional<TailnetStatus>& status) {
  if (!enabled) return "Built-in Tailscale: off\n";
  if (!status) return "Built-in Tailscale: on, but the daemon is not running\n";
  const auto& s = *status;
  if (s.state == "running") {
    std::string text = "Built-in Tailscale: connected\n";
    if (s.dns_name) text += fmt::format("  name     {}\n", *s.dns_name);
    if (!s.ips.empty()) text += fmt::format("  address  {}\n", fmt::join(s.ips, ", "));
    // A tag is tested before the owner, so a tagged device shows no owner even if one is set.
    if (s.tagged)
      text += "  access   nobody: a tagged device has no owner\n";
    else if (s.owner)
      text += fmt::format("  access   {} only\n", *s.owner);
    else
      text += "  access   the account that signed it in\n";
    if (const auto url = tailnet::reachable_tailnet_url(s)) text += fmt::format("  url      {}\n", *url);
    if (!s.https) text += "  HTTPS certificates are off for this tailnet, so clients use the plain tailnet address.\n";
    return text;
  }
  if (s.state == "needs_login") {
    std::string text = "Built-in Tailscale: waiting for sign-in\n";
    if (s.auth_url) text += fmt::format("  open     {}\n", *s.auth_url);
    return text;
  }
  if (s.state == "needs_approval") return "Built-in Tailscale: waiting for approval in the Tailscale admin console\n";
  if (s.state == "error") return fmt::format("Built-in Tailscale: {}\n", s.message.value_or("stopped"));
  // Other states are printed as they stand: an enabled node whose status still says "off" gives
  // "Built-in Tailscale: off".
  return fmt::format("Built-in Tailscale: {}\n", s.state);
}

asio::awaitable<Status> run_tailscale(const TailscaleCommand& command) {
  // An asio awaitable starts only when awaited, so this line just creates it. The coroutines for
  // on and status take references into the command, which therefore has to outlive the whole run.
  auto running = std::visit([](const auto& v) { return run_tailscale_verb(v); }, command);
  co_return co_await std::move(running);
}

}  // namespace plaxon::client
