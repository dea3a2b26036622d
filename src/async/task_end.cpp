/*
 * Builds one-line reports about tasks hit by a shortage and hands each to a single sink. The three
 * log functions differ in the words they pass to log_shortage, which sends the line to the
 * function held in line_writer, or to standard error while that is null. LogShortage sits in front
 * of log_dropped and passes on just the errors that is_shortage accepts. The pointer is atomic, so
 * it can be set while other threads log.
 */
#include "async/task_end.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/shortage.hpp"

namespace plaxon::async {

namespace {

std::atomic<LineWriter> line_writer{nullptr};

// "plaxond: {what}{middle}{shortage}{tail}" in one piece, allocating only
// for the shortage's text (and not even that when there is no memory).
void log_shortage(std::string_view what, std::string_view middle, const std::exception_ptr& error,
                  std::string_view tail) {
  // Stays empty when building the text itself runs out of memory; fixed words then take its place.
  std::optional<std::string> text;
  try {
    text = shortage_text(error);
  } catch (const std::bad_alloc&) {}
  constexpr std::string_view head = "plaxond: ";
  const std::string_view words = text ? std::string_view(*text) : std::string_view("out of memory");
  if (const LineWriter writer = line_writer.load()) {
    // Cut to fit, the line feed kept.
    std::array<char, 1024> line;
    std::size_t used = 0;
    // The tail's own line feed is left off, so a tail must not be empty. One byte is held back to
    // put it on again: with 1000 bytes used, at most 1024 - 1 - 1000 = 23 more are copied.
    for (const std::string_view part : {head, what, middle, words, tail.substr(0, tail.size() - 1)}) {
      const std::size_t n = std::min(part.size(), line.size() - 1 - used);
      std::memcpy(line.data() + used, part.data(), n);
      used += n;
    }
    line[used++] = '\n';
    writer(std::string_view(line.data(), used));
    return;
  }
  // A single writev sends the pieces in one call without copying them together first. It only
  // reads them, so casting const away changes nothing.
  struct iovec parts[5] = {{const_cast<char*>(head.data()), head.size()},
                           {const_cast<char*>(what.data()), what.size()},
                           {const_cast<char*>(middle.data()), middle.size()},
                           {const_cast<char*>(words.data()), words.size()},
                           {const_cast<char*>(tail.data()), tail.size()}};
  [[maybe_unused]] const ssize_t ignored = ::writev(STDERR_FILENO, parts, 5);
}

}  // namespace

void set_line_writer(LineWriter writer) { line_writer.store(writer); }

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
