// `plaxon tab`: the desktop app first, this machine's daemon when the app
// is not running (list, send, run, read, close), the daemon alone for
// create, attach and list --all.
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/app_fields.hpp"
#include "client/app_socket.hpp"
#include "client/attach.hpp"
#include "client/entry.hpp"
#include "client/hello.hpp"
#include "client/reporting.hpp"
#include "client/session_verbs.hpp"
#include "client/tab_ids.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "proc/fd.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

// Carries out one `tab` verb and yields its exit status. run_tab settles the output format and
// hands the parsed record to the run_tab_verb overload for its type. Most verbs put their words
// into an app request through ask_app; where a daemon path exists, a NotRunning result leads on to
// it, and there a name is matched against a session listing before a session is read, closed or
// sent input. Watch, spawn and focus have no such second path. Verbs that are coroutines hold
// references to the TabContext and the record, which run_tab keeps alive until they finish.
struct TabContext {
  std::string bundle;
  std::string scheme;
  std::string format;
  bool json() const { return format == "json"; }
};

// Only this alternative opens the daemon path. Any other result is reported as the app's answer,
// so a request the app may have acted on is not repeated on the daemon.
bool not_running(const AppResult& result) { return std::holds_alternative<app::NotRunning>(result); }

// This is a plain call, not an awaitable: the calling coroutine stands still until app_request
// returns. `extra` holds ready JSON fields without the outer braces, such as "lines":40, and an
// empty string marks a part the operation does not use.
AppResult ask_app(const TabContext& t, std::string op, std::string target, std::string agent, std::string text,
                  std::string extra, std::uint64_t timeout) {
  AppRequest request{std::move(op), t.format, std::move(target), std::move(agent), std::move(text), std::move(extra)};
  return app_request(t.bundle, timeout, request);
}

int finish_reply(const AppResult& result, const TabContext& t, std::string_view extra) {
  return exit_status_of(print_app_reply(result, t.format, extra));
}

// Suspends only the coroutine, not its thread. The timer lives in the coroutine frame and so
// outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// True for an empty text, so a caller has to check the length itself. The unsigned parameter
// matters because isxdigit is undefined for negative char values.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A link, tab id or session id: taken as the target without a lookup.
bool looks_like_tab_id(std::string_view word) {
  // The length rule decides for plain hex words: a tab named "deadbeef" has 8 hex digits and is
  // taken as an id.
  return is_tab_link(word) || parse_tab_id(word) || (word.size() >= 8 && word.size() <= 32 && all_hex(word));
}

// The session a TAB names on the daemon, for a fallback; failures printed.
// `known` is a listing this command already has: not asked for again.
// `ahead` goes behind the listing (probe_daemon).
asio::awaitable<std::optional<protocol::SessionInfo>> find_on_daemon(
    const TabContext& t, std::string query, std::optional<std::vector<protocol::SessionInfo>> known = std::nullopt,
    std::optional<protocol::Control> ahead = std::nullopt) {
  // A listing passed in saves the round trip, and then `ahead` is not sent either.
  if (!known) {
    auto probed = co_await probe_daemon_with_timeout(15, true, std::move(ahead), tab_target_prefixes(query, t.scheme));
    if (!probed) {
      print_json_error(t.format, "daemon", probed.error().to_string());
      co_return std::nullopt;
    }
    // A probe that succeeds without a listing counts as no sessions, so the command ends in
    // "not_found" and not in a "daemon" error.
    known = probed->value_or(std::vector<protocol::SessionInfo>{});
  }
  const auto& sessions = *known;
  const auto match = match_tab_target(sessions, query, t.scheme);
  if (const auto* found = std::get_if<tab_match::Found>(&match)) co_return found->session;
  if (const auto* failed = std::get_if<tab_match::Failed>(&match)) {
    // The error code hangs on this phrase in the matcher's message. If the wording there changes,
    // ambiguous names are reported as "daemon".
    const bool ambiguous = failed->message.find("more than one") != std::string::npos;
    print_json_error(t.format, ambiguous ? "ambiguous" : "daemon", failed->message);
  } else {
    print_json_error(t.format, "not_found", fmt::format("no tab matches '{}'", query));
  }
  co_return std::nullopt;
}

