// The deploy loop's steps in order: probe, decide, install, hand off or
// stop, check, and roll back on failure.
#include "client/deploy_loop.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/core.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/deploy_check.hpp"
#include "client/deploy_install.hpp"
#include "client/deploy_repair.hpp"
#include "client/remote_words.hpp"
#include "client/server_records.hpp"
#include "client/text.hpp"
#include "client/version_text.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;
using lifecycle::NodeStatus;
using lifecycle::SessionSummary;

// Limits both the client check and the daemon check. It is compared between attempts, so an
// attempt already under way can run past it.
constexpr std::chrono::seconds kCheckLimit{15};
constexpr std::chrono::milliseconds kRetryPause{500};

template <class T>
Result<T> failed(Error error) {
  return Result<T>(std::unexpected(std::move(error)));
}

template <class... Args>
void progress(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "[deploy] {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned; it is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Missing text and text that is not a build stamp both come out as none, so callers treat an
// unreadable version like an absent one.
std::optional<Version> stamp_of(const std::optional<std::string>& text) {
  return text ? parse_version(*text) : std::nullopt;
}

const NodeStatus* node_of(const StatusProbe& probe) { return std::get_if<NodeStatus>(&probe); }

std::string binary_version_of(const StatusProbe& probe) {
  const auto* node = node_of(probe);
  return node ? node->binary.version : std::string();
}

std::optional<std::string> daemon_version_of(const StatusProbe& probe) {
  const auto* node = node_of(probe);
  return node ? node->daemon.version : std::nullopt;
}

// Empty both when no session is alive and when the probe found no node; callers that must tell
// these apart test node_of themselves.
std::vector<SessionSummary> alive_sessions(const StatusProbe& probe) {
  std::vector<SessionSummary> alive;
  if (const auto* node = node_of(probe))
    for (const auto& session : node->sessions)
      if (session.alive) alive.push_back(session);
  return alive;
}

// The first word of a `--version` answer that parses as a version.
std::optional<Version> first_stamp(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    // For the last word `end` is npos: substr then takes the rest of the text, and setting `at` to
    // npos ends the loop.
    const auto end = text.find_first_of(" \t\r\n", start);
    if (auto version = parse_version(text.substr(start, end - start))) return version;
    at = end;
  }
  return std::nullopt;
}

enum class Install { nothing, full, client_only };

// One run of the loop; the state it keeps between steps.
class DeployRun {
 public:
  DeployRun(const DeployTarget& target, std::string desired, Version want, DeployOptions options)
      : target_(target),
        label_(target.label()),
        desired_(std::move(desired)),
        want_(want),
        options_(std::move(options)) {
    // A local target has no marker. The marker helpers are handed the optional as it is, so the
    // steps below need no test of their own.
    if (target_.host) marker_ = repair_marker_path(*target_.host);
  }

  asio::awaitable<Result<DeployReport>> run();

 private:
  DeployReport report(DeployState state) const { return DeployReport{label_, desired_, std::move(state)}; }
  // The report of a run that leaves the running daemon in place; `busy` names the live sessions
  // that prevented the switch and is empty when there were none to name.
  DeployReport staged(const StatusProbe& probe, std::vector<SessionSummary> busy) const {
    return report(DeployStaged{binary_version_of(probe), daemon_version_of(probe), std::move(busy), client_note_});
  }

  Install decide();
  Status install(Install what);
  asio::awaitable<void> check_client();
  asio::awaitable<Result<DaemonAnswer>> check_daemon();
  asio::awaitable<Result<std::optional<DeployReport>>> hand_over();
  Result<std::optional<DeployReport>> stop_instead(const std::string& reason);
  bool roll_back();

  // Held by reference, so the caller's target must outlive the whole run, including the times the
  // coroutine is suspended.
  const DeployTarget& target_;
  std::string label_;
  std::string desired_;
  Version want_;
  DeployOptions options_;
  std::optional<std::filesystem::path> marker_;

  StatusProbe status_;
  // Stays all false when nothing was installed. The second probe, the client check and the
  // rollback depend on it.
  InstallFlags installed_;
  // Set once a handoff is attempted, even if the daemon is then stopped instead; on this machine
  // it leads to saving the previous binary.
  bool handed_off_ = false;
  std::optional<std::string> client_note_;
  // Set when the client is known to lack this build. A host that could not be reached for the
  // check leaves a note but not this flag.
  bool client_failed_ = false;
};

