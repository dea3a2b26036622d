// How verbs report failures and end the process. Exit statuses: 0 success,
// 1 failure, 2 a command line the parser refused, 3 an app request made
// with a wait that came back timed out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::client {

/// Flushes standard output and error and ends the process at once, without
/// running destructors (other threads of the runtime may still be running).
[[noreturn]] void exit_process(int status);

/// The compact object {"error","message","ok":false,"schema_version":1}.
std::string json_error_object(std::string_view code, std::string_view message);

/// On standard output: the JSON error object when `format` is "json", else
/// "error: " and the message; each with a newline.
void print_json_error(std::string_view format, std::string_view code, std::string_view message);

/// print_json_error, then exit status 1.
[[noreturn]] void fail_with_json(std::string_view format, std::string_view code, std::string_view message);

/// Success ends with status 0; an error with fail_with_json, code "daemon"
/// and the error's whole chain as the message.
[[noreturn]] void finish_daemon_result(std::string_view format, const Status& result);

/// The message and a newline on standard error, then exit status 1.
[[noreturn]] void fail_with(std::string_view message);

/// What an app request came to.
enum class AppOutcome { done = 0, failed = 1, timed_out = 2 };
int exit_status_of(AppOutcome outcome);
/// Ends the process with 0, 1 or 3 for done, failed and timed out.
[[noreturn]] void exit_with_outcome(AppOutcome outcome);

/// Installs a SIGINT handler that ends the process at once with status 0.
void exit_on_interrupt();

/// The entry's report of an error: "Error: " and the message, then, when it
/// has causes, a blank line, "Caused by:" and one line per cause.
std::string render_entry_error(const Error& error);

}  // namespace plaxon::client