asio::awaitable<Exit> tab_list(const TabContext& t, const ListArgs& args) {
  if (!args.all) {
    const auto result = ask_app(t, "list", "", "", "", "", cli_timeout_secs());
    if (!not_running(result)) co_return finish_reply(result, t, "");
  }
  auto listing = list_sessions_output(t.json(), true, t.scheme);
  co_return finish_daemon_result(t.format, co_await std::move(listing));
}

// In JSON the app sends a heartbeat line after this much silence.
constexpr std::chrono::seconds kWatchHeartbeat{30};

// Written to stderr, so that stdout carries nothing but lines of the stream.
void say_app_silent(std::string_view what, std::uint64_t secs) {
  fmt::print(stderr,
             "plaxon: the app {} within {}s — it may be busy or wedged; check the app, or raise "
             "PLAXON_CLI_TIMEOUT\n",
             what, secs);
}

// The connection and the request are bounded by the reply limit; so is the
// first line in JSON, where the heartbeat is due after 30 s of silence (a
// text snapshot has no line while no tab is in a state asked for). A stream
// that has begun runs as long as the app keeps it open.
int tab_watch(const TabContext& t, const WatchArgs& args) {
  exit_on_interrupt();
  // Status 1 means that no watch began: no socket was found, or the app's first line was an error.
  // Status 2 means that the app stayed silent or the stream ended; a watch has no status 0.
  const auto found = require_app_socket(t.bundle);
  if (!found) return 1;
  std::string extra;
  if (args.no_snapshot) extra = "\"snapshot\":false";
  AppRequest request{"watch", t.format, "", "", args.state, extra};
  const auto limit = cli_timeout_secs();
  auto opened = open_app_stream(*found, limit, app_request_line(request));
  // EAGAIN is how an expired limit shows up here. Any other error number leaves `fd` null below,
  // which skips the loop and ends as a closed stream.
  if (const int* err = std::get_if<int>(&opened); err && *err == EAGAIN) {
    say_app_silent("did not take the watch request", limit);
    return 2;
  }
  const auto first_limit = std::chrono::seconds(limit) + kWatchHeartbeat;
  std::optional<std::chrono::steady_clock::time_point> first_due;
  // With a limit of 10 s the first JSON line may take 10 + 30 = 40 s. A limit of 0 switches the
  // deadline off, and text output has none.
  if (limit != 0 && t.json()) first_due = std::chrono::steady_clock::now() + first_limit;
  const auto* fd = std::get_if<proc::UniqueFd>(&opened);
  // Bytes of a line that has not ended yet. A read may stop in mid-line or bring several lines, so
  // only text up to a newline is printed and the tail waits for the next read.
  std::string pending;
  bool first = true;
  char buffer[8192];
  while (fd) {
    // Checked on each pass until a whole line has arrived; half a line does not lift the deadline,
    // since `first` is still set.
    if (first && first_due) {
      // Worked out anew each time, so an interrupted poll does not extend the deadline. Rounding
      // up keeps a remainder of 0.4 ms from becoming 0, which would count as expired too early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*first_due - std::chrono::steady_clock::now()).count();
      pollfd ready{fd->get(), POLLIN, 0};
      // Once the time is used up, r is 0 without a poll, the same value poll gives when it times
      // out.
      const int r = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        say_app_silent("sent nothing on the watch stream", static_cast<std::uint64_t>(first_limit.count()));
        return 2;
      }
    }
    const auto n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a read error both end the watch.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string one = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      fmt::print(stdout, "{}\n", one);
      // Into a pipe stdout is buffered in blocks; without the flush a reader would see events
      // late.
      std::fflush(stdout);
      // Only the opening line can refuse the watch. A later line that starts this way is passed on
      // like the rest.
      if (first && one.starts_with("error:")) return 1;
      first = false;
    }
  }
  fmt::print(stderr, "plaxon: watch stream closed by the app (plaxon quit or died)\n");
  return 2;
}

