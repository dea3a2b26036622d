// `agent report`, run by agent hooks: tells the daemon the status of the
// agent in this tab and never fails; and `skill show`.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/skill_text/skill_texts.hpp"
#include "client/app_fields.hpp"
#include "client/hello.hpp"
#include "client/reporting.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "client/within.hpp"
#include "json/value.hpp"
#include "protocol/frame_io.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
namespace {

std::optional<json::Value> read_payload() {
  // On a terminal there is no payload to come, and reading would wait for someone to type.
  if (::isatty(0)) return std::nullopt;
  const std::string text = read_standard_input();
  auto value = json::parse(text);
  // Input that is not JSON is treated like no input: the report still goes out, without the fields
  // taken from it.
  if (!value) return std::nullopt;
  return std::move(*value);
}

ctl::SetStatus status_request(const ReportArgs& args, std::string id) {
  ctl::SetStatus request;
  request.id = std::move(id);
  request.status = std::string(word_of(args.state));
  request.seq = 1;
  std::optional<json::Value> payload;
  // Standard input can be read only once, so it is parsed up front and shared by the fields below.
  // It is left untouched when no option needs it.
  if (args.transcript || args.conversation_from || args.tool_from || args.prompt_title_from) payload = read_payload();
  // Looks up a payload field by the name an option gave; without a payload or without that option
  // the request field stays empty.
  auto member = [&](const std::optional<std::string>& name) -> std::optional<std::string> {
    if (!payload || !name) return std::nullopt;
    return json_str_field(*payload, *name);
  };
  if (args.transcript) request.transcript_path = member(std::string("transcript_path"));
  // A conversation given directly wins over one named in the payload.
  request.conversation_id = args.conversation ? args.conversation : member(args.conversation_from);
  request.tool = member(args.tool_from);
  request.prompt_title = member(args.prompt_title_from);
  return request;
}

// The daemon is never started for a report: a hook runs inside a tab, so
// one is running, and a hook must not hang, so the exchange has a limit.
asio::awaitable<bool> send_status(ctl::SetStatus request) {
  auto path = daemon_socket_path();
  if (!path) co_return false;
  auto stream = co_await connect_socket(*path);
  if (!stream) co_return false;
  std::vector<std::string> caps{"events"};
  auto greeting = hello_exchange(*stream, std::move(caps));
  if (!(co_await std::move(greeting))) co_return false;
  const protocol::Control message = std::move(request);
  if (!(co_await protocol::write_control_frame(*stream, message))) co_return false;
  // Waits for one frame back, so the connection is not dropped before the daemon has answered.
  // What the frame says is not looked at, only whether reading it worked.
  auto answer = protocol::read_frame(*stream);
  co_return static_cast<bool>(co_await std::move(answer));
}

}  // namespace

int run_agent_report(const ReportArgs& args) {
  const char* id = std::getenv("PLAXOND_SESSION_ID");
  // Without a session id the command runs outside a plaxond tab, so there is nothing to report;
  // the reply below is printed all the same.
  if (id && *id) {
    asio::io_context io;
    auto request = status_request(args, id);
    auto reporting = send_status(std::move(request));
    auto limited = within(std::chrono::seconds(5), std::move(reporting));
    // The result is dropped on purpose: a failed or timed-out report must not fail the hook.
    // io.run() returns once the coroutine has finished.
    asio::co_spawn(io, std::move(limited), asio::detached);
    io.run();
  }
  // The doubled braces are fmt's escape; the output is {}, an empty JSON object.
  if (args.reply) fmt::print(stdout, "{{}}");
  return 0;
}

int run_skill_show(const SkillShow& args) {
  const auto text = args.this_mac ? agent::mac_skill_text() : agent::device_skill_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace plaxon::client
