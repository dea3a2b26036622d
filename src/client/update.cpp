// Self-update; see update.hpp. Downloads go to a staging directory beside
// the client that is removed on every way out, so a failed run leaves the
// directory as it found it.
#include "client/update.hpp"
#include "base/text.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

#include "client/capture.hpp"
#include "client/rerun.hpp"
#include "client/self_path.hpp"
#include "client/text.hpp"
#include "client/version_text.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBuiltInBase = "https://releases.plaxon.dev";
constexpr std::string_view kInstallCommand = "curl -fsSL https://releases.plaxon.dev/install.sh | sh";
constexpr std::string_view kTarget = "x86_64-unknown-linux-musl";
// The order in which run_update downloads and later renames. A release may leave out
// plaxon-tailnet, but not the other two.
constexpr const char* kPrograms[] = {"plaxond", "plaxon", "plaxon-tailnet"};

// The part before "://", such as "https" for an https URL, or empty when there is none.
// download_command uses it to hold curl to that scheme.
std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

bool loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  auto host = url.substr(7);
  host = host.substr(0, host.find('/'));
  // The bracketed address has to be handled before the cut at ':' below, since it holds colons
  // itself. After its five characters only the end or a port may follow, as in "[::1]:8080".
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

bool on_path(std::string_view name, const paths::Environment& env) {
  const auto path = env.get("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    // Without another ':' `end` is npos, so `dir` is the whole rest and the loop ends after
    // testing it. Empty entries are skipped, not read as the current directory.
    const auto end = rest.find(':');
    const auto dir = rest.substr(0, end);
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name, ec)) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

// The download program's failure in words; a connection or a stall past
// kDownloadStall is named as such.
Error download_failure(const Captured& run, std::string_view program) {
  const std::string said(trim_ascii(run.err));
  // -1 stands for a run that left no exit code; it matches neither of the stall codes below.
  const int code = run.status && run.status->code ? *run.status->code : -1;
  // curl exits with 28 when a time limit is reached, which covers both its connect limit and its
  // speed limit. wget exits with 4 for network failures in general, hence its looser wording
  // below.
  const bool stalled = (program == "curl" && code == 28) || (program == "wget" && code == 4);
  if (!stalled) return Error(said.empty() ? fmt::format("{} failed", program) : said);
  std::string words =
      program == "curl"
          ? fmt::format("the download server did not answer, or sent nothing for {}s", kDownloadStall.count())
          : fmt::format("the download server could not be reached, or sent nothing for {}s", kDownloadStall.count());
  if (!said.empty()) words += " (" + said + ")";
  return Error(std::move(words));
}

Result<std::string> fetch_text(const std::string& url) {
  const auto argv = download_command(url, std::nullopt);
  auto run = capture_command(argv);
  if (!run) return fail(std::move(run.error()));
  // `code` is optional, and an empty optional is unequal to 0, so a program that ended without an
  // exit code counts as failed too.
  if (!run->status || run->status->code != 0) return fail(download_failure(*run, argv.front()));
  return utf8::lossy(run->out);
}