// `timeout` goes in and out: app_wait_fields gets it by reference, so call this before the value
// is handed to ask_app.
std::string placement_extra(const Placement& placement, const Wait& wait, std::uint64_t& timeout) {
  std::string extra;
  app_placement_fields(extra, placement);
  app_wait_fields(extra, wait, timeout);
  return extra;
}

int tab_spawn(const TabContext& t, const SpawnArgs& args) {
  if (args.agent) {
    // Only the copy used for the comparison is lower-cased, so "Shell" is refused too, while an
    // accepted agent name reaches the app as typed.
    std::string lower = *args.agent;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "terminal" || lower == "shell")
      return fail_with(
          "plaxon: spawn starts agents — for a plain terminal running a command, use `plaxon tab run "
          "\"<command>\"`");
  }
  std::uint64_t timeout = cli_timeout_secs();
  const std::string extra = placement_extra(args.placement, args.wait, timeout);
  // A spawn is a "send" with an empty target. tab_run uses the same operation with "terminal" in
  // the agent's place.
  const auto result = ask_app(t, "send", "", args.agent.value_or(""), join_words(args.words), extra, timeout);
  return finish_reply(result, t, extra);
}

// A plain terminal on the daemon that runs the command once its prompt
// has settled.
asio::awaitable<Status> run_on_daemon(const TabContext& t, std::string command) {
  protocol::CreateSpec spec;
  // An unknown directory leaves spec.cwd at its default.
  if (auto cwd = caller_cwd(); !cwd.empty()) spec.cwd = cwd;
  const auto size = terminal_size();
  spec.rows = size.rows;
  spec.cols = size.cols;
  auto creating = create_session(std::move(spec));
  auto id = co_await std::move(creating);
  if (!id) co_return Status(std::unexpected(std::move(id.error())));
  // Taken before the first pause, so the 10 s bound on the settling loop includes those 700 ms.
  const auto started = std::chrono::steady_clock::now();
  co_await sleep_for(std::chrono::milliseconds(700));
  // Filled by hand from what was just created, which saves a listing; only the id and the size are
  // set.
  protocol::SessionInfo session;
  session.id = *id;
  session.rows = size.rows;
  session.cols = size.cols;
  // Starts with no value, so the first screen read can't count as a repeat.
  std::optional<std::string> previous;
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    auto lines = co_await session_screen_lines(session);
    if (lines) {
      const std::string text = join_words(*lines);
      // The prompt has settled when two successive readings are equal and not empty. At the
      // earliest that is after 700 + 350 = 1050 ms plus the reads. A blank screen never counts,
      // and a failed read leaves `previous` as it was.
      if (!text.empty() && previous == text) break;
      previous = text;
    }
    co_await sleep_for(std::chrono::milliseconds(350));
  }
  // Also reached when the 10 s pass without a settled screen: the command is sent all the same.
  // The carriage return is what a terminal receives for the Enter key.
  auto sending = send_to_session(*id, command + "\r");
  if (auto st = co_await std::move(sending); !st) co_return st;
  if (t.json()) {
    // The id serves as target and title as well. app_json_string brings the quotes, and the
    // doubled braces are fmt's escape for single ones.
    fmt::print(stdout,
               "{{\"created\":true,\"id\":{0},\"ok\":true,\"queued\":true,\"schema_version\":1,\"target\":{0},"
               "\"title\":{0}}}\n",
               app_json_string(*id));
  } else {
    fmt::print(stdout, "started {} — command queued; use this address for follow-ups\n", *id);
    fmt::print(stdout, "  (read its output with `plaxon tab read {}`)\n", *id);
  }
  std::fflush(stdout);
  co_return Status();
}

