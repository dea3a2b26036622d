// stdio, completion, the view listing and notify.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/fd_io.hpp"
#include "client/app_socket.hpp"
#include "client/cli/completion.hpp"
#include "client/cli/tree.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "json/codec.hpp"
#include "proc/fd.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

// Copies both ways until either direction ends or fails.
Status bridge(int in, int out, int sock) {
  // One buffer serves both directions, because each block is written out before the next read.
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {sock, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up or an error also has to reach read(), which
      // then reports the end or the failure. Ignored, it would make poll() return at once again
      // and again.
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Moves on to the other descriptor; the data is still waiting, so the next poll() reports
      // this one again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(Error::errno_error(errno).context(i == 0 ? "reading standard input" : "reading from plaxond"));
      if (n == 0) return {};
      if (auto st = write_all(i == 0 ? sock : out, buf, static_cast<std::size_t>(n)); !st)
        return fail(std::move(st.error()).context(i == 0 ? "writing to plaxond" : "writing standard output"));
    }
  }
}

}  // namespace

asio::awaitable<Status> run_stdio() {
  auto stream = co_await connect_or_start_daemon();
  if (!stream) co_return Status(std::unexpected(std::move(stream.error())));
  // The descriptor is taken away from the asio stream, so from here on UniqueFd closes it.
  proc::UniqueFd sock(stream->release());
  const int flags = fcntl(sock.get(), F_GETFL);
  // Asio may have left the socket non-blocking, and the flag stays with the descriptor after
  // release(). bridge uses plain blocking reads and writes, so it is cleared first.
  if (flags >= 0) fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  co_return bridge(STDIN_FILENO, STDOUT_FILENO, sock.get());
}

Status run_completion(const Context& context, const CompletionArgs& args) {
  const auto root = build_root_command(version_text(context.channel.channel));
  const auto script = completion_script(args.shell, root, context.program);
  std::fwrite(script.data(), 1, script.size(), stdout);
  std::fflush(stdout);
  return {};
}

asio::awaitable<Status> run_view_listing(const ViewArgs& args) {
  auto view = co_await get_view();
  if (!view) co_return Status(std::unexpected(std::move(view.error())));
  if (args.json) {
    json::Writer w(true);
    json::write(w, *view);
    fmt::print(stdout, "{}\n", w.text());
    std::fflush(stdout);
    co_return Status();
  }
  std::string out = fmt::format("revision {}\n", view->revision);
  // Labels and paths can hold any characters; shown_text keeps a newline or an escape sequence in
  // them from breaking up the listing.
  for (const auto& project : view->projects)
    out += fmt::format("{}  {}\n", shown_text(project.label), shown_text(project.path)) + group_lines(project.groups);
  if (!view->loose.empty()) out += "(no project)\n" + group_lines(view->loose);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  co_return Status();
}

int run_notify(const Context& context, const NotifyArgs& args) {
  const std::string message = join_words(args.words);
  // Also reached when words were given but all are empty, since join_words puts no space before
  // the first non-empty word.
  if (message.empty()) return fail_with("plaxon: notify needs a message (e.g. `plaxon notify \"tests passed\"`)");
  const auto& bundle = context.channel.channel.app_bundle_id;
  if (!require_app_socket(bundle)) return 1;
  AppRequest request;
  request.op = "notify";
  request.format = args.output.json ? "json" : "text";
  request.text = message;
  // `extra` takes a piece of raw JSON, so the title has to be quoted and escaped here, unlike
  // `text`, which is passed as it is.
  if (args.title) request.extra = "\"title\":" + app_json_string(*args.title);
  return exit_status_of(app_call(bundle, cli_timeout_secs(), std::move(request)));
}

}  // namespace plaxon::client
