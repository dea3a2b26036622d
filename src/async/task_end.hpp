// The end of a task nobody waits on (co_spawn's completion).
#pragma once

#include <exception>
#include <string_view>

namespace plaxon::async {

/// Where the lines below go: standard error, written at once, until a
/// program's log sets its own writer (which must not wait on the log's
/// reader).
using LineWriter = void (*)(std::string_view line);
void set_line_writer(LineWriter writer);

/// Writes "plaxond: {what} was dropped: {shortage}; serving on"
/// without allocating when it can: there may be no memory for a log line.
void log_dropped(std::string_view what, const std::exception_ptr& error);
/// The same for a task that waits the shortage out (shortage_wait.hpp):
/// "plaxond: {what} waits for memory: {shortage}; trying again".
void log_waiting(std::string_view what, const std::exception_ptr& error);
/// The same for a task that ended what it served (a connection, an
/// attachment), telling its client: "plaxond: {what} ended: {shortage}".
void log_ended(std::string_view what, const std::exception_ptr& error);

/// A co_spawn completion for a task nobody waits on: a task that ended
/// for want of memory or a thread is logged with what it was; any other
/// exception is dropped, as asio::detached drops it.
struct LogShortage {
  std::string_view what;
  void operator()(const std::exception_ptr& error) const;
};

}  // namespace plaxon::async
