// Shared pieces of plaxon-tailnet: its log, the status line record and its
// de-duplicating writer, and the serve and forwarding entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "node.hpp"

namespace plaxon::tailnet_helper {

/// One line on standard error, "plaxon-tailnet: " first.
void log_text(const std::string& text);
template <class... Args>
void log_line(fmt::format_string<Args...> format, Args&&... args) {
  log_text(fmt::format(format, std::forward<Args>(args)...));
}
/// A string in double quotes with special characters escaped.
std::string quoted(std::string_view text);
/// Logs the message and ends the process with status 1 (exit_now).
[[noreturn]] void fatal(const std::string& message);
/// Flushes standard output and error and ends the process with `code`,
/// running no exit-time destructors: a node call given up on (within) may
/// still run on its thread and use the statics they would destroy.
[[noreturn]] void exit_now(int code);

/// The result of the node call `call`, or "context deadline exceeded" once
/// `limit` has passed. A call that overruns goes on on a thread of its own;
/// the node it uses lives until the process ends, which it does through
/// exit_now.
template <class Call>
auto within(std::chrono::milliseconds limit, Call call) -> decltype(call()) {
  using R = decltype(call());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::thread([promise, call = std::move(call)]() mutable { promise->set_value(call()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return R(fail("context deadline exceeded"));
  return future.get();
}

/// One status line; keys and omission rules as the daemon reads them.
struct StatusLine {
  std::string state;
  std::string auth_url;
  std::string dns_name;
  std::vector<std::string> ips;
  bool https = false;
  std::string owner;
  bool tagged = false;
  std::string tailnet;
  std::string message;
};

/// Writes status lines on standard output; an identical line in a row is
/// written once. Thread-safe.
class Reporter {
 public:
  void report(const StatusLine& line);

 private:
  std::mutex mutex_;
  std::string last_;
};

struct ServeOptions {
  std::string dir;
  std::string hostname;
  std::string forward;
  std::optional<std::string> auth_key;
};

/// The `serve` command after option handling; returns the exit status.
int serve(const ServeOptions& options, Reporter& reporter);

/// Accepts on `listener` until the stop, admitting and forwarding each
/// connection on a thread of its own. Runs on a thread of its own.
void start_accept_loop(std::shared_ptr<Listener> listener, Node& node, const std::string& forward, StopContext& stop);

}  // namespace plaxon::tailnet_helper
