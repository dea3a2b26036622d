/*
 * Installs programs on a remote host in two phases: pick local files matching its target, then
 * copy them under staged names and swap them in with one remote command. choose_files tries its
 * sources from the most explicit to the most costly, ending in a cross-build. install_on_remote
 * records each finished copy in a StagedSet, from which the swap command and the returned flags
 * are both derived.
 */
#include "client/deploy_install.hpp"

#include <sys/utsname.h>

#include <cstdio>

#include <fmt/core.h>

#include "client/cross_build.hpp"
#include "client/deploy_stage.hpp"
#include "client/remote_words.hpp"
#include "client/self_path.hpp"
#include "client/ssh.hpp"
#include "client/text.hpp"

namespace plaxon::client {
namespace fs = std::filesystem;
namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// This machine's target, by the rule a host's uname is read with.
std::optional<std::string> local_target_triple() {
  utsname name{};
  if (::uname(&name) != 0) return std::nullopt;
  auto triple = target_triple_from_uname(fmt::format("{} {}", name.sysname, name.machine));
  if (!triple) return std::nullopt;
  return std::move(*triple);
}

// The programs of this build, for a host of this machine's target: the
// daemon this client starts, this client, and the tailnet helper beside it.
std::optional<FilesToSend> this_builds_files(const std::string& triple) {
  auto daemon = locate_daemon_binary();
  const auto self = executable_path();
  if (!daemon || !self || !regular_file(*daemon)) return std::nullopt;
  FilesToSend files{std::move(*daemon), *self, std::nullopt};
  if (const fs::path helper = self->parent_path() / "plaxon-tailnet"; regular_file(helper)) files.helper = helper;
  fmt::print(stderr, "[deploy] using this machine's binaries ({})\n", triple);
  std::fflush(stderr);
  return files;
}

// An explicit --bin wins without asking for a target; its client is taken to be "plaxon" in the
// same directory. Otherwise the triple comes from the request or the host, and bundled files, this
// build's own programs and a cross-build are tried in that order.
Result<FilesToSend> choose_files(const InstallRequest& request) {
  if (request.bin) return FilesToSend{*request.bin, request.bin->parent_path() / "plaxon", std::nullopt};
  std::string triple;
  if (request.target) {
    triple = *request.target;
  } else {
    PLAXON_TRY_ASSIGN(triple, remote_target_triple(request.host));
  }
  if (auto local = locate_daemon_binary()) {
    PLAXON_TRY_ASSIGN(auto bundled, bundled_files(*local, triple));
    if (bundled) return std::move(*bundled);
  }
  // When this machine's target is unknown the optional is empty and equals no triple, so this
  // build's files are not used on a guess.
  if (triple == local_target_triple())
    if (auto files = this_builds_files(triple)) return std::move(*files);
  // A client-only pass stops here with an error, which the deploy loop can note and retry later,
  // rather than start a build.
  if (request.client_only)
    return fail("no bundled {} client to repair {} with; a client-only pass does not build one", triple, request.host);
  PLAXON_TRY_ASSIGN(auto built, cross_build_programs(triple));
  return FilesToSend{std::move(built.daemon), std::move(built.client), std::nullopt};
}

}  // namespace

// An empty optional means nothing is bundled and the caller tries its next source; an error means
// the bundle is incomplete and ends the choice.
Result<std::optional<FilesToSend>> bundled_files(const fs::path& local_daemon, const std::string& triple) {
  FilesToSend files;
  const bool darwin = triple.find("apple-darwin") != std::string::npos;
  // For an Apple target the local daemon and this executable are sent themselves. Other targets
  // need suffixed files: "aarch64-unknown-linux-musl" looks for
  // "plaxond-aarch64-unknown-linux-musl" beside the local daemon.
  if (darwin) {
    if (utf8::lossy(local_daemon.string()) != local_daemon.string()) return std::optional<FilesToSend>();
    files.daemon = local_daemon;
  } else {
    if (!local_daemon.has_parent_path()) return std::optional<FilesToSend>();
    files.daemon = local_daemon.parent_path() / ("plaxond-" + triple);
    if (!regular_file(files.daemon)) return std::optional<FilesToSend>();
  }
  fmt::print(stderr, "[deploy] using the bundled {} binaries\n", triple);
  std::fflush(stderr);
  if (darwin) {
    const auto self = executable_path();
    if (!self) return fail("resolving this executable");
    files.client = *self;
    return std::optional<FilesToSend>(std::move(files));
  }
  if (!files.daemon.has_parent_path()) return fail("{} has no directory", files.daemon.string());
  const fs::path dir = files.daemon.parent_path();
  const fs::path client = dir / ("plaxon-" + triple);
  if (!regular_file(client))
    return fail("the bundled daemon has no plaxon client beside it ({}); the client deploys with the daemon",
                client.string());
  files.client = client;
  if (const fs::path helper = dir / ("plaxon-tailnet-" + triple); regular_file(helper)) files.helper = helper;
  return std::optional<FilesToSend>(std::move(files));
}

Result<InstallFlags> install_on_remote(const InstallRequest& request) {
  PLAXON_TRY_ASSIGN(const auto files, choose_files(request));
  const std::string daemon_path = remote_daemon_path();
  const auto client_path = remote_client_beside_daemon();

  // Copies go to staged names, so a failed copy returns before the swap command has run and the
  // installed programs stay as they were.
  StagedSet staged;
  if (!request.client_only) {
    PLAXON_TRY(copy_to_remote(request.host, files.daemon, staged_name(daemon_path)));
    staged.daemon = quote_remote_path(daemon_path);
  }
  if (files.client && client_path) {
    PLAXON_TRY(copy_to_remote(request.host, *files.client, staged_name(*client_path)));
    staged.client = quote_remote_path(*client_path);
  }
  // The helper's path is built from the client's, and it goes along when both daemon and client
  // were staged.
  if (!request.client_only && staged.client && files.helper) {
    const std::string helper_path = *client_path + "-tailnet";
    PLAXON_TRY(copy_to_remote(request.host, *files.helper, staged_name(helper_path)));
    staged.helper = quote_remote_path(helper_path);
  }

  const std::string line = install_line(staged);
  // Nothing staged, as in a client-only pass with no client path on the host, is a success with
  // all flags false.
  if (line.empty()) return InstallFlags{};
  PLAXON_TRY_ASSIGN(const auto answer, run_ssh(request.host, line));
  if (answer.code != 0) return fail("installing the binary on {}: {}", request.host, last_output_line(answer.err));
  const bool client = staged.client.has_value();
  // client_replaced tells a rollback whether an earlier client was kept to move back, or whether
  // the new one should just be removed.
  return InstallFlags{staged.daemon.has_value(), client, client && stage_marker_says_replaced(answer.out)};
}

}  // namespace plaxon::client
