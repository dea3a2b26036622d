// ssh and scp run through proc::run_capture with this process's
// environment; their exit code 255 is their own failure, never the remote
// command's to report.
#include "client/ssh.hpp"
#include "base/text.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include "client/capture.hpp"
#include "client/remote_words.hpp"
#include "client/rerun.hpp"
#include "client/text.hpp"
#include "paths/fsutil.hpp"

namespace plaxon::client {
namespace {

// Exists for its identity: an error is recognised by belonging to this category, so the message is
// the same for every code.
class UnreachableCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "plaxon.unreachable"; }
  std::string message(int) const override { return "unreachable"; }
};

// Error categories compare by address, so there must be exactly one instance; is_unreachable
// relies on it.
const std::error_category& unreachable_category() {
  static const UnreachableCategory category;
  return category;
}

constexpr int kSshFailure = 255;

// A run without an exit code gives 1, which keeps it apart from kSshFailure.
int exit_code(const Captured& run) { return run.status && run.status->code ? *run.status->code : 1; }

// The control directory, private to this user even when it already existed.
bool make_control_dir(const std::filesystem::path& dir) {
  if (!paths::make_dirs(dir, 0700)) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the directory's place is refused even when
  // it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mask also covers the setuid, setgid and sticky bits. A directory at 0755 is narrowed, one
  // at exactly 0700 is left alone.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Turns only a failed spawn and exit 255 into errors. Other non-zero codes come back in the
// output, so callers must check `code` themselves.
Result<SshOutput> finish(Result<Captured> run, std::string_view program) {
  if (!run) return fail(std::move(run.error()).context(fmt::format("spawning {}", program)));
  SshOutput output{utf8::lossy(run->out), utf8::lossy(run->err), exit_code(*run)};
  if (output.code == kSshFailure) return fail(unreachable_error(last_output_line(output.err)));
  return output;
}

}  // namespace

Error unreachable_error(std::string message) {
  // The code lies at the root and the message is laid over it as context, so callers can add more
  // context without losing the mark.
  return Error::io(std::error_code(kSshFailure, unreachable_category())).context(std::move(message));
}

bool is_unreachable(const Error& error) { return error.code().category() == unreachable_category(); }

std::vector<std::string> ssh_session_options(const paths::Environment& env) {
  std::vector<std::string> options{"-o", "ServerAliveInterval=15", "-o", "ControlMaster=auto",
                                   "-o", "ControlPersist=10m"};
  if (env.contains("PLAXOND_SSH_KEEP_CONTROLPATH")) return options;
  const auto home = env.get("HOME");
  // A home path that is not valid UTF-8 would be changed by the lossy conversion, so such a home
  // gets no ControlPath.
  if (!home || utf8::lossy(*home) != *home) return options;
  const auto dir = std::filesystem::path(*home) / ".plaxon" / "ssh";
  if (!make_control_dir(dir)) return options;
  options.push_back("-o");
  // ssh itself expands %C to a hash of the connection's parameters, which gives each destination
  // its own socket with a name of fixed length.
  options.push_back("ControlPath=" + (dir / "%C").string());
  return options;
}

std::vector<std::string> ssh_batch_options(const paths::Environment& env) {
  // BatchMode turns off password prompts: the output is captured, so a prompt would leave the run
  // waiting instead of failing.
  std::vector<std::string> options{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  const auto session = ssh_session_options(env);
  options.insert(options.end(), session.begin(), session.end());
  return options;
}

Result<SshOutput> run_ssh(std::string_view host, const std::string& command) {
  // Must come before the argv is built, since ssh would read a host that begins with '-' as an
  // option.
  PLAXON_TRY(check_ssh_host(host));
  std::vector<std::string> argv{"ssh"};
  const auto options = ssh_batch_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back(host);
  // One argument, handed to the remote shell as it is; quoting the values inside it is up to the
  // caller.
  argv.push_back(command);
  return finish(capture_command(argv), "ssh");
}

RemoteDir remote_bin_dir(std::string_view daemon_path) {
  const auto slash = daemon_path.rfind('/');
  // "$HOME/.local/bin/plaxond" gives "$HOME/.local/bin". A bare name, or a file directly under
  // "/", falls back to that same default directory.
  std::string dir = slash == std::string_view::npos || slash == 0 ? std::string("$HOME/.local/bin")
                                                                  : std::string(daemon_path.substr(0, slash));
  std::string scp_dir = dir;
  for (std::string_view head : {"$HOME/", "~/"})
    if (dir.starts_with(head)) {
      // scp resolves a relative remote path from the login's home, so "$HOME/.local/bin" becomes
      // ".local/bin". Other directories are used unchanged.
      scp_dir = dir.substr(head.size());
      break;
    }
  return {std::move(dir), std::move(scp_dir)};
}

Status copy_to_remote(std::string_view host, const std::filesystem::path& local, std::string_view remote_name) {
  PLAXON_TRY(check_ssh_host(host));
  const auto [dir, scp_dir] = remote_bin_dir(remote_daemon_path());
  // The directory has to exist first, because scp does not create missing parents of its
  // destination.
  PLAXON_TRY_ASSIGN(const auto made, run_ssh(host, "mkdir -p " + quote_remote_path(dir)));
  if (made.code != 0) return fail("creating {} on {}: {}", dir, host, last_output_line(made.err));

  const std::string destination = fmt::format("{}:{}/{}", host, scp_dir, remote_name);
  // Progress goes to standard error, which leaves standard output to the command's result.
  fmt::print(stderr, "[deploy] copying {} → {}\n", local.string(), destination);
  std::fflush(stderr);
  std::vector<std::string> argv{"scp"};
  const auto options = ssh_batch_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(local.string());
  argv.push_back(destination);
  PLAXON_TRY_ASSIGN(const auto copied, finish(capture_command(argv), "scp"));
  if (copied.code != 0) return fail("copying the binary to {}: {}", host, last_output_line(copied.err));
  return {};
}

Result<std::string> target_triple_from_uname(std::string_view uname_output) {
  const std::string text(trim_ascii(uname_output));
  // The architecture is searched for anywhere in the text, while the system must be its first
  // word. "Linux aarch64" gives "aarch64-unknown-linux-musl".
  const auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  const bool arm = has("aarch64") || has("arm64");
  const bool x86 = has("x86_64") || has("amd64");
  const std::string os = text.substr(0, text.find_first_of(" \t\r\n"));
  if (os == "Linux" && arm) return std::string("aarch64-unknown-linux-musl");
  if (os == "Darwin" && arm) return std::string("aarch64-apple-darwin");
  if (os == "Linux" && x86) return std::string("x86_64-unknown-linux-musl");
  if (os == "Darwin" && x86) return std::string("x86_64-apple-darwin");
  // A known system with an unknown architecture gets its own message, so the user sees which half
  // was not recognised.
  if (os == "Linux" || os == "Darwin")
    return fail("unrecognized remote arch (uname: '{}'); pass --target explicitly", text);
  return fail("remote host is neither Linux nor macOS (uname: '{}'); pass --target explicitly", text);
}

Result<std::string> remote_target_triple(std::string_view host) {
  // Prints the system and then the machine, such as "Linux x86_64", the order
  // target_triple_from_uname expects.
  PLAXON_TRY_ASSIGN(const auto answer, run_ssh(host, "uname -sm"));
  if (answer.code != 0) return fail("asking {} its uname: {}", host, last_output_line(answer.err));
  return target_triple_from_uname(answer.out);
}

}  // namespace plaxon::client
