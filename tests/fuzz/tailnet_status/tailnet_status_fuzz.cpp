// The tailnet helper's status lines as the daemon reads them: each line
// decodes, and a decoded status or configuration encodes to text that
// decodes to the same encoding. The whole input then goes through the
// daemon's report reader over a pipe, with its files in a private directory:
// the status file it leaves holds the last line that decoded before the
// first invalid UTF-8 line, completed with the pids and the configuration.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "base/utf8.hpp"
#include "tailnet/files.hpp"
#include "tailnet_supervisor/report_reader.hpp"

namespace {

using namespace plaxon;
using fuzz::check;
namespace fs = std::filesystem;

// The reader's files go below a directory of this process's own.
void private_files() {
  static const bool done = [] {
    char dir[] = "/tmp/plaxon-fuzz-tailnet-XXXXXX";
    check(::mkdtemp(dir) != nullptr, "mkdtemp");
    ::setenv("PLAXOND_SOCK", (std::string(dir) + "/plaxond.sock").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(tailnet::tailnet_status_path().parent_path(), ec);
    });
    return true;
  }();
  (void)done;
}

void line_round_trip(std::string_view line) {
  if (auto status = tailnet::deserialize_tailnet_status(line)) {
    const std::string once = tailnet::serialize_tailnet_status(*status);
    auto back = tailnet::deserialize_tailnet_status(once);
    check(back.has_value() && tailnet::serialize_tailnet_status(*back) == once, "status round trip");
  }
  if (auto config = tailnet::deserialize_tailnet_config(line)) {
    auto back = tailnet::deserialize_tailnet_config(tailnet::serialize_tailnet_config(*config));
    check(back.has_value() && *back == *config, "config round trip");
  }
}

// The status the reader should leave: the lines split as it splits them.
std::optional<tailnet::TailnetStatus> expected_status(std::string_view input, const tailnet::TailnetConfig& config,
                                                      pid_t helper) {
  std::optional<tailnet::TailnetStatus> last;
  for (auto end = input.find('\n'); end != std::string_view::npos; end = input.find('\n')) {
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::valid(line)) break;
    line_round_trip(line);
    if (auto status = tailnet::deserialize_tailnet_status(line)) {
      status->pid = static_cast<std::uint32_t>(::getpid());
      status->helper_pid = static_cast<std::uint32_t>(helper);
      status->applied = config;
      last = std::move(*status);
    }
  }
  return last;
}

void reader(std::string_view input) {
  private_files();
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  // One pipe buffer's worth; the reader runs after the write end is closed.
  input = input.substr(0, 60000);
  check(::write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()), "pipe write");
  ::close(fds[1]);

  std::error_code ec;
  fs::remove(tailnet::tailnet_status_path(), ec);
  const tailnet::TailnetConfig config{.enabled = true, .hostname = "fuzz", .auth_key_generation = 7};
  const pid_t helper = 4242;
  auto state = std::make_shared<tailnet_supervisor::ReaderState>();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, tailnet_supervisor::read_helper_reports(fds[0], config, helper, state),
                        boost::asio::detached);
  io.run();
  check(state->done, "the reader finished");

  const auto expected = expected_status(input, config, helper);
  const auto written = tailnet::load_tailnet_status();
  check(expected.has_value() == written.has_value(), "a status file exactly when a line decoded");
  if (expected)
    check(tailnet::serialize_tailnet_status(*written) == tailnet::serialize_tailnet_status(*expected),
          "the status file holds the last decoded line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  line_round_trip(input);
  reader(input);
  return 0;
}
