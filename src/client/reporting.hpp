// How verbs report failures and the exit status they end with. Exit
// statuses: 0 success, 1 failure, 2 a command line the parser refused, 3 an
// app request made with a wait that came back timed out. A verb returns its
// status; only the entry (entry.cpp) ends the process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plaxon::client {

/// What a verb comes to: the exit status it chose, or an error that the
/// entry reports ("Error: ..." on standard error) with status 1.
using Exit = Result<int>;

/// Status 0 on success, else the error.
Exit exit_of(Status status);

/// The compact object {"error","message","ok":false,"schema_version":1}.
std::string json_error_object(std::string_view code, std::string_view message);

/// On standard output: the JSON error object when `format` is "json", else
/// "error: " and the message; each with a newline.
void print_json_error(std::string_view format, std::string_view code, std::string_view message);

/// print_json_error; returns exit status 1.
[[nodiscard]] int fail_with_json(std::string_view format, std::string_view code, std::string_view message);

/// Success is status 0; an error is fail_with_json, code "daemon" and the
/// error's whole chain as the message.
[[nodiscard]] int finish_daemon_result(std::string_view format, const Status& result);

/// The message and a newline on standard error; returns exit status 1.
[[nodiscard]] int fail_with(std::string_view message);

/// What an app request came to.
enum class AppOutcome { done = 0, failed = 1, timed_out = 2 };
/// 0, 1 or 3 for done, failed and timed out.
int exit_status_of(AppOutcome outcome);

/// Installs a SIGINT handler that ends the process at once with status 0
/// (from the handler itself: a blocked read in the verb cannot return).
void exit_on_interrupt();

/// The entry's report of an error: "Error: " and the message, then, when it
/// has causes, a blank line, "Caused by:" and one line per cause.
std::string render_entry_error(const Error& error);

}  // namespace plaxon::client
