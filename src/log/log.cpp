// The log sink (see log.hpp).
#include "log/log.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fd_io.hpp"

namespace plaxon::log {
namespace {

std::mutex sink_mutex;
Sink custom_sink;

}  // namespace

void write(std::string_view text) {
  std::lock_guard lock(sink_mutex);
  if (custom_sink) {
    custom_sink(text);
    return;
  }
  (void)write_all(STDERR_FILENO, text);
}

void line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write(text);
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  return std::exchange(custom_sink, std::move(sink));
}

}  // namespace plaxon::log