asio::awaitable<Exit> tab_run(const TabContext& t, const RunArgs& args) {
  std::uint64_t timeout = cli_timeout_secs();
  const std::string extra = placement_extra(args.placement, args.wait, timeout);
  const std::string text = join_words(args.words);
  const auto result = ask_app(t, "send", "", "terminal", text, extra, timeout);
  if (!not_running(result)) co_return finish_reply(result, t, extra);
  // Checked only once the app is known to be absent. The daemon path can't honour these options,
  // so the verb stops before it creates a session that would ignore them.
  if (args.wait.wait || args.wait.timeout || args.placement.direction || args.placement.ratio)
    co_return fail_with_json(t.format, "needs_app",
                             "--wait, --direction and --ratio need the Plaxon app, and it is not running");
  auto running = run_on_daemon(t, text);
  co_return finish_daemon_result(t.format, co_await std::move(running));
}

// The target of `tab send`: the first word when it names a tab. The
// listing it looked the word up in is kept in `listed`. A failure that ends
// the verb is printed and is its exit status.
struct NoTarget {};
using SendTarget = std::variant<std::string, NoTarget, int>;
asio::awaitable<SendTarget> send_target(const TabContext& t, const std::string& word, std::optional<bool>& app_running,
                                        std::optional<std::vector<protocol::SessionInfo>>& listed) {
  // Checks the app at most once per send: the answer stays in the caller's `app_running`.
  auto running = [&] {
    if (!app_running) app_running = app_is_running(t.bundle);
    return *app_running;
  };
  // `listed` stays empty on this way out, so a later daemon fallback fetches its own listing.
  if (looks_like_tab_id(word)) co_return SendTarget(word);
  std::error_code ec;
  const bool socket_exists = std::filesystem::exists(app_socket_path(t.bundle), ec);
  // A lookup's connection serves the request that acts on what it found.
  const auto prefixes = tab_target_prefixes(word, t.scheme);
  auto probed = co_await probe_daemon_with_timeout(socket_exists ? 1 : 15, true, std::nullopt, prefixes);
  // A socket file alone does not prove that the app runs. If the short first try fails and the app
  // turns out to be absent, the daemon gets the full limit, which makes 1 + 15 = 16 s at worst.
  if (!probed && socket_exists && !running())
    probed = co_await probe_daemon_with_timeout(15, true, std::nullopt, prefixes);
  if (!probed) {
    // With the app running, a failed lookup does not end the verb; the app is left to deal with
    // the words.
    if (!running()) co_return SendTarget(fail_with_json(t.format, "daemon", probed.error().to_string()));
    co_return SendTarget(NoTarget{});
  }
  listed = probed->value_or(std::vector<protocol::SessionInfo>{});
  const auto match = match_tab_target(*listed, word, t.scheme);
  if (const auto* failed = std::get_if<tab_match::Failed>(&match)) {
    // An ambiguous name is final only when no app is there to take the request.
    if (!running()) co_return SendTarget(fail_with_json(t.format, "ambiguous", failed->message));
    co_return SendTarget(NoTarget{});
  }
  // While the app runs, even a name found here comes back as NoTarget: the words go out whole and
  // the app sees the name as the first of them.
  if (std::holds_alternative<tab_match::Found>(match) && !running()) co_return SendTarget(word);
  co_return SendTarget(NoTarget{});
}

// A send whose first word names no tab would start an agent, which only
// the app does.
int no_tab_and_no_app(const TabContext& t, std::string_view word) {
  return fail_with_json(
      t.format, "not_found",
      fmt::format("no tab matches '{}', and starting an agent needs the Plaxon app, which is not running", word));
}

