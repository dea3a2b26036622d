/*
 * Turns what a verb came to into text on a stream and an exit status. A Status either travels on
 * as an Exit, its error unprinted until the entry renders it, or is printed here and reduced to a
 * plain status, so an error is reported by one route or the other. The JSON routes write to
 * standard output, fail_with to standard error, and render_entry_error only builds its text.
 */
#include "client/reporting.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/core.h>

#include "json/writer.hpp"

namespace plaxon::client {
namespace {

// Ctrl-C ends a verb that waits in a blocking read (`tab watch`); only
// _exit is safe in a signal handler, and nothing is left to flush.
void on_interrupt(int) { _exit(0); }

// The causes below the outermost context, outermost first. Error exposes its
// outermost and innermost texts; what lies between is kept as one line.
std::vector<std::string> causes_of(const Error& error) {
  // Cut by length, taking two characters between texts: for "a: b: c: d" with outer "a" and root
  // "d", begin is 3 and len is 10 - 3 - 1 - 2 = 4, which gives "b: c".
  const std::string whole = error.to_string();
  const std::string& outer = error.message();
  const std::string& root = error.root();
  if (whole == outer) return {};
  std::vector<std::string> out;
  const std::size_t begin = outer.size() + 2;
  // With only two levels, as in "a: d", there is no middle: 4 is less than 3 + 1 + 2. The test
  // also keeps the unsigned subtraction below from wrapping.
  if (whole.size() >= begin + root.size() + 2) {
    const std::size_t len = whole.size() - begin - root.size() - 2;
    if (len > 0) out.push_back(whole.substr(begin, len));
  }
  out.push_back(root);
  return out;
}

}  // namespace

Exit exit_of(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return 0;
}

std::string json_error_object(std::string_view code, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(code);
  w.key("message");
  w.string(message);
  w.key("ok");
  w.boolean(false);
  w.key("schema_version");
  w.integer(1);
  w.end_object();
  return w.take();
}

void print_json_error(std::string_view format, std::string_view code, std::string_view message) {
  if (format == "json")
    fmt::print(stdout, "{}\n", json_error_object(code, message));
  else
    fmt::print(stdout, "error: {}\n", message);
  // _exit in the interrupt handler drops whatever stdio still buffers, so the line must leave now.
  std::fflush(stdout);
}

int fail_with_json(std::string_view format, std::string_view code, std::string_view message) {
  print_json_error(format, code, message);
  return 1;
}

int finish_daemon_result(std::string_view format, const Status& result) {
  if (result) return 0;
  return fail_with_json(format, "daemon", result.error().to_string());
}

int fail_with(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

int exit_status_of(AppOutcome outcome) {
  switch (outcome) {
    case AppOutcome::done:
      return 0;
    case AppOutcome::failed:
      return 1;
    case AppOutcome::timed_out:
      return 3;
  }
  // Reached only by a value outside the enumerators; it counts as a failure.
  return 1;
}

void exit_on_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

std::string render_entry_error(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto causes = causes_of(error);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  // A lone cause carries no number. Two are numbered from 0 in a field of five, as "    0: b: c"
  // and "    1: d".
  if (causes.size() == 1) return out + fmt::format("    {}\n", causes.front());
  for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  return out;
}

}  // namespace plaxon::client