// Compares the installed files with the wanted build, not the running daemon, which hand_over
// looks at. An absent, unreadable or older binary needs a full install; a newer one is left alone.
// With an equal binary on a remote host the client is looked at too, and it alone may need repair.
Install DeployRun::decide() {
  const auto* node = node_of(status_);
  const auto binary = node ? parse_version(node->binary.version) : std::nullopt;
  if (!binary || *binary < want_) return Install::full;
  if (*binary > want_ || target_.is_local()) return Install::nothing;
  const auto client = node->client ? parse_version(node->client->version) : std::nullopt;
  // With no client to manage, or one that is new enough, an earlier failure no longer matters, so
  // its marker is removed and cannot delay a later repair.
  if (!remote_client_beside_daemon() || (client && *client >= want_)) {
    remove_repair_marker(marker_);
    return Install::nothing;
  }
  const auto marker = marker_ ? read_repair_marker(*marker_) : std::nullopt;
  // An earlier failure to install this client is still within its waiting time. The run goes on
  // without a repair and carries the reason in its note.
  if (const auto wait = repair_wait(marker, desired_, now_unix())) {
    const std::string have = node->client && !node->client->version.empty() ? node->client->version : "missing";
    client_failed_ = true;
    client_note_ =
        fmt::format("the client on {} is {}, not {}; installing this build's here failed, and it is tried again in {}",
                    label_, have, desired_, format_retry_delay(*wait));
    return Install::nothing;
  }
  return Install::client_only;
}

// A failed client-only pass is reported as success with a note, because the daemon's binary is
// already right. The installed flags then stay false, and the client check is skipped. Failed full
// installs and unreachable hosts end the run.
Status DeployRun::install(Install what) {
  if (target_.is_local()) return fail("this machine's plaxond ships inside the app; update the app to update it");
  const bool client_only = what == Install::client_only;
  auto flags = install_on_remote({*target_.host, options_.bin, options_.target, client_only});
  if (!flags) {
    if (!client_only || is_unreachable(flags.error())) return fail(std::move(flags.error()));
    const std::string why = flags.error().to_string();
    progress("{}'s client could not be installed ({}); leaving it as it is", label_, why);
    // Records the failure under the wanted version and returns how long the next try must wait,
    // which decide reads back in a later run.
    const auto delay = record_client_failure(marker_, desired_, now_unix());
    client_failed_ = true;
    client_note_ = fmt::format("{}; tried again in {}", why, format_retry_delay(delay));
    return {};
  }
  installed_ = *flags;
  if (installed_.daemon_installed && installed_.client_installed)
    progress("installed plaxond {} and its client on {}", desired_, label_);
  else if (installed_.daemon_installed)
    progress("installed plaxond {} on {}", desired_, label_);
  else if (installed_.client_installed)
    progress("installed the plaxon {} client on {}", desired_, label_);
  return {};
}

// Runs the new client on the host and takes it off again when it fails, prints no stamp or is
// older than wanted. It returns nothing: problems are left in client_note_ and client_failed_, and
// the deploy of the daemon goes on.
asio::awaitable<void> DeployRun::check_client() {
  const auto client = remote_client_beside_daemon();
  if (!client) {
    remove_repair_marker(marker_);
    co_return;
  }
  const std::string quoted = quote_remote_path(*client);
  const auto deadline = Clock::now() + kCheckLimit;
  std::optional<std::string> failure;
  for (;;) {
    // A call that brings no answer is retried until the deadline. Any answer, good or bad, ends
    // the loop, since asking the same program again would not change it.
    auto answer = run_ssh(*target_.host, quoted + " --version");
    if (!answer) {
      if (Clock::now() >= deadline) {
        // Being unreachable says nothing about the client, so it is neither removed nor recorded
        // as failed.
        client_note_ = fmt::format("could not reach {} to check the client at {}: {}", label_, *client,
                                   answer.error().to_string());
        co_return;
      }
      co_await pause(kRetryPause);
      continue;
    }
    if (answer->code != 0) {
      failure = fmt::format("the client at {} does not answer --version: {}", *client, last_output_line(answer->err));
    } else if (const auto version = first_stamp(answer->out); !version) {
      failure = fmt::format("the client at {} answers --version with no build stamp ({})", *client,
                            last_output_line(answer->out));
    } else if (*version < want_) {
      failure = fmt::format("the client at {} answers as an older build ({})", *client, last_output_line(answer->out));
    }
    break;
  }
  if (!failure) {
    remove_repair_marker(marker_);
    co_return;
  }
  progress("taking the client that did not verify back off {}…", label_);
  // A removal that fails changes the wording of the note, but the failure is recorded either way
  // so the retry delay applies.
  const auto removed = run_ssh(*target_.host, "rm -f " + quoted);
  const char* suffix =
      removed && removed->code == 0 ? "; it was taken back off the box" : "; it could not be taken back off the box";
  const auto delay = record_client_failure(marker_, desired_, now_unix());
  client_note_ = fmt::format("{}{}; installing it again in {}", *failure, suffix, format_retry_delay(delay));
  client_failed_ = true;
}

