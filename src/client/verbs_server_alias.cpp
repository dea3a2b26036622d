// The hidden `server` verbs that repeat `tab` verbs on this machine's daemon
// (list, create, attach, kill, send), and `server watch`, which prints the
// batches of a file-system resource subscription.
#include <algorithm>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "client/answer_limit.hpp"
#include "client/attach.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/reporting.hpp"
#include "client/server_watch.hpp"
#include "client/session_verbs.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "protocol/control_words.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

// The hello granting resource subscriptions, the subscription and its
// answer: the connection, once subscribed.
asio::awaitable<Result<DaemonStream>> open_watch(const ServerWatch& args) {
  using R = Result<DaemonStream>;
  auto stream = co_await connect_or_start_daemon();
  if (!stream) co_return R(std::unexpected(std::move(stream.error())));
  ctl::Hello hello;
  // Lowest and highest version are both 1, so the daemon has just that one to accept.
  hello.proto = 1;
  hello.min_proto = 1;
  hello.caps = {"events", "resources"};
  hello.client = std::string(kCliClientName);
  if (auto st = co_await protocol::write_control_frame(*stream, hello); !st)
    co_return R(std::unexpected(std::move(st.error())));
  auto answer = co_await protocol::read_frame(*stream);
  // Null for a failed read, a closed connection or a frame of another kind, so the lookups below
  // need no checks of their own.
  const protocol::Control* control = answer && *answer ? (*answer)->get<protocol::Control>() : nullptr;
  // Tested before the capability check, so a version mismatch is reported with the versions the
  // host does support.
  if (const auto* err = control ? control->get_if<ctl::HelloErr>() : nullptr)
    co_return R(fail("protocol negotiation failed ({}); host supports [{}]",
                     upper_camel(protocol::error_code_word(err->code)), fmt::join(err->supported, ", ")));
  const auto* ok = control ? control->get_if<ctl::HelloOk>() : nullptr;
  // An accepted hello is not enough: the daemon must also have granted "resources". The null test
  // comes first and guards the access to caps.
  if (!ok || std::find(ok->caps.begin(), ok->caps.end(), "resources") == ok->caps.end())
    co_return R(fail("this host does not support resource subscriptions"));

  ctl::SubscribeResource request;
  request.resource = args.root;
  request.since = args.since;
  request.seq = 1;
  if (auto st = co_await protocol::write_control_frame(*stream, request); !st)
    co_return R(std::unexpected(std::move(st.error())));
  // Batches may arrive ahead of the answer. They are printed here, in order, because a frame that
  // has been read would otherwise be lost to watch_resource.
  for (;;) {
    auto frame = co_await protocol::read_frame(*stream);
    // The watch's end, as when it ends later.
    if (!frame || !*frame) co_return std::move(*stream);
    if (const auto* reply = (*frame)->get<protocol::Control>()) {
      if (const auto* error = reply->get_if<ctl::Error>()) co_return R(fail("{}", error->message));
      if (const auto* sub = reply->get_if<ctl::Subscribed>()) {
        // The answer is consumed in this loop, so its lines must be printed before the stream is
        // handed over.
        fmt::print(stdout, "{}", subscribed_lines(*sub));
        std::fflush(stdout);
        co_return std::move(*stream);
      }
    } else if (const auto* event = (*frame)->get<protocol::Event>()) {
      if (const auto* changed = event->get_if<protocol::event::FsChanged>())
        fmt::print(stdout, "{}\n", fs_changed_line(*changed));
      std::fflush(stdout);
    }
  }
}

