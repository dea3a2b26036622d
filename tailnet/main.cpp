// plaxon-tailnet: joins the tailnet as a node of its own, admits only the
// owner's devices and forwards them to plaxond's forward socket; status lines
// on standard output, commands on standard input. Commands: serve, logout,
// version. Options are read the way the daemon writes them: -name or --name,
// the value as the next word or after "=".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "helper.hpp"

namespace plaxon::tailnet_helper {
namespace {

// Runs one command per process. `version` answers at once, while `serve` and `logout` first go
// through handle_options, which parses the words, takes the directory lock and only then loads the
// auth key, so a second helper on the same directory waits before it reads the key or touches the
// node. A bad option ends the process with status 2, other failures here go through fatal() with
// status 1. Both node commands end through exit_now, because a node call given up on may still be
// running on its own thread.
constexpr std::string_view kUsage = "usage: plaxon-tailnet serve|logout --dir DIR ...";
constexpr std::string_view kNodeModule = "loopback stand-in node, no tailnet node library";
// The `logout` command signs the node out within this.
constexpr std::chrono::seconds kSignOutLimit{30};

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  std::string_view fallback;
};
// Feeds the help text only. parse_options matches names in its own chain and sets the "plaxon"
// default itself, so a new option or a changed default has to be made in both places.
constexpr OptionSpec kOptions[] = {
    {"auth-key-file", "file holding a one-time auth key", ""},
    {"dir", "state directory (required)", ""},
    {"forward", "plaxond's tailnet Unix socket", ""},
    {"hostname", "device name on the tailnet", "plaxon"},
};

void print_usage(std::string_view command) {
  std::fprintf(stderr, "Usage of %.*s:\n", static_cast<int>(command.size()), command.data());
  for (const auto& o : kOptions) {
    std::fprintf(stderr, "  -%.*s string\n    \t%.*s", static_cast<int>(o.name.size()), o.name.data(),
                 static_cast<int>(o.help.size()), o.help.data());
    if (!o.fallback.empty()) std::fprintf(stderr, " (default %s)", quoted(o.fallback).c_str());
    std::fputc('\n', stderr);
  }
}

[[noreturn]] void malformed(std::string_view command, const std::string& complaint) {
  std::fprintf(stderr, "%s\n", complaint.c_str());
  print_usage(command);
  std::exit(2);
}

// Stops at "--" or at the first word that is not an option, and ignores what follows. When an
// option is repeated, the last value wins.
ServeOptions parse_options(std::string_view command, int argc, char** argv) {
  ServeOptions out;
  out.hostname = "plaxon";
  std::string auth_key_file;
  for (int i = 2; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') break;
    word.remove_prefix(word[1] == '-' ? 2 : 1);
    if (word == "h" || word == "help") {
      print_usage(command);
      std::exit(0);
    }
    // Splits at the first "=", so "dir=a=b" gives the name "dir" and the value "a=b". "dir=" gives
    // an empty value that still counts as given, so the next word is not consumed.
    std::string name(word.substr(0, word.find('=')));
    std::optional<std::string> value;
    if (word.find('=') != std::string_view::npos) value = std::string(word.substr(word.find('=') + 1));
    std::string* target = name == "dir"             ? &out.dir
                          : name == "hostname"      ? &out.hostname
                          : name == "forward"       ? &out.forward
                          : name == "auth-key-file" ? &auth_key_file
                                                    : nullptr;
    if (!target) malformed(command, fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= argc) malformed(command, fmt::format("flag needs an argument: -{}", name));
      value = argv[++i];
    }
    *target = *value;
  }
  // Until handle_options replaces it with the file's contents, auth_key holds the path.
  if (!auth_key_file.empty()) out.auth_key = auth_key_file;  // read after the lock
  return out;
}

// Creates DIR (0700), then holds DIR/plaxon-tailnet.lock for the life of the
// process, waiting up to 15 seconds for a helper still using it.
void lock_directory(const std::string& dir) {
  namespace fs = std::filesystem;
  // Every directory created here gets 0700, the missing parents too.
  std::vector<fs::path> missing;
  std::error_code ec;
  // The list has to be built before create_directories, since afterwards new and existing
  // directories look alike. With /a present and dir /a/b/c, it holds /a/b/c and /a/b, and /a keeps
  // its mode. The root is its own parent, hence the break.
  for (fs::path p = fs::absolute(dir, ec); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) fatal(fmt::format("creating {}: {}", dir, ec.message()));
  for (const auto& created : missing) ::chmod(created.c_str(), 0700);
  const auto path = (fs::path(dir) / "plaxon-tailnet.lock").string();
  // The descriptor is deliberately left open, because closing it would release the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fatal(fmt::format("opening {}: {}", path, std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // LOCK_NB returns at once instead of blocking, which lets the loop enforce the deadline. Only
  // EWOULDBLOCK, a lock held elsewhere, is retried after a pause; other errors except EINTR are
  // fatal immediately.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline)
      fatal(fmt::format("another plaxon-tailnet is still using {}: {}", dir, std::strerror(err)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// For "  key\n" first is 2 and the last kept index is 4, so 3 characters remain. Blank text gives
// an empty string.
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

ServeOptions handle_options(std::string_view command, int argc, char** argv) {
  auto options = parse_options(command, argc, argv);
  if (options.dir.empty()) fatal("--dir is required");
  lock_directory(options.dir);
  if (options.auth_key) {
    std::ifstream in(*options.auth_key);
    if (!in) fatal(fmt::format("reading the auth key: open {}: {}", *options.auth_key, std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    options.auth_key = trim(text.str());
  }
  return options;
}

int logout(const ServeOptions& options) {
  StopContext stop;
  auto node = make_node({options.dir, options.hostname, options.auth_key, log_text}, stop);
  if (!node) fatal("no tailnet node is available in this build");
  if (auto started = node->start(); !started) fatal(started.error().to_string());
  // A sign-out that overruns is abandoned with the process.
  auto* signing_out = node.get();
  // On failure the node is released, not destroyed, as the overrunning thread may still be using
  // it.
  if (auto out = within(kSignOutLimit, [signing_out] { return signing_out->logout(); }); !out) {
    (void)node.release();
    fatal(out.error().to_string());
  }
  node->close();
  return 0;
}

}  // namespace
}  // namespace plaxon::tailnet_helper

int main(int argc, char** argv) {
  using namespace plaxon::tailnet_helper;
  if (argc < 2) fatal(std::string(kUsage));
  const std::string_view command = argv[1];
  if (command == "version") {
    std::printf("plaxon-tailnet (%.*s)\n", static_cast<int>(kNodeModule.size()), kNodeModule.data());
    return 0;
  }
  if (command != "serve" && command != "logout") fatal(fmt::format("unknown command {}", quoted(command)));
  auto options = handle_options(command, argc, argv);
  if (command == "logout") exit_now(logout(options));
  if (options.forward.empty()) fatal("--forward is required");
  Reporter reporter;
  // The server keeps references to options and reporter, and its detached threads may outlast
  // serve(). Exiting from inside main means these locals are never destroyed under them.
  exit_now(serve(options, reporter));
}
