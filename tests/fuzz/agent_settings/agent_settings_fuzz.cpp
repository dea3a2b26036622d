// The agents' settings files as the hook installer reads and rewrites them.
// The input is a JSON settings file: one that does not read as an object is
// never rewritten; otherwise installing twice gives the same file as
// installing once, the hooks read back, and removing them twice gives the
// same file as removing once. The input is also a TOML file: merging the
// managed block is idempotent, and stripping it removes the block.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "agent/install/json_hooks.hpp"
#include "agent/install/result.hpp"
#include "agent/install/toml_hooks.hpp"

namespace {

using namespace plaxon;
using namespace plaxon::agent;
using fuzz::check;
using protocol::InstallStatus;
namespace fs = std::filesystem;

// The first call creates one directory for the whole process and points HOME at it, so the "~"
// path in json_agent and the path json_settings builds can name the same file. It must run before
// any install. mkdtemp fills in the X's in place, which is why `name` is a writable array.
const fs::path& home() {
  static const fs::path dir = [] {
    char name[] = "/tmp/plaxon-fuzz-agent-XXXXXX";
    check(::mkdtemp(name) != nullptr, "mkdtemp");
    ::setenv("HOME", name, 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(home(), ec);
    });
    return fs::path(name);
  }();
  return dir;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next read.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One hook has no third field and the other has a pattern there, so both shapes are written and
// read back.
AgentEntry json_agent() {
  AgentEntry entry;
  entry.id = "fuzz";
  entry.name = "Fuzz";
  entry.hooks = AgentHooks{{{"Stop", "done", std::nullopt}, {"PreToolUse", "working", "Bash|Edit"}},
                           "~/.fuzz/settings.json",
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           false,
                           HookKind::json,
                           HookDialect::claude};
  return entry;
}

void json_settings(std::string_view text) {
  const fs::path dir = home() / ".fuzz";
  fs::create_directories(dir);
  const fs::path path = dir / "settings.json";
  put(path, text);
  // Read before installing, because the install may rewrite the file and the verdict must be about
  // the original input.
  const auto read = read_json_settings(path);
  const bool unparseable = std::holds_alternative<UnparseableSettings>(read);

  const AgentEntry entry = json_agent();
  InstallContext context{.cli = "/opt/plaxon/bin/plaxon", .log = [](std::string_view) {}};
  const auto first = install_json_hooks(entry, context);
  // Taken after the first install: it must equal the input if that was refused, and otherwise is
  // what a second install has to reproduce.
  const std::string once = slurp(path);
  if (unparseable) {
    check(first.status == InstallStatus::failed, "an unparseable file is refused");
    check(once == text, "an unparseable file is left alone");
    return;
  }
  check(first.status != InstallStatus::failed, "a settings object takes the hooks");
  check(std::holds_alternative<Settings>(read_json_settings(path)), "installed settings read back");
  (void)install_json_hooks(entry, context);
  check(slurp(path) == once, "installing is idempotent");

  remove_json_hooks(path, false, context.log);
  // The second removal is compared with the first, not with the input, so the original bytes need
  // not come back.
  const std::string removed = slurp(path);
  check(!std::holds_alternative<UnparseableSettings>(read_json_settings(path)), "stripped settings read back");
  remove_json_hooks(path, false, context.log);
  check(slurp(path) == removed, "removing is idempotent");
}

void toml_settings(std::string_view text) {
  const std::optional<std::string> current{std::string(text)};
  // Both markers and the final newline belong to the block, which must appear unchanged in the
  // merged text.
  const std::string block = std::string(kTomlBegin) + "\n[[hooks]]\nevent = \"Stop\"\n" + std::string(kTomlEnd) + "\n";
  const std::string merged = merge_managed_block(current, block);
  check(merge_managed_block(merged, block) == merged, "merging the block is idempotent");
  check(merged.find(block) != std::string::npos, "the merged file holds the block");
  // An input may bring its own begin marker. One left after stripping would then say nothing about
  // the merged block, so the check is skipped.
  if (text.find(kTomlBegin) == std::string_view::npos)
    check(strip_managed_block(merged).find(kTomlBegin) == std::string::npos, "stripping removes the block");
  check(toml_string(text).front() == '"' && toml_string(text).back() == '"', "a TOML string is quoted");
}

}  // namespace

// Any bytes may be tried as either format, so each input goes through both halves. The settings
// file is overwritten at the start of each run, so no earlier input carries over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  json_settings(text);
  toml_settings(text);
  return 0;
}
