#include "async/task_end.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "base/shortage.hpp"

namespace plaxon::async {

namespace {

// "plaxond: {what}{middle}{shortage}{tail}" in one write, allocating only
// for the shortage's text (and not even that when there is no memory).
void log_shortage(std::string_view what, std::string_view middle, const std::exception_ptr& error,
                  std::string_view tail) {
  std::optional<std::string> text;
  try {
    text = shortage_text(error);
  } catch (const std::bad_alloc&) {}
  constexpr std::string_view head = "plaxond: ";
  const std::string_view words = text ? std::string_view(*text) : std::string_view("out of memory");
  struct iovec parts[5] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(what.data()), what.size()},
                           {const_cast<char*>(middle.data()), middle.size()},
                           {const_cast<char*>(words.data()), words.size()},
                           {const_cast<char*>(tail.data()), tail.size()}};
  [[maybe_unused]] const ssize_t ignored = ::writev(STDERR_FILENO, parts, 5);
}

}  // namespace

void log_dropped(std::string_view what, const std::exception_ptr& error) {
  log_shortage(what, " was dropped: ", error, "; serving on\n");
}

void log_ended(std::string_view what, const std::exception_ptr& error) { log_shortage(what, " ended: ", error, "\n"); }

void log_waiting(std::string_view what, const std::exception_ptr& error) {
  log_shortage(what, " waits for memory: ", error, "; trying again\n");
}

void LogShortage::operator()(const std::exception_ptr& error) const {
  if (is_shortage(error)) log_dropped(what, error);
}

}  // namespace plaxon::async