// Once subscribed, the batches come as the tree changes: no limit.
asio::awaitable<Status> watch_resource(const ServerWatch& args) {
  // The time limit covers connecting, the hello and the subscription together, not each step by
  // itself.
  auto subscribing = answered_in_time(open_watch(args));
  auto stream = co_await std::move(subscribing);
  if (!stream) co_return Status(std::unexpected(std::move(stream.error())));
  for (;;) {
    auto frame = co_await protocol::read_frame(*stream);
    // A closed connection and a read error both end the watch as success; once subscribed, only an
    // error sent by the daemon makes the command fail.
    if (!frame || !*frame) co_return Status();
    if (const auto* reply = (*frame)->get<protocol::Control>()) {
      if (const auto* error = reply->get_if<ctl::Error>()) co_return Status(fail("{}", error->message));
      // Further subscription answers are printed the same way as the first one, which open_watch
      // already handled.
      if (const auto* sub = reply->get_if<ctl::Subscribed>()) fmt::print(stdout, "{}", subscribed_lines(*sub));
    } else if (const auto* event = (*frame)->get<protocol::Event>()) {
      if (const auto* changed = event->get_if<protocol::event::FsChanged>())
        fmt::print(stdout, "{}\n", fs_changed_line(*changed));
    }
    // Flushed after each frame, so a reader on a pipe sees a batch when it happens and not when
    // the buffer fills.
    std::fflush(stdout);
  }
}

}  // namespace

// Every line here carries its own newline, because the text has one or two lines; callers print it
// as it is. fs_changed_line returns a single line without one, and its callers add it.
std::string subscribed_lines(const ctl::Subscribed& reply) {
  std::string out = fmt::format("subscribed {} seq={} gap={}\n", shown_text(reply.resource), reply.seq, reply.gap);
  if (reply.gap) out += "  (no usable baseline — a real client scans here)\n";
  return out;
}

std::string fs_changed_line(const protocol::event::FsChanged& changed) {
  // A full rescan names no directories, since the whole tree has to be read again whatever paths
  // the event holds.
  if (changed.full_rescan) return fmt::format("seq={} FULL RESCAN (git_meta={})", changed.seq, changed.git_meta);
  std::string dirs;
  for (const auto& path : changed.paths) dirs += (dirs.empty() ? "" : ", ") + shown_text(path);
  // Paths a and b give "dirs=a, b"; an event without paths gives "dirs=-", so the field is never
  // blank.
  return fmt::format("seq={} git_meta={} dirs={}", changed.seq, changed.git_meta, dirs.empty() ? "-" : dirs);
}

// One run function per alias record; the dispatcher's run_server_verb
// overloads call them.
asio::awaitable<Exit> run_session_alias(const Context& context, const ServerList& v) {
  // The coroutine is started before it is awaited as an argument, a pattern shared by these
  // aliases; v and context are references and must outlive the run.
  auto listing = list_sessions_output(v.json, false, context.channel.channel.client_name);
  co_return finish_daemon_result(v.json ? "json" : "text", co_await std::move(listing));
}

// The context goes unnamed because creating a session uses nothing but the verb's own arguments.
asio::awaitable<Exit> run_session_alias(const Context&, const CreateArgs& v) {
  auto creating = create_session_reply(v);
  co_return finish_daemon_result(v.json ? "json" : "text", co_await std::move(creating));
}

asio::awaitable<Exit> run_session_alias(const Context& context, const AttachArgs& v) {
  auto attaching = attach_session(v, context.channel.channel.client_name);
  auto st = co_await std::move(attaching);
  // Success prints nothing more, as the attached session was the output. Failures are always in
  // text form, since no JSON choice is read from these arguments.
  if (!st) co_return fail_with_json("text", "daemon", st.error().to_string());
  co_return 0;
}

asio::awaitable<Exit> run_session_alias(const Context& context, const ServerKill& v) {
  // Closes the target on behalf of this client name, with the output format following the verb's
  // json flag like the other aliases.
  auto closing = close_session(v.target, v.json, context.channel.channel.client_name);
  co_return finish_daemon_result(v.json ? "json" : "text", co_await std::move(closing));
}

asio::awaitable<Exit> run_session_alias(const Context& context, const ServerSend& v) {
  // The words are joined into one text before sending. The option is negative and the parameter
  // positive, hence the negation: without the flag, Enter is asked for.
  auto sending = send_text(v.target, join_words(v.text), !v.no_enter, v.json, context.channel.channel.client_name);
  co_return finish_daemon_result(v.json ? "json" : "text", co_await std::move(sending));
}

// A watch that ends with its connection gives a success status here, and an error from the daemon
// gives a failing one.
asio::awaitable<Exit> run_server_watch(const ServerWatch& v) { co_return exit_of(co_await watch_resource(v)); }

}  // namespace plaxon::client