// Removes the staging directory whichever way the verb ends.
struct StagingDir {
  fs::path path;
  ~StagingDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string version_without_build(std::string_view text) { return std::string(text.substr(0, text.find('+'))); }

// The '=' after the name is checked so that only the exact variable is dropped: without
// "PLAXOND_BIN", an entry "PLAXOND_BIN=/x" goes but "PLAXOND_BIN_DIR=/x" stays.
std::vector<std::string> environment_without(std::string_view name) {
  std::vector<std::string> out;
  for (auto& entry : environment_entries())
    if (!(entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=')) out.push_back(entry);
  return out;
}

}  // namespace

Result<std::string> download_base(const paths::Environment& env) {
  std::string base(kBuiltInBase);
  const auto overridden = env.get_nonempty("PLAXON_DOWNLOAD_BASE");
  if (overridden) base = *overridden;
  while (base.ends_with('/')) base.pop_back();
  if (base.starts_with("https://")) return base;
  if (overridden && (base.starts_with("file://") || loopback_http(base))) return base;
  return fail("refusing the download base {}: releases are downloaded over https", base);
}

std::vector<std::string> download_command(std::string_view url, std::optional<std::string> destination,
                                          const paths::Environment& env) {
  const std::string dest = destination.value_or("-");
  const std::string stall = std::to_string(kDownloadStall.count());
  if (on_path("curl", env)) {
    // In curl's protocol lists a leading '=' means this scheme and no other, so "=https" keeps
    // both the first request and its redirects on https.
    const std::string scheme = "=" + std::string(scheme_of(url));
    // --speed-limit 1 with --speed-time 15 stops a transfer that averages less than one byte a
    // second for 15 seconds; a slow but moving one is left to finish. -f turns an HTTP error into
    // a failed exit instead of saving the error page as if it were the file.
    return {"curl",          "-fsSL",         "--proto", scheme,         "--proto-redir", scheme, "--connect-timeout",
            stall,           "--speed-limit", "1",       "--speed-time", stall,           "-o",   dest,
            std::string(url)};
  }
  return {"wget", "-q", "--max-redirect=0", "--timeout=" + stall, "--tries=1", "-O", dest, std::string(url)};
}

std::map<std::string, std::string> parse_sums(std::string_view text) {
  std::map<std::string, std::string> sums;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string digest, name;
    // Blank lines and lines with a single word are skipped, and words after the second are
    // ignored.
    if (!(words >> digest >> name)) continue;
    // run_update compares digests as plain strings and file_sha256 writes lower case, so
    // upper-case listings are folded here.
    for (auto& c : digest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Checksum tools mark binary mode with a '*' before the name: "*plaxond-x" is stored as
    // "plaxond-x", the form run_update looks up.
    name.erase(0, name.find_first_not_of('*'));
    sums[name] = digest;
  }
  return sums;
}

namespace {

// libcrypto is loaded on first use rather than linked: only this path needs
// it, and binding it costs every client start.
struct Crypto {
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

Result<const Crypto*> load_crypto() {
  // The static runs the loader once per process and remembers a failure as well, so a later call
  // does not try again. The library stays open, which keeps the function pointers valid for as
  // long as the returned pointer may be used.
  static const std::optional<Crypto> loaded = []() -> std::optional<Crypto> {
#if defined(__APPLE__)
    void* lib = dlopen("libcrypto.3.dylib", RTLD_NOW | RTLD_LOCAL);
#else
    void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
#endif
    if (!lib) return std::nullopt;
    Crypto c;
    // Each pointer takes its type from the OpenSSL header through decltype, so the cast follows
    // the declared signature. One missing symbol makes the whole load fail, and callers never see
    // a half-filled Crypto.
    const auto bind = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    if (!bind(c.ctx_new, "EVP_MD_CTX_new") || !bind(c.ctx_free, "EVP_MD_CTX_free") || !bind(c.sha256, "EVP_sha256") ||
        !bind(c.init, "EVP_DigestInit_ex") || !bind(c.update, "EVP_DigestUpdate") ||
        !bind(c.final, "EVP_DigestFinal_ex"))
      return std::nullopt;
    return c;
  }();
  if (!loaded) return fail("loading libcrypto for SHA-256");
  return &*loaded;
}

}  // namespace

Result<std::string> file_sha256(const fs::path& path) {
  PLAXON_TRY_ASSIGN(const Crypto* crypto, load_crypto());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::errno_error(errno).context(fmt::format("opening {}", path.string())));
  // The deleter is the function pointer looked up at run time, as the program is not linked with
  // libcrypto. It frees the context on each return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(crypto->ctx_new(), crypto->ctx_free);
  if (!ctx || crypto->init(ctx.get(), crypto->sha256(), nullptr) != 1) return fail("starting SHA-256");
  char buffer[8192];
  // A short last block makes read() fail although it delivered bytes, so gcount() is tested too: a
  // file of 10000 bytes goes through as 8192 and then 1808.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    crypto->update(ctx.get(), buffer, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  // Reaching the end sets eof and fail but not bad, so this catches real read errors only. The
  // stream keeps no error number of its own, hence the fixed EIO.
  if (in.bad()) return fail(Error::errno_error(EIO).context(fmt::format("reading {}", path.string())));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  crypto->final(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Works in stages: settle the wanted version, stop early for a check or when nothing is newer,
// download and verify everything in a staging directory, rename the programs into place, then run
// the new client's handoff. Until the renames, an error return leaves the installed programs
// untouched.
Status run_update(const UpdateArgs& args) {
  const std::string here = version_without_build(kProductVersion);
  PLAXON_TRY_ASSIGN(const auto base, download_base());
  std::string wanted;
  if (args.version) {
    wanted = std::string(trim_ascii(*args.version));
    // "v0.75.0" and "0.75.0" are both accepted; the release URL below adds its own "v", so none
    // may remain here.
    wanted.erase(0, wanted.find_first_not_of('v'));
  } else {
    auto newest = fetch_text(base + "/linux/latest");
    if (!newest) return fail(std::move(newest.error()).context("couldn't read the newest version"));
    wanted = std::string(trim_ascii(*newest));
  }
  // The version goes into every URL below: only a well-formed one does.
  const auto wanted_version = parse_version(wanted);
  if (!wanted_version || wanted.find_first_of(" \t\r\n") != std::string::npos)
    return fail("{} is not a version like 0.75.0", wanted);
  const auto here_version = parse_version(here);
  // If this client's own version cannot be parsed, any well-formed wanted version counts as newer.
  const bool newer = !here_version || *wanted_version > *here_version;
  if (args.check) {
    fmt::print("this machine: {}\nnewest:       {}\n", here, wanted);
    if (newer)
      fmt::print("Run plaxon update to install {}.\n", wanted);
    else
      fmt::print("Up to date.\n");
    return {};
  }
  // A version asked for by name goes on even when it is the same or older, which allows a
  // reinstall or a step back.
  if (!newer && !args.version) {
    fmt::print("plaxon {} is the newest release.\n", here);
    return {};
  }

  const auto self = executable_path();
  if (!self) return fail(Error("cannot read /proc/self/exe").context("resolving this plaxon"));
  const fs::path dir = self->parent_path();
  if (dir.empty()) return fail("{} has no directory", self->string());
  std::error_code ec;
  // The programs go into the directory of the running client, so it has to be one that already
  // holds the daemon; otherwise the user is pointed to the installer.
  if (!fs::is_regular_file(dir / "plaxond", ec))
    return fail("no plaxond beside {}; install with: {}", self->string(), kInstallCommand);

  const std::string release = fmt::format("{}/v{}/linux", base, wanted);
  fmt::print("Downloading plaxon {} for {}\n", wanted, kTarget);
  std::fflush(stdout);
  // Staging inside the target directory keeps both on one file system, which rename() needs. The
  // process id keeps two updates running at once apart, and the guard exists before the directory
  // is made, so a failed creation is cleaned up as well.
  StagingDir staging{dir / fmt::format(".plaxon-update-{}", ::getpid())};
  fs::create_directories(staging.path, ec);
  if (ec) return fail(Error::io(ec).context(fmt::format("creating {}", staging.path.string())));

  auto sums_text = fetch_text(release + "/SHA256SUMS");
  if (!sums_text)
    return fail(
        std::move(sums_text.error()).context(fmt::format("plaxon {} has no Linux build at {}", wanted, release)));
  const auto sums = parse_sums(*sums_text);

  // Staged path and final path of each verified program. Renaming waits until the loop is through,
  // so a bad checksum on the last download still changes nothing.
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const char* program : kPrograms) {
    const std::string asset = fmt::format("{}-{}", program, kTarget);
    const auto listed = sums.find(asset);
    if (listed == sums.end()) {
      // A release without this program still installs; a copy already in the directory stays as it
      // is.
      if (std::string_view(program) == "plaxon-tailnet") continue;
      return fail("SHA256SUMS lists no {}", asset);
    }
    const fs::path staged = staging.path / program;
    const auto argv = download_command(release + "/" + asset, staged.string());
    auto run = capture_command(argv);
    const auto wrap = fmt::format("couldn't download {}/{}", release, asset);
    if (!run) return fail(std::move(run.error()).context(wrap));
    if (!run->status || run->status->code != 0) return fail(download_failure(*run, argv.front()).context(wrap));
    PLAXON_TRY_ASSIGN(const auto digest, file_sha256(staged));
    if (digest != listed->second)
      return fail("{} failed its checksum (got {}, want {})", asset, digest, listed->second);
    // The downloaded file has no execute permission of its own, so it gets one before it is moved
    // into place.
    int rc;
    do rc = ::chmod(staged.c_str(), 0755);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(Error::errno_error(errno).context(fmt::format("making {} executable", staged.string())));
    moves.emplace_back(staged, dir / program);
  }
  fmt::print("    checksums match\n");

  for (const auto& [from, to] : moves) {
    // rename() swaps the directory entry instead of writing into the old file, so a running
    // plaxond or plaxon keeps the program it started from while new starts get the new one.
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(Error::errno_error(errno).context(fmt::format("installing {}", to.string())));
  }
  fmt::print("Installed plaxon {} in {}\n", wanted, dir.string());
  // The handoff writes to the same standard output; without the flush its lines could appear
  // before these.
  std::fflush(stdout);

  // The path is built from the name "plaxon", where the new client was just put, and not from
  // `self`, whose file name may differ.
  const fs::path client = dir / "plaxon";
  auto code = run_inherited({client.string(), "server", "handoff"}, environment_without("PLAXOND_BIN"), false);
  if (!code) return fail(std::move(code.error()).context(fmt::format("running {} server handoff", client.string())));
  // The new programs stay installed when the handoff fails; the verb still reports failure so that
  // the user learns the old daemon is running on.
  if (*code != 0)
    return fail(
        "plaxon {} is installed, but the running daemon did not take it in place (the handoff said why, above). A "
        "daemon that serves on picks it up at its next start: plaxon server stop, once its sessions are done.",
        wanted);
  return {};
}

}  // namespace plaxon::client
