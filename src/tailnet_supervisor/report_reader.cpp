/*
 * Splits the helper's output into lines and turns each readable one into the daemon's status file.
 * read_helper_reports() passes complete lines to handle_report_line(), which adds the daemon's own
 * fields and, for a "running" state, calls consume_auth_key() before writing.
 */
#include "tailnet_supervisor/report_reader.hpp"

#include <unistd.h>

#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "log/log.hpp"

namespace plaxon::tailnet_supervisor {
namespace asio = boost::asio;

void consume_auth_key(const tailnet::TailnetConfig& config) {
  // Does not wait, so a held lock cannot stall the reader. The key then stays, and a later
  // "running" line tries again.
  auto lock = tailnet::lock_tailnet_files(false);
  if (!lock || !*lock) return;
  auto current = tailnet::load_tailnet_config();
  // Another generation means the settings have moved on since this helper started, so the key file
  // may hold a newer key that it never used.
  if (!current || current->auth_key_generation != config.auth_key_generation) return;
  if (auto path = tailnet::auth_key_path()) ::unlink(path->c_str());
}

void handle_report_line(std::string_view line, const tailnet::TailnetConfig& config, std::optional<pid_t> helper_pid) {
  auto status = tailnet::deserialize_tailnet_status(line);
  if (!status) {
    log::print("plaxond: tailscale: unreadable report: {}\n", line);
    return;
  }
  status->pid = static_cast<std::uint32_t>(::getpid());
  if (helper_pid)
    status->helper_pid = static_cast<std::uint32_t>(*helper_pid);
  else
    status->helper_pid.reset();
  status->applied = config;
  if (status->state == "running") consume_auth_key(config);
  tailnet::write_tailnet_status(*status);
}

asio::awaitable<void> read_helper_reports(int fd, tailnet::TailnetConfig config, std::optional<pid_t> helper_pid,
                                          std::shared_ptr<ReaderState> state) {
  asio::posix::stream_descriptor output(co_await asio::this_coro::executor, fd);
  std::string pending;
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || state->abandoned) break;
    pending.append(buffer, n);
    bool stop = false;
    // One read can bring several lines or part of one: from "a\nb\nc" the first two are handled
    // and "c" waits for more input. An unfinished line at the end of the stream is dropped.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.ends_with('\r')) line.pop_back();
      if (!utf8::valid(line)) {
        stop = true;
        break;
      }
      // Checked again for each line, since the flag may be set while a batch is being worked
      // through.
      if (state->abandoned) break;
      handle_report_line(line, config, helper_pid);
    }
    if (stop) break;
  }
  // Set before the callback, because the loop it wakes looks at this flag.
  state->done = true;
  if (state->finished) state->finished();
}

}  // namespace plaxon::tailnet_supervisor