// A send to a tab named by its name while the app is not running: the
// input goes behind the lookup, so the send costs one round trip. None
// when the words take another path.
asio::awaitable<std::optional<Exit>> send_by_name(const TabContext& t, const SendArgs& args) {
  // Needs a name and at least one word of text. For `tab send build make` the name is "build" and
  // the input becomes "make" plus a carriage return.
  if (args.words.size() < 2 || !args.keys.empty() || args.wait.wait || args.wait.timeout) co_return std::nullopt;
  const std::string& word = args.words.front();
  if (looks_like_tab_id(word)) co_return std::nullopt;
  std::error_code ec;
  // An error while looking for the socket counts like a socket that exists: the app can't be ruled
  // out, so the longer path decides.
  if (std::filesystem::exists(app_socket_path(t.bundle), ec) || ec) co_return std::nullopt;
  std::string data = join_words(std::vector<std::string>(args.words.begin() + 1, args.words.end()));
  if (data.empty()) co_return std::nullopt;
  // The input has to be complete before the probe, because it travels with the lookup.
  // send_found_ahead later gets the same bytes together with the session that was found.
  if (!args.no_enter) data += '\r';
  auto probing = probe_daemon_with_timeout(15, true, sole_name_send(word, data), tab_target_prefixes(word, t.scheme));
  auto probed = co_await std::move(probing);
  if (!probed) co_return fail_with_json(t.format, "daemon", probed.error().to_string());
  const auto sessions = probed->value_or(std::vector<protocol::SessionInfo>{});
  const auto match = match_tab_target(sessions, word, t.scheme);
  if (const auto* failed = std::get_if<tab_match::Failed>(&match))
    co_return fail_with_json(t.format, "ambiguous", failed->message);
  const auto* found = std::get_if<tab_match::Found>(&match);
  // Comes before the not-found reply, so --no-enter without a tab gives the same message as in
  // tab_send.
  if (!found && args.no_enter) co_return fail_with("plaxon: --no-enter needs a tab to send to");
  if (!found) co_return no_tab_and_no_app(t, word);
  auto sending = send_found_ahead(found->session, std::move(data), t.json());
  co_return finish_daemon_result(t.format, co_await std::move(sending));
}

asio::awaitable<Exit> tab_send(const TabContext& t, const SendArgs& args) {
  // A value here means the verb is finished, whether it succeeded or failed. Carrying on would
  // send the input a second time.
  if (auto sent = co_await send_by_name(t, args)) co_return *sent;
  std::optional<bool> app_running;
  std::optional<std::string> target;
  std::optional<std::vector<protocol::SessionInfo>> listed;
  if (!args.words.empty()) {
    auto found = co_await send_target(t, args.words.front(), app_running, listed);
    if (const int* status = std::get_if<int>(&found)) co_return *status;
    if (auto* word = std::get_if<std::string>(&found)) target = std::move(*word);
  }
  std::vector<std::string> rest = args.words;
  // The first word is dropped only when it was accepted as the target; otherwise it is part of the
  // text.
  if (target) rest.erase(rest.begin());
  // This check and the next come before the request goes out: without a target the send would
  // start an agent instead.
  if (args.no_enter && !target) co_return fail_with("plaxon: --no-enter needs a tab to send to");
  if (!args.keys.empty() && !target) co_return fail_with("plaxon: --key needs a tab to press it in");
  std::string extra;
  if (args.no_enter) push_request_field(extra, "\"enter\":false");
  if (!args.keys.empty()) {
    std::string keys = "\"keys\":[";
    // Two keys a and b give "keys":["a","b"]; the comma goes in front of each key but the first.
    for (std::size_t i = 0; i < args.keys.size(); ++i) keys += (i ? "," : "") + app_json_string(args.keys[i]);
    push_request_field(extra, keys + "]");
  }
  std::uint64_t timeout = cli_timeout_secs();
  // May change `timeout`, so it has to run before ask_app.
  app_wait_fields(extra, args.wait, timeout);
  const std::string text = join_words(rest);
  const auto result = ask_app(t, "send", target.value_or(""), "", text, extra, timeout);
  if (!not_running(result)) co_return finish_reply(result, t, extra);
  if (!target) co_return no_tab_and_no_app(t, args.words.empty() ? "" : args.words.front());
  // Hands over the listing send_target fetched, if there is one, so the name is not looked up
  // twice.
  auto finding = find_on_daemon(t, *target, std::move(listed));
  auto session = co_await std::move(finding);
  if (!session) co_return 1;
  // Comes after the lookup, so a tab that does not exist is reported as such before the missing
  // app is.
  if (!args.keys.empty() || args.wait.wait || args.wait.timeout)
    co_return fail_with_json(t.format, "needs_app", "--key and --wait need the Plaxon app, and it is not running");
  // Empty text is refused only here; in a request to the app it can be right, for example when
  // only keys are sent.
  if (text.empty()) co_return fail_with_json(t.format, "no_text", "send needs text to send.");
  auto sending = send_found(*session, text, !args.no_enter, t.json());
  co_return finish_daemon_result(t.format, co_await std::move(sending));
}

