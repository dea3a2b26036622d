#include "async/task_end.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "base/shortage.hpp"

namespace plaxon::async {

void log_dropped(std::string_view what, const std::exception_ptr& error) {
  std::optional<std::string> text;
  try {
    text = shortage_text(error);
  } catch (const std::bad_alloc&) {}
  constexpr std::string_view head = "plaxond: ";
  constexpr std::string_view middle = " was dropped: ";
  constexpr std::string_view tail = "; serving on\n";
  const std::string_view words = text ? std::string_view(*text) : std::string_view("out of memory");
  struct iovec parts[5] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(what.data()), what.size()},
                           {const_cast<char*>(middle.data()), middle.size()},
                           {const_cast<char*>(words.data()), words.size()},
                           {const_cast<char*>(tail.data()), tail.size()}};
  [[maybe_unused]] const ssize_t ignored = ::writev(STDERR_FILENO, parts, 5);
}

void LogShortage::operator()(const std::exception_ptr& error) const {
  if (is_shortage(error)) log_dropped(what, error);
}

}  // namespace plaxon::async