// Step 9: none when the loop goes on to the check; a report when it ends.
asio::awaitable<Result<std::optional<DeployReport>>> DeployRun::hand_over() {
  using R = Result<std::optional<DeployReport>>;
  const auto* node = node_of(status_);
  if (!node || !node->daemon.running) co_return R(std::nullopt);
  // A running daemon without a readable stamp counts as older and is asked to hand off. One that
  // is new enough, or none running, goes straight to the check.
  if (const auto running = stamp_of(node->daemon.version); running && *running >= want_) co_return R(std::nullopt);
  handed_off_ = true;
  progress("asking the daemon on {} to take on the new binary…", label_);
  auto answer = run_on(target_, client_command(target_) + " server handoff --json");
  if (!answer) co_return failed<std::optional<DeployReport>>(std::move(answer.error()));
  if (answer->code == 0) {
    progress("{}", handoff_message(answer->out));
    co_return R(std::nullopt);
  }
  const std::string reason = last_output_line(answer->err);
  // With handoff_only a failed handoff must not end live sessions: if the last probe showed some,
  // they are reported as busy and the daemon is left running.
  if (options_.handoff_only) {
    if (auto alive = alive_sessions(status_); !alive.empty()) {
      progress("{} could not hand off ({}); its sessions stay up", label_, reason);
      co_return R(staged(status_, std::move(alive)));
    }
    // Sessions may have started since the last probe, so it is repeated before stopping. If the
    // fresh probe fails or shows no node, the run ends as staged instead of risking a stop.
    auto again = probe_status(target_);
    if (!again || !node_of(*again)) co_return R(staged(status_, {}));
    if (auto alive = alive_sessions(*again); !alive.empty()) co_return R(staged(*again, std::move(alive)));
  }
  co_return stop_instead(reason);
}

// An empty optional tells the caller that the daemon stopped and the check can follow; a report
// means that it refused and the run is over.
Result<std::optional<DeployReport>> DeployRun::stop_instead(const std::string& reason) {
  progress("{} could not hand off ({}); stopping it instead", label_, reason);
  progress("asking the daemon on {} to stop…", label_);
  PLAXON_TRY_ASSIGN(const auto answer, run_on(target_, client_command(target_) + " server stop --json" +
                                                           (options_.force ? " --force" : "")));
  if (answer.code == 0) return std::nullopt;
  // Exit code 3 is the refusal because of busy sessions. Its JSON names them, and the result is a
  // staged report, not an error.
  if (answer.code == 3) {
    PLAXON_TRY_ASSIGN(auto outcome, read_stop_outcome(trim_ascii(answer.out)));
    return staged(status_, std::move(outcome.busy));
  }
  return fail("stopping plaxond on {}: {}", label_, last_output_line(answer.err));
}

// Polls until a daemon at least as new as the wanted build answers. An older daemon or one without
// a version is also retried, because the switch may still be under way; the latest reason is what
// a timeout returns.
asio::awaitable<Result<DaemonAnswer>> DeployRun::check_daemon() {
  const auto deadline = Clock::now() + kCheckLimit;
  Error last("no daemon answered");
  for (;;) {
    auto answer = co_await daemon_check(target_);
    if (answer) {
      const auto version = stamp_of(answer->version);
      if (!version)
        last = Error("the daemon that answered is an older build with no version");
      else if (*version < want_)
        last = Error(fmt::format("the daemon that answered is {}, older than {}", *answer->version, desired_));
      else
        co_return std::move(*answer);
    } else {
      last = std::move(answer.error());
    }
    co_await pause(kRetryPause);
    // Tested after the pause, so at least one attempt is made. A remote attempt begun after 14 s
    // may use its own 10 s limit and end at about 24 s.
    if (Clock::now() >= deadline) co_return failed<DaemonAnswer>(std::move(last));
  }
}

