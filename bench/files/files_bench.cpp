// Workspace benchmarks beside git on the same tree, in the same run: time
// to the complete file index, fuzzy-match latency per keystroke-sized
// query, and content search throughput with the time to its first batch.
// Trees: a generated one (100,000 files by default) and this repository.
//
//   files_bench [--files N] [--repo PATH] [--keep]
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "files/file_index.hpp"
#include "files/fuzzy.hpp"
#include "files/search.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using plaxon::files::FileIndex;
using plaxon::files::IndexJob;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Exit status 1 (git grep finding nothing) still counts as a run.
double time_command(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  if (status != 0 && WEXITSTATUS(status) != 1) return -1;
  return ms_since(start);
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

std::uint64_t generate(const fs::path& root, int files) {
  std::uint64_t bytes = 0;
  const int per_dir = 100;
  for (int i = 0; i < files; ++i) {
    const int d = i / per_dir;
    const fs::path dir = root / fmt::format("module_{}", d / 20) / fmt::format("part_{}", d % 20);
    if (i % per_dir == 0) fs::create_directories(dir);
    std::string text;
    for (int line = 0; line < 12; ++line)
      text += fmt::format("let value_{}_{} = compute(input_{}, {});\n", i, line, line, i * 31 % 997);
    if (i % 1000 == 7) text += "// rare_marker_token appears here\n";
    std::ofstream(dir / fmt::format("file_{}.rs", i)) << text;
    bytes += text.size();
  }
  return bytes;
}

// The bytes of the files git tracks (what both searches read).
std::uint64_t tracked_bytes(const fs::path& root) {
  std::uint64_t bytes = 0;
  FILE* list = ::popen(("git -C '" + root.string() + "' ls-files").c_str(), "r");
  if (list == nullptr) return 0;
  char line[4096];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::error_code ec;
    const auto size = fs::file_size(root / name, ec);
    if (!ec) bytes += size;
  }
  ::pclose(list);
  return bytes;
}

void bench_tree(const std::string& name, const fs::path& root, std::uint64_t bytes, const std::string& query) {
  fmt::print("-- {} ({}, {:.1f} MB searched)\n", name, root.string(), bytes / 1e6);
  std::fflush(stdout);
  // The index walk, slice after slice without the daemon's 50 ms spacing.
  auto index = std::make_shared<FileIndex>(fs::canonical(root));
  std::uint64_t slices = 0;
  const auto start = Clock::now();
  {
    IndexJob job(index, "initial", {index->root.string()}, 0, [](std::string_view) {});
    while (!plaxon::files::walk_index_slice(job)) ++slices;
    ++slices;
  }
  const double walk_ms = ms_since(start);
  std::size_t files = 0;
  for (const auto& [dir, names] : index->dirs) files += names.size();
  fmt::print("index: {} files in {} dirs; walk {:.0f} ms in {} slices; paced by the daemon's 50 ms gate: {:.1f} s\n",
             files, index->dirs.size(), walk_ms, slices, std::max(walk_ms, slices * 50.0) / 1000.0);
  fmt::print("git ls-files: {:.0f} ms\n", time_command("git -C " + quote(root) + " ls-files"));

  for (const char* q : {"m", "mo", "mod", "modu", "main", "file_4", "part_3/file_7", "srcfilesfuzzy"}) {
    std::vector<double> runs;
    std::size_t hits = 0;
    for (int r = 0; r < 5; ++r) {
      const auto t = Clock::now();
      hits = plaxon::files::match_files(q, 50, *index).paths.size();
      runs.push_back(ms_since(t));
    }
    std::sort(runs.begin(), runs.end());
    fmt::print("fuzzy {:<16} median {:7.1f} ms ({} shown)\n", fmt::format("\"{}\"", q), runs[2], hits);
  }

  for (const std::string& q : {query, std::string("zz_no_such_text_zz")}) {
    std::atomic<bool> cancel{false};
    double first_ms = -1;
    std::uint64_t matches = 0;
    const auto t = Clock::now();
    auto summary = plaxon::files::search_workspace(fs::canonical(root), q, 1'000'000, cancel,
                                                   [&](std::vector<plaxon::protocol::SearchMatch> b) {
                                                     if (first_ms < 0) first_ms = ms_since(t);
                                                     matches += b.size();
                                                   });
    const double total_ms = ms_since(t);
    fmt::print("search \"{}\": {} matches, {:.0f} ms, {:.0f} MB/s, first batch {:.1f} ms\n", q, summary.total, total_ms,
               bytes / 1e6 / (total_ms / 1000.0), first_ms);
    fmt::print("git grep -F \"{}\": {:.0f} ms\n", q,
               time_command("git -C " + quote(root) + " grep -F -n -e '" + q + "'"));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100'000;
  fs::path repo = PLAXON_SOURCE_DIR;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::stoi(argv[++i]);
    else if (a == "--repo" && i + 1 < argc)
      repo = argv[++i];
    else if (a == "--keep")
      keep = true;
  }
  std::string pattern = (fs::temp_directory_path() / "plaxon-files-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  fmt::print("generating {} files under {}\n", files, root.string());
  const std::uint64_t bytes = generate(root, files);
  std::system(("git -C " + quote(root) + " init -q && git -C " + quote(root) + " add -A").c_str());
  bench_tree("generated tree", root, bytes, "rare_marker_token");
  bench_tree("this repository", repo, tracked_bytes(repo), "Result<");
  if (!keep) fs::remove_all(root);
  return 0;
}
