#include "daemon/wait_task.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

bool awaited(const std::vector<std::string>& until, std::string_view word) {
  return std::find(until.begin(), until.end(), word) != until.end();
}

Control result(const std::string& session, std::string status, bool timed_out,
               std::optional<std::int32_t> exit_status, std::optional<std::uint64_t> seq) {
  ctl::WaitResult reply;
  reply.session = session;
  reply.status = std::move(status);
  reply.timed_out = timed_out;
  reply.exit_status = exit_status;
  reply.re = seq;
  return Control(std::move(reply));
}

}  // namespace

asio::awaitable<void> wait_for_status(std::string target, std::vector<std::string> until,
                                      std::uint64_t timeout_ms, std::optional<std::uint64_t> seq,
                                      OutboundSender queue, DaemonContext daemon) {
  auto executor = co_await asio::this_coro::executor;
  auto events = daemon.services.events->subscribe(executor);
  auto handle = co_await daemon.services.registry->resolve(target);
  if (!handle) {
    queue.send(protocol::make_error_reply(seq, ErrorCode::no_such_session,
                                          fmt::format("no such session: {}", target), false));
    co_return;
  }
  const bool exit_awaited = awaited(until, "exited");
  auto info = co_await session::request_session_info(*handle);
  if (!info) {
    if (exit_awaited)
      queue.send(result(handle->id, "exited", false, std::nullopt, seq));
    else
      queue.send(protocol::make_error_reply(seq, ErrorCode::already_exited,
                                            "session already exited", false));
    co_return;
  }
  if (awaited(until, info->status)) {
    queue.send(result(handle->id, info->status, false, std::nullopt, seq));
    co_return;
  }

  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // Limits past a century mean no deadline (the sum would overflow).
  constexpr std::uint64_t kNoDeadlineMs = 100ull * 365 * 24 * 3600 * 1000;
  const bool has_deadline = timeout_ms < kNoDeadlineMs;
  const auto deadline =
      has_deadline ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
  asio::steady_timer timer(executor);
  for (;;) {
    auto item = events.try_receive();
    if (!item) {
      if (has_deadline && Clock::now() >= deadline) {
        auto now = co_await session::request_session_info(*handle);
        if (now)
          queue.send(result(handle->id, now->status, true, std::nullopt, seq));
        else
          queue.send(result(handle->id, "exited", !exit_awaited, std::nullopt, seq));
        co_return;
      }
      if (has_deadline) {
        timer.expires_at(deadline);
        auto race = events.receive() || timer.async_wait(asio::use_awaitable);
        auto raced = co_await std::move(race);
        if (raced.index() == 1) continue;
        item = std::move(std::get<0>(raced));
      } else {
        auto next = events.receive();
        item = co_await std::move(next);
      }
    }
    if (std::holds_alternative<async::Closed>(*item)) {
      queue.send(protocol::make_error_reply(seq, ErrorCode::internal, "event stream closed", true));
      co_return;
    }
    auto* event = std::get_if<protocol::Event>(&*item);
    if (!event) continue;
    if (auto* status = event->get_if<protocol::event::Status>();
        status && status->session == handle->id && awaited(until, status->status)) {
      queue.send(result(handle->id, status->status, false, std::nullopt, seq));
      co_return;
    }
    if (auto* exited = event->get_if<protocol::event::SessionExited>();
        exited && exited->session == handle->id && exit_awaited) {
      queue.send(result(handle->id, "exited", false, exited->status, seq));
      co_return;
    }
  }
}

}  // namespace plaxon::daemon
