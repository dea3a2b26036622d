/*
 * Turns the outcome of a deploy into what the user and calling scripts see. A report carries one
 * of five states in a variant, and the JSON form, the text form and the exit status are each
 * derived from that state alone, without shared data between them. An error that ended the deploy
 * early is first converted into such a report, so failures go through the same output path as
 * successes. Both printers visit the variant with one lambda per state, so a newly added state has
 * to be handled in each of them.
 */
#include "client/deploy_report.hpp"

#include <fmt/core.h>

#include "client/ssh.hpp"
#include "json/writer.hpp"

namespace plaxon::client {
namespace {

// Merges several lambdas into one callable whose overloads std::visit picks from by the type of
// the active alternative. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The words are looked up by variant index, so their order must match the order of alternatives in
// DeployState. Reordering one without the other would mislabel states in the JSON.
const char* state_word(const DeployState& state) {
  static constexpr const char* kWords[] = {"current", "staged", "unhealthy", "unreachable", "failed"};
  return kWords[state.index()];
}

// The line break is part of the result, so callers can append it unconditionally: without a client
// message nothing is added, not even an empty line.
std::string client_line(const std::optional<std::string>& client) { return client ? "\n" + *client : std::string(); }

}  // namespace

DeployReport report_from_error(std::string node, std::string desired, const Error& error) {
  // Starts out as failed with the full error text; the branch below replaces the state only for an
  // unreachable target.
  DeployReport report{std::move(node), std::move(desired), DeployFailed{error.to_string()}};
  if (is_unreachable(error)) {
    // The chain's root is the marker; the ssh line is the context right above it.
    const auto& chain = error.chain();
    // A chain with a single entry has no context above its root, so the error's own message is
    // used instead.
    report.state = DeployUnreachable{chain.size() >= 2 ? chain[1] : error.message()};
  }
  return report;
}

std::string deploy_report_json(const DeployReport& report) {
  json::Writer w(true);
  w.begin_object();
  w.key("node");
  w.string(report.node);
  w.key("desired");
  w.string(report.desired);
  w.key("state");
  w.string(state_word(report.state));
  // Each lambda continues the object opened above, after the three fields common to every state,
  // so a lambda may add keys but must leave the object open for the end_object call that follows
  // the visit.
  std::visit(Overload{
                 [&](const DeployCurrent& s) {
                   w.key("version");
                   w.string(s.version);
                   w.key("host_id");
                   w.string(s.host_id);
                   // Optional fields are left out when they have no value, so a reader has to test
                   // for the key.
                   if (s.proto) {
                     w.key("proto");
                     w.unsigned_integer(*s.proto);
                   }
                   w.key("newer");
                   w.boolean(s.newer);
                   if (s.client) {
                     w.key("client");
                     w.string(*s.client);
                   }
                   // Written only when true; a missing key means the client did not fail.
                   if (s.client_failed) {
                     w.key("client_failed");
                     w.boolean(true);
                   }
                 },
                 [&](const DeployStaged& s) {
                   w.key("version");
                   w.string(s.version);
                   w.key("daemon");
                   // Unlike the optional client, this key is present in every staged report and is
                   // null when no running version is known.
                   if (s.daemon)
                     w.string(*s.daemon);
                   else
                     w.null();
                   w.key("busy");
                   w.begin_array();
                   for (const auto& session : s.busy) lifecycle::write_session_summary(w, session);
                   w.end_array();
                   if (s.client) {
                     w.key("client");
                     w.string(*s.client);
                   }
                 },
                 [&](const DeployUnhealthy& s) {
                   w.key("message");
                   w.string(s.message);
                   w.key("rolled_back");
                   w.boolean(s.rolled_back);
                 },
                 [&](const DeployUnreachable& s) {
                   w.key("message");
                   w.string(s.message);
                 },
                 [&](const DeployFailed& s) {
                   w.key("message");
                   w.string(s.message);
                 },
             },
             report.state);
  w.end_object();
  return w.take() + "\n";
}

std::string deploy_report_text(const DeployReport& report) {
  const std::string& node = report.node;
  return std::visit(
             Overload{
                 [&](const DeployCurrent& s) {
                   return fmt::format("{}: plaxond {} is running (host {}){}{}", node, s.version, s.host_id,
                                      s.newer ? " — newer than this build, left alone" : "", client_line(s.client));
                 },
                 [&](const DeployStaged& s) {
                   // An empty session list selects the wording for a daemon that merely has to
                   // stop; otherwise the sessions holding it up are listed, one per line.
                   if (s.busy.empty())
                     return fmt::format(
                         "{}: plaxond {} is staged; the running daemon ({}) takes over once it is "
                         "stopped{}",
                         node, s.version, s.daemon.value_or("no version"), client_line(s.client));
                   std::string text = fmt::format(
                       "{}: plaxond {} is staged, but the daemon still running there has work in progress:", node,
                       s.version);
                   // A session without a title is shown under its name.
                   for (const auto& session : s.busy)
                     text += fmt::format("\n  • {} — {} ({})", session.title.value_or(session.name), session.command,
                                         session.status);
                   return text + "\nRun this again once it finishes, or pass --force to stop it now." +
                          client_line(s.client);
                 },
                 [&](const DeployUnhealthy& s) {
                   return fmt::format("{}: the new plaxond did not come up — {}{}", node, s.message,
                                      s.rolled_back ? "\nThe previous binary is back in place." : "");
                 },
                 [&](const DeployUnreachable& s) { return fmt::format("{}: unreachable — {}", node, s.message); },
                 [&](const DeployFailed& s) { return fmt::format("{}: {}", node, s.message); },
             },
             report.state) +
         "\n";
}

int deploy_exit_status(const DeployReport& report) {
  // A current daemon alone is not enough for status 0: a failed client install turns it into 1.
  // Staged has its own status, 3, so scripts can tell a pending takeover from a failure.
  if (const auto* current = std::get_if<DeployCurrent>(&report.state)) return current->client_failed ? 1 : 0;
  if (std::holds_alternative<DeployStaged>(report.state)) return 3;
  return 1;
}

}  // namespace plaxon::client