// True means the previous daemon binary was put back in use; a client that could not be restored
// is reported but does not change that.
bool DeployRun::roll_back() {
  const std::string previous = previous_binary(target_);
  const std::string client = client_command(target_);
  progress("rolling {} back to the previous binary…", label_);
  // Checked before anything is disturbed: without a previous binary a handoff or a stop could only
  // take the daemon away.
  const auto there = run_on(target_, "[ -e " + previous + " ]");
  if (!there || there->code != 0) return false;
  const auto handed = run_on(target_, client + " server handoff --binary " + previous + " --json");
  if (target_.is_local()) {
    if (!handed || handed->code != 0) return false;
    const auto outcome = read_handoff_outcome(trim_ascii(handed->out));
    // On this machine success needs a pid in the outcome, not just exit code 0, and the installed
    // file is not touched.
    if (!outcome || !outcome->pid) return false;
    progress("{}", outcome->message);
    return true;
  }
  if (handed && handed->code == 0) {
    progress("{}", handoff_message(handed->out));
  } else {
    // On a remote host a refused handoff is followed by a forced stop, so the daemon that failed
    // its check does not keep running. The stop's result is ignored, and the file is put back in
    // any case.
    progress("{} could not hand back ({}); stopping it instead", label_,
             handed ? last_output_line(handed->err) : handed.error().to_string());
    (void)run_on(target_, client + " server stop --force --json");
  }
  // Comes after the handoff, which names the previous binary by its saved path; the move takes
  // that path away.
  const auto moved = run_on(target_, "mv -f " + previous + " " + quote_remote_path(remote_daemon_path()));
  if (!moved || moved->code != 0) return false;
  if (installed_.client_installed) {
    const auto client_path = remote_client_beside_daemon();
    bool restored = false;
    if (client_path) {
      const std::string c = quote_remote_path(*client_path);
      // A client that replaced another gets its ".prev" copy moved back; one that had no
      // predecessor is removed, so it does not stay beside an older daemon.
      const auto undone = run_on(target_, installed_.client_replaced ? "mv -f " + c + ".prev " + c : "rm -f " + c);
      restored = undone && undone->code == 0;
    }
    if (!restored)
      progress("{} is back on the previous daemon, but its client could not be restored; the next deploy replaces it",
               label_);
  }
  return true;
}

// Control passes through status_ and installed_: the probe fills the first, the install the
// second, and later steps read both. An error result means a step could not be carried out, while
// staged, current and unhealthy are all ordinary reports.
asio::awaitable<Result<DeployReport>> DeployRun::run() {
  auto probed = probe_status(target_);
  if (!probed) co_return failed<DeployReport>(std::move(probed.error()));
  status_ = std::move(*probed);

  if (const Install what = decide(); what != Install::nothing)
    if (auto st = install(what); !st) co_return failed<DeployReport>(std::move(st.error()));

  // The first probe describes the host before the install. Handing over and reporting need the new
  // versions, and a host that no longer answers `status` ends the run here.
  if (installed_.daemon_installed || installed_.client_installed) {
    auto again = probe_status(target_);
    if (!again) co_return failed<DeployReport>(std::move(again.error()));
    status_ = std::move(*again);
    if (!node_of(status_))
      co_return Result<DeployReport>(fail("plaxond was installed on {} but does not answer `status` there", label_));
  }
  if (installed_.client_installed) co_await check_client();
  // Stage-only ends after the files are in place and the client is checked, before the running
  // daemon is asked anything.
  if (options_.stage_only) co_return staged(status_, {});

  auto ended = co_await hand_over();
  if (!ended) co_return failed<DeployReport>(std::move(ended.error()));
  if (*ended) co_return std::move(**ended);

  auto answer = co_await check_daemon();
  if (answer) {
    // Only after the new daemon has passed its check is its binary saved as the one to roll back
    // to; saving it earlier could overwrite a working copy with a failing one.
    if (target_.is_local() && (handed_off_ || installed_.daemon_installed))
      if (auto dir = paths::state_dir()) {
        // Copies to a ".new" name and then renames it, so an interrupted copy does not leave a
        // half-written previous binary. A failure here is ignored, since the deploy itself has
        // succeeded.
        const std::string previous = previous_binary(target_);
        (void)run_sh(fmt::format("mkdir -p {} && cp -f {} {}.new && mv -f {}.new {}",
                                 shell_quote(utf8::lossy(dir->string())), daemon_command(target_), previous, previous,
                                 previous));
      }
    const auto version = stamp_of(answer->version);
    co_return report(DeployCurrent{answer->version.value_or(""), answer->host_id, answer->proto,
                                   version && *version > want_, client_note_, client_failed_});
  }
  const std::string message = answer.error().to_string();
  // A remote host where this run installed no daemon is not rolled back: its previous binary was
  // not set aside by this run.
  const bool rolled_back = (target_.is_local() || installed_.daemon_installed) && roll_back();
  co_return report(DeployUnhealthy{message, rolled_back});
}

}  // namespace

// Falls back to the last line of output when the text is not a readable outcome, so a successful
// handoff still has something to show.
std::string handoff_message(std::string_view out) {
  if (auto outcome = read_handoff_outcome(trim_ascii(out))) return outcome->message;
  return last_output_line(out);
}

asio::awaitable<Result<DeployReport>> deploy_daemon(const DeployTarget& target, std::string desired,
                                                    DeployOptions options) {
  // The wanted version is parsed before anything is probed, since each later decision compares
  // against it; text that is no build stamp is an error.
  const auto want = parse_version(desired);
  if (!want) co_return Result<DeployReport>(fail("desired version {} is not a build stamp", desired));
  DeployRun run(target, std::move(desired), *want, std::move(options));
  co_return co_await run.run();
}

}  // namespace plaxon::client