asio::awaitable<Exit> tab_read(const TabContext& t, const ReadArgs& args) {
  const std::string id = tab_id_from_link(args.session, t.scheme).value_or(args.session);
  if (auto prefix = parse_tab_id(id)) {
    // A tab id goes to the daemon first, even while the app runs. The app is asked afterwards if
    // no session there fits.
    auto probed = co_await probe_daemon_with_timeout(15, true, std::nullopt, tab_target_prefixes(id, t.scheme));
    if (probed && *probed) {
      std::vector<protocol::SessionInfo> hits;
      // Cutting four characters off the formatted id leaves the part that can be compared with
      // `prefix`. A shortened id is enough: with 3f10 and 3fa2 present, 3f1 fits one tab and 3f
      // fits both.
      for (const auto& s : **probed)
        if (auto tab = format_tab_id(s.name); tab && std::string_view(*tab).substr(4).starts_with(*prefix))
          hits.push_back(s);
      // One hit is read at once, several are an error, and none falls through to the app.
      if (hits.size() == 1) {
        auto reading = read_tab_screen(hits.front(), t.json(), args.lines, t.scheme);
        co_return co_await std::move(reading);
      }
      if (hits.size() > 1)
        co_return fail_with_json(t.format, "ambiguous",
                                 fmt::format("'{}' matches more than one tab; use a longer id.", args.session));
    } else if (!probed && !app_is_running(t.bundle)) {
      // Given up only when the app is absent as well; otherwise the app request below still gets
      // its turn.
      co_return fail_with_json(t.format, "daemon", "plaxond did not answer within 15s");
    }
  }
  std::string extra;
  if (args.lines) extra = fmt::format("\"lines\":{}", *args.lines);
  const auto result = ask_app(t, "read", args.session, "", "", extra, cli_timeout_secs());
  if (!not_running(result)) co_return finish_reply(result, t, extra);
  // Reading changes nothing, so the screen is asked for by the name as
  // given right behind the lookup; the answer counts only when it is the
  // session the lookup finds.
  auto finding = find_on_daemon(t, args.session, std::nullopt, observe_attach(args.session));
  auto session = co_await std::move(finding);
  if (!session) co_return 1;
  auto reading = read_tab_screen(*session, t.json(), args.lines, t.scheme);
  co_return co_await std::move(reading);
}

