#include "daemon/main.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/channel.hpp"
#include "async/lanes.hpp"
#include "base/processors.hpp"
#include "base/thread_start.hpp"
#include "daemon/cli.hpp"
#include "daemon/give_back.hpp"
#include "daemon/handoff_in.hpp"
#include "daemon/handoff_out.hpp"
#include "daemon/memory_return.hpp"
#include "daemon/serve.hpp"
#include "daemon/serve_steps.hpp"
#include "daemon/signals.hpp"
#include "daemon/version.hpp"
#include "lifecycle/status_report.hpp"
#include "lifecycle/stdio_bridge.hpp"
#include "log/log.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;

namespace {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

int report_failure(const Error& error) {
  std::string text = fmt::format("Error: {}\n", error.message());
  // Causes, outermost first, after the message itself.
  const auto& chain = error.chain();
  std::vector<std::string> causes(chain.rbegin() + (chain.empty() ? 0 : 1), chain.rend());
  if (causes.size() == 1) text += fmt::format("\nCaused by:\n    {}\n", causes[0]);
  if (causes.size() > 1) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) text += fmt::format("    {}: {}\n", i, causes[i]);
  }
  std::fputs(text.c_str(), stderr);
  return 1;
}

// The descriptor of `--handoff FD` or `--handoff=FD`, read straight from
// the arguments: nothing is parsed yet.
std::optional<int> handoff_descriptor(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view number;
    if (arg == "--handoff" && i + 1 < argc)
      number = argv[i + 1];
    else if (arg.starts_with("--handoff="))
      number = arg.substr(std::string_view("--handoff=").size());
    else
      continue;
    int fd = -1;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (ec != std::errc() || end != number.data() + number.size() || fd < 0) return std::nullopt;
    return fd;
  }
  return std::nullopt;
}

// A start that failed: the sessions it was handed go back when it was
// handed any; otherwise, or when they cannot, the failure is reported and
// the process ends (threads may still run).
[[noreturn]] void failed_start(Error why) {
  if (holding_handed_sessions()) {
    (void)log::flush();
    Error lost = give_back_now(why);
    why = std::move(why).context(fmt::format("{}; the sessions it was handed are lost", lost.to_string()));
  }
  // Sessions handed to this process and not given back are held by nobody
  // once it ends.
  end_handed_programs();
  report_failure(why);
  std::fflush(nullptr);
  (void)log::flush();
  _exit(1);
}

// Serving ended: sessions and connections still running end with the
// process.
[[noreturn]] void end_serving(Status status) {
  std::fflush(nullptr);
  (void)log::flush();
  if (!status) failed_start(status.error());
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check the sanitizer build makes at exit.
  __lsan_do_leak_check();
#endif
  _exit(0);
}

// The serve loop and the rest: one thread per processor, 2 to 4.
unsigned pool_size() { return std::clamp(processors(), 2u, 4u); }

// Sessions and connections: one event loop per processor, 2 to 8.
unsigned lane_count() { return std::clamp(processors(), 2u, 8u); }

// Descriptors a lane may not take: the rest of the start (the socket, its
// lock, the state files, the watches) and then connections and sessions.
// Under a low open-file limit fewer lanes start and the pool does their
// work, so the daemon stays reachable.
constexpr std::size_t kDescriptorReserve = 24;

int run_serve(const ServeOptions& options) {
  const char* env_keep_awake = std::getenv("PLAXOND_KEEP_AWAKE");
  std::optional<std::string_view> keep_awake_value;
  if (env_keep_awake) keep_awake_value = env_keep_awake;

  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& e) {
    if (holding_handed_sessions()) failed_start(Error(e.what()).context("building the runtime"));
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  // Told once an image serves: from then on this thread takes the stops.
  std::promise<async::Sender<int>> serving;
  auto stops = serving.get_future();

  ServeInputs inputs;
  inputs.options = options;
  inputs.keep_awake = keep_awake(options, keep_awake_value);
  inputs.pool = io->get_executor();
  inputs.serving = [&serving](async::Sender<int> stops) { serving.set_value(std::move(stops)); };

  auto work = asio::make_work_guard(*io);
  asio::co_spawn(asio::make_strand(*io), daemon_serve(std::move(inputs)), [](std::exception_ptr error, Status status) {
    if (error) status = fail(Error(exception_text(error)).context("serve ended with an unexpected exception"));
    end_serving(std::move(status));
  });
  // The lanes run before the pool does: serve's first accept already picks
  // one, so no connection is left on the pool, where its terminal's key
  // reader (which skips the strand on a lane) would race its writer.
  std::vector<std::thread> threads;
  // Lanes it could not start leave their work to the pool. The limit is
  // raised first, so they are counted against the one it serves under.
  raise_fd_limit();
  if (auto lanes = async::start_lanes(lane_count(), kDescriptorReserve); !lanes)
    log::print("plaxond: serving with fewer lanes: {}\n", lanes.error().to_string());
  try {
    threads.reserve(pool_size());
  } catch (const std::bad_alloc&) {
    failed_start(Error("out of memory").context("starting the daemon's threads"));
  }
  for (unsigned i = 0; i < pool_size(); ++i) {
    auto thread = start_thread([&io] { async::run_serving(*io); });
    if (!thread) failed_start(std::move(thread.error()).context("starting the daemon's threads"));
    threads.push_back(std::move(*thread));
  }
  // A start that fails ends the process before this returns.
  auto sender = stops.get();
  Error lost = take_signals([&sender](int sig) { sender.send(sig); });
  report_failure(lost);
  std::fflush(nullptr);
  _exit(1);
}

// The subcommands other than serve.
int run_other(const Cli& cli) {
  release_signals();
  if (auto* handoff = std::get_if<HandoffCommand>(&cli)) {
    if (!handoff->probe) return report_failure(Error("handing off is `plaxon server handoff` now"));
    std::printf("plaxond-handoff %d\n", kHandoffContract);
    return 0;
  }
  if (std::holds_alternative<StdioCommand>(cli)) {
    auto bridged = lifecycle::run_stdio_bridge();
    return bridged ? 0 : report_failure(bridged.error());
  }
  lifecycle::StatusContext context;
  context.product_version = std::string(kProductVersion);
  auto reported = lifecycle::run_status(std::get<StatusCommand>(cli).json, context);
  return reported ? 0 : report_failure(reported.error());
}

}  // namespace

int daemon_main(int argc, char** argv) {
  // Before any thread exists, so that every thread keeps the taken signals
  // blocked.
  Status owned = own_signals();

  // A start that was handed sessions arms their way back before anything
  // else that can fail (after the allocator's own start, an exec that needs
  // the blob unread).
  const std::optional<int> handed = handoff_descriptor(argc, argv);
  if (handed) {
    restart_with_tuned_allocator(argv);
    begin_handoff_start(*handed);
  }
  try {
    if (!owned) {
      if (handed) failed_start(owned.error());
      return report_failure(owned.error());
    }
    if (Status fault = handed ? start_fault(StartPoint::armed) : Status(); !fault) failed_start(fault.error());
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parse_command_line(args);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      if (handed) failed_start(Error("the command line was refused"));
      return cli::print_parse_exit(*exit);
    }
    const Cli& cli = std::get<Cli>(parsed);
    if (auto* serve = std::get_if<ServeOptions>(&cli)) {
      if (!handed) restart_with_tuned_allocator(argv);
      return run_serve(*serve);
    }
    return run_other(cli);
  } catch (const std::exception& e) {
    failed_start(Error(e.what()));
  }
}

}  // namespace plaxon::daemon
