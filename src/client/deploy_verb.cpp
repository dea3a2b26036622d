// `server deploy`: where the loop runs, the check of a --bin pair, and the
// printed report.
#include <fmt/core.h>

#include "client/deploy_loop.hpp"
#include "client/reporting.hpp"
#include "client/version_text.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

// A --bin daemon must come with the client of the same build beside it.
Status check_pair(const std::filesystem::path& bin) {
  const auto client = bin.parent_path() / "plaxon";
  // With the error code passed in, a path that cannot be examined reads as no regular file, so it
  // ends in the refusal below and not in an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(client, ec))
    return fail(
        "no plaxon client lies beside {}; build both programs (cmake --build <dir> --target plaxond plaxon) "
        "and pass the daemon from that build",
        bin.string());
  const auto daemon_version = binary_version(bin);
  const auto client_version = binary_version(client);
  // Builds are told apart only when both programs gave a version text; if either gave none, the
  // pair passes.
  if (daemon_version.text && client_version.text && *daemon_version.text != *client_version.text)
    return fail("the plaxon beside {} is another build ({} where the daemon is {}); rebuild so the pair matches",
                bin.string(), *client_version.text, *daemon_version.text);
  return {};
}

}  // namespace

asio::awaitable<Exit> run_server_deploy(const std::optional<std::string>& host, const ServerDeploy& args) {
  if (!host && (args.bin || args.target))
    co_return Exit(fail("--bin and --target choose what to send to another machine; add --host <HOST>"));
  // The pair is checked before deploy_daemon is called, so a mismatch ends the command with its
  // own error and no report.
  if (host && args.bin)
    if (auto paired = check_pair(*args.bin); !paired) co_return exit_of(std::move(paired));

  const DeployTarget target{host};
  const std::string desired(kProductVersion);
  DeployOptions options{args.force, args.stage_only, args.handoff_only, args.bin, args.target};
  auto result = co_await deploy_daemon(target, desired, std::move(options));
  // A failed deploy becomes a report too, so --json and the text form print for failures as well
  // and deploy_exit_status picks the status from one type.
  const DeployReport report = result ? std::move(*result) : report_from_error(target.label(), desired, result.error());
  fmt::print("{}", args.json ? deploy_report_json(report) : deploy_report_text(report));
  co_return deploy_exit_status(report);
}

}  // namespace plaxon::client