asio::awaitable<Exit> tab_close(const TabContext& t, const CloseArgs& args) {
  bool failed = false;
  for (const auto& arg : args.sessions) {
    // An argument may hold several ids, so a quoted "a b" closes two tabs.
    for (const auto& word : split_words(arg)) {
      const auto result = ask_app(t, "close", word, "", "", "", cli_timeout_secs());
      if (!not_running(result)) {
        // A failure is only noted and the loop goes on, so one bad name does not keep the others
        // open. The status is 1 if any of them failed.
        if (print_app_reply(result, t.format, "") != AppOutcome::done) failed = true;
        continue;
      }
      // Looks each word up afresh, as the close before it may have changed the list.
      auto finding = find_on_daemon(t, word);
      auto session = co_await std::move(finding);
      if (!session) {
        failed = true;
        continue;
      }
      auto closing = close_found(*session, t.json());
      if (auto st = co_await std::move(closing); !st) {
        print_json_error(t.format, "daemon", st.error().to_string());
        failed = true;
      }
    }
  }
  co_return failed ? 1 : 0;
}

// One run function per tab record: run_tab visits the record, so the
// compiler asks for one for each.
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const ListArgs& v) { return tab_list(t, v); }
// tab_watch and tab_spawn are plain functions, so they run to their end inside this coroutine; the
// watch holds the thread for as long as the stream lasts.
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const WatchArgs& v) { co_return tab_watch(t, v); }
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const SpawnArgs& v) { co_return tab_spawn(t, v); }
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const RunArgs& v) { return tab_run(t, v); }

asio::awaitable<Exit> run_tab_verb(const TabContext& t, const CreateArgs& v) {
  auto creating = create_session_reply(v);
  co_return finish_daemon_result(t.format, co_await std::move(creating));
}

asio::awaitable<Exit> run_tab_verb(const TabContext& t, const AttachArgs& v) {
  auto attaching = attach_session(v, t.scheme);
  auto st = co_await std::move(attaching);
  // Reported as text whatever t.format says.
  if (!st) co_return fail_with_json("text", "daemon", st.error().to_string());
  co_return 0;
}

asio::awaitable<Exit> run_tab_verb(const TabContext& t, const SendArgs& v) { return tab_send(t, v); }
// tab_send keeps its reference across suspensions, so the record has to bind as a SendArgs itself;
// a converted temporary would be gone before the coroutine ran.
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const AnswerArgs& v) { return tab_send(t, v); }
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const ReadArgs& v) { return tab_read(t, v); }
asio::awaitable<Exit> run_tab_verb(const TabContext& t, const CloseArgs& v) { return tab_close(t, v); }

asio::awaitable<Exit> run_tab_verb(const TabContext& t, const FocusArgs& v) {
  // A NotRunning result is printed like any other reply, since focus has nothing to fall back on.
  const auto result = ask_app(t, "focus", v.session, "", "", "", cli_timeout_secs());
  co_return finish_reply(result, t, "");
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const auto begin = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // False only after trailing blanks, so " a  b " gives "a" and "b", and a blank text gives no
    // words.
    if (at > begin) words.emplace_back(text.substr(begin, at - begin));
  }
  return words;
}

asio::awaitable<Exit> run_tab(const Context& context, const TabArgs& args) {
  // A bare `plaxon tab` acts as a list without options.
  const TabVerb verb = args.verb.value_or(TabVerb{ListArgs{}});
  // Each sub-verb is one request after another: worker threads would only
  // cost their start and the hand-overs between them.
  run_on_one_thread();
  TabContext t{context.channel.channel.app_bundle_id, context.channel.channel.client_name, "text"};
  // Which branch applies is settled at compile time for each record type: output.json first, then
  // json, and a record with neither prints text.
  auto json_of = [](const auto& v) -> bool {
    if constexpr (requires { v.output.json; })
      return v.output.json;
    else if constexpr (requires { v.json; })
      return v.json;
    else
      return false;
  };
  t.format = std::visit(json_of, verb) ? "json" : "text";
  // `verb` and `t` must stay in this frame until the await ends, because the awaitable refers to
  // both.
  auto running = std::visit([&](const auto& v) { return run_tab_verb(t, v); }, verb);
  co_return co_await std::move(running);
}

}  // namespace plaxon::client
