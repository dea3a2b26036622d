// `plaxon open DIR` (also a bare path, or no verb at all): the directory
// becomes a project of this machine's daemon, and the project gets a live
// terminal unless one of its panes already shows one.
#include <fmt/core.h>

#include "client/answer_limit.hpp"
#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/reporting.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

// A connection that said hello asking for the view, the daemon started when needed.
asio::awaitable<Result<DaemonStream>> greet() {
  using R = Result<DaemonStream>;
  auto stream = co_await connect_or_start_daemon();
  if (!stream) co_return R(std::unexpected(std::move(stream.error())));
  // The view must be asked for in the hello, since open_directory later requests it on this same
  // connection.
  std::vector<std::string> caps{"view"};
  auto greeting = hello_exchange(*stream, std::move(caps));
  // Only the success of the hello matters here; its content is dropped and the connection itself
  // is handed back.
  if (auto hello = co_await std::move(greeting); !hello) co_return R(std::unexpected(std::move(hello.error())));
  co_return std::move(*stream);
}

// One request on a connection that said hello: the first control answer.
asio::awaitable<Result<protocol::Control>> unlimited_ask(DaemonStream& stream, protocol::Control request) {
  using R = Result<protocol::Control>;
  if (auto st = co_await protocol::write_control_frame(stream, request); !st)
    co_return R(std::unexpected(std::move(st.error())));
  // Frames that carry no control, such as events, are skipped until a control arrives. That
  // control is taken as the answer without comparing seq, so a connection may have only one
  // request outstanding at a time.
  for (;;) {
    auto frame = co_await protocol::read_frame(stream);
    if (!frame) co_return R(std::unexpected(std::move(frame.error())));
    // A frame read without error but empty means the daemon ended the stream, which is a failure
    // here because an answer was still due.
    if (!*frame) co_return R(fail("daemon closed the connection"));
    if (auto* control = (*frame)->get<protocol::Control>()) co_return R(std::move(*control));
  }
}

// Puts the time limit around the whole exchange, the write included. The stream is held by
// reference and must outlive the await.
asio::awaitable<Result<protocol::Control>> ask(DaemonStream& stream, protocol::Control request) {
  co_return co_await answered_in_time(unlimited_ask(stream, std::move(request)));
}

// Sorts an answer into the wanted type, the daemon's error or something unexpected. The wanted
// value is copied out, so it stays usable after the reply is gone.
template <class Answer>
Result<Answer> expect(Result<protocol::Control> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (const auto* answer = reply->get_if<Answer>()) return *answer;
  if (const auto* error = reply->get_if<ctl::Error>()) return fail("{}", error->message);
  return fail("unexpected reply: {}", render_control(*reply));
}

// A pane counts only if its session id is also in the daemon's list. A pane left with an unlisted
// id, or a project without groups, gives false, and a terminal is then created.
bool shows_live_session(const protocol::Project& project, const std::vector<protocol::SessionInfo>& sessions) {
  for (const auto& group : project.groups)
    for (const auto& id : pane_sessions(group.root))
      for (const auto& s : sessions)
        if (s.id == id) return true;
  return false;
}

// The project's registration and its terminal, once the directory is known
// to be one.
asio::awaitable<Status> open_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // The daemon is a separate process with its own working directory, so it needs an absolute path.
  // Resolving links also makes two spellings of one directory reach it as the same path. The
  // error_code form reports failure without throwing.
  const auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) co_return Status(fail(Error(ec.message()).context(fmt::format("resolving {}", dir.string()))));

  // Each answer (the hello's too) within the daemon's limit.
  auto greeting = answered_in_time(greet());
  auto stream = co_await std::move(greeting);
  if (!stream) co_return Status(std::unexpected(std::move(stream.error())));

  ctl::ProjectAdd add;
  add.path = canonical.string();
  // Requests on this connection are numbered in sending order, 1 to 4; the last is used only when
  // a terminal has to be created.
  add.seq = 1;
  auto adding = ask(*stream, std::move(add));
  auto added = expect<ctl::ProjectAdded>(co_await std::move(adding));
  if (!added) co_return Status(std::unexpected(std::move(added.error())));
  auto viewing = ask(*stream, ctl::View{2});
  auto view = expect<ctl::ViewState>(co_await std::move(viewing));
  if (!view) co_return Status(std::unexpected(std::move(view.error())));
  // Points into the view's own list, so view must stay alive and unchanged until the last use of
  // project, in the closing message.
  const protocol::Project* project = nullptr;
  for (const auto& p : view->view.projects)
    if (p.id == added->project) project = &p;
  if (!project) co_return Status(fail("{} was registered but is not in the view", canonical.string()));
  auto listing = ask(*stream, ctl::List{3});
  auto sessions = expect<ctl::Sessions>(co_await std::move(listing));
  if (!sessions) co_return Status(std::unexpected(std::move(sessions.error())));

  // Opening the same directory again therefore adds no second terminal while one of its panes
  // shows a listed session.
  if (!shows_live_session(*project, sessions->sessions)) {
    ctl::Create create;
    create.spec.cwd = canonical.string();
    // The usual 24 by 80 terminal size, as no real window is known at this point.
    create.spec.rows = 24;
    create.spec.cols = 80;
    // Ties the new session to the project just registered, by the id taken from the view.
    create.spec.place = protocol::Place{project->id, false};
    create.seq = 4;
    auto creating = ask(*stream, std::move(create));
    auto created = expect<ctl::Created>(co_await std::move(creating));
    if (!created) co_return Status(std::unexpected(std::move(created.error())));
  }
  fmt::print(stdout, "Opened {}. It shows in plaxon on every device connected to this machine.\n",
             shown_text(project->label));
  // Flushed explicitly because stdout is buffered when it goes to a pipe or a file.
  std::fflush(stdout);
  co_return Status();
}

}  // namespace

// The path is taken by value so it lives in this coroutine while open_directory holds a reference
// to it.
asio::awaitable<Exit> open_project(std::filesystem::path dir) {
  std::error_code ec;
  // With an error_code the check returns false instead of throwing, so a missing or unreadable
  // path gets the same message as a plain file.
  if (!std::filesystem::is_directory(dir, ec))
    co_return fail_with(fmt::format("plaxon: not a directory: {}", dir.string()));
  co_return exit_of(co_await open_directory(dir));
}

}  // namespace plaxon::client
