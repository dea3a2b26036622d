// Workspace benchmarks beside git on the same tree, in the same run: time
// to the complete file index, fuzzy-match latency per keystroke-sized
// query, and content search throughput with the time to its first batch.
// Trees: a generated one (100,000 files by default) and this repository.
// `--search ROUNDS` runs only the content search on the generated tree,
// interleaved with `rg -F` and `git grep -F`: medians of the time to the
// first result and to the last, with their ratios to rg. `--tree PATH`
// takes a tree generated before (kept with `--keep`) instead of a new one.
//
//   files_bench [--files N] [--repo PATH] [--keep] [--search ROUNDS] [--tree PATH]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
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

// A hundred files share a directory and twenty directories share a module: file 2345 has d = 23
// and lands in module_1/part_3. The default 100,000 files fill 1,000 directories in 50 modules.
std::uint64_t generate(const fs::path& root, int files) {
  std::uint64_t bytes = 0;
  const int per_dir = 100;
  for (int i = 0; i < files; ++i) {
    const int d = i / per_dir;
    const fs::path dir = root / fmt::format("module_{}", d / 20) / fmt::format("part_{}", d % 20);
    // The first file of each hundred creates the directory that the other 99 rely on.
    if (i % per_dir == 0) fs::create_directories(dir);
    std::string text;
    for (int line = 0; line < 12; ++line)
      text += fmt::format("let value_{}_{} = compute(input_{}, {});\n", i, line, line, i * 31 % 997);
    // Files 7, 1007, 2007 and so on carry the marker, so a default tree has exactly 100 matching
    // lines for the search to find.
    if (i % 1000 == 7) text += "// rare_marker_token appears here\n";
    // The stream is a temporary, so each file is flushed and closed before the next one is opened.
    std::ofstream(dir / fmt::format("file_{}.rs", i)) << text;
    bytes += text.size();
  }
  return bytes;
}

// The bytes of the files git tracks (what both searches read).
std::uint64_t tracked_bytes(const fs::path& root) {
  // Git lists the names relative to `root`, and the sizes come from the working tree. A listed
  // file that can't be sized adds nothing instead of throwing.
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
  // Flushed so that the heading shows before the long walk, even when stdout is a pipe.
  std::fflush(stdout);
  // The index walk, slice after slice without the daemon's 50 ms spacing.
  auto index = std::make_shared<FileIndex>(fs::canonical(root));
  std::uint64_t slices = 0;
  const auto start = Clock::now();
  {
    // The inner block destroys the job before the clock is read, so its teardown counts in
    // walk_ms.
    IndexJob job(index, "initial", {index->root.string()}, 0, [](std::string_view) {});
    while (!plaxon::files::walk_index_slice(job)) ++slices;
    // The call that finishes the walk returns true and skips the loop's increment. A walk done on
    // its fourth call counts three in the loop and one here.
    ++slices;
  }
  const double walk_ms = ms_since(start);
  std::size_t files = 0;
  for (const auto& [dir, names] : index->dirs) files += names.size();
  // The paced figure is an estimate, not a measurement: the longer of the walk itself and 50 ms
  // per slice. Thirty slices walked in 200 ms print as 1.5 s.
  fmt::print("index: {} files in {} dirs; walk {:.0f} ms in {} slices; paced by the daemon's 50 ms gate: {:.1f} s\n",
             files, index->dirs.size(), walk_ms, slices, std::max(walk_ms, slices * 50.0) / 1000.0);
  fmt::print("git ls-files: {:.0f} ms\n", time_command("git -C " + quote(root) + " ls-files"));

  for (const char* q : {"m", "mo", "mod", "modu", "main", "file_4", "part_3/file_7", "srcfilesfuzzy"}) {
    std::vector<double> runs;
    std::size_t hits = 0;
    // Five runs are sorted and the one at index 2 is the median, so a slow first run doesn't show.
    // `hits` keeps the count of the last run.
    for (int r = 0; r < 5; ++r) {
      const auto t = Clock::now();
      hits = plaxon::files::match_files(q, 50, *index).paths.size();
      runs.push_back(ms_since(t));
    }
    std::sort(runs.begin(), runs.end());
    fmt::print("fuzzy {:<16} median {:7.1f} ms ({} shown)\n", fmt::format("\"{}\"", q), runs[2], hits);
  }

  // The generated tree doesn't contain the second text, so that search has to read everything
  // without finding a match.
  for (const std::string& q : {query, std::string("zz_no_such_text_zz")}) {
    std::atomic<bool> cancel{false};
    double first_ms = -1;
    std::uint64_t matches = 0;
    const auto t = Clock::now();
    auto summary = plaxon::files::search_workspace(fs::canonical(root), q, 1'000'000, cancel,
                                                   [&](std::vector<plaxon::protocol::SearchMatch> b) {
                                                     // Only the first batch sets the time. When no batch
                                                     // arrives, first_ms stays at -1 and is printed like
                                                     // that.
                                                     if (first_ms < 0) first_ms = ms_since(t);
                                                     matches += b.size();
                                                   });
    const double total_ms = ms_since(t);
    // Throughput is megabytes over seconds: 60 MB searched in 300 ms gives 200 MB/s.
    fmt::print("search \"{}\": {} matches, {:.0f} ms, {:.0f} MB/s, first batch {:.1f} ms\n", q, summary.total, total_ms,
               bytes / 1e6 / (total_ms / 1000.0), first_ms);
    fmt::print("git grep -F \"{}\": {:.0f} ms\n", q,
               time_command("git -C " + quote(root) + " grep -F -n -e '" + q + "'"));
  }
  std::fflush(stdout);
}

// A field left at -1 was not measured: the command could not be started, or it ended without
// output.
struct Timing {
  double first_ms = -1;
  double all_ms = -1;
  double cpu_ms = -1;  // user and system
};

// Seconds are scaled up and microseconds down to milliseconds: 1 s of user time with 300,000 µs of
// system time gives 1300.
double cpu_ms(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs argv with its output on a pipe: the time to its first byte and to
// its end.
Timing time_output(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec drops both original pipe ends in the child. The copy made on descriptor 1
  // doesn't inherit the flag, so it is the child's only hold on the pipe.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers borrow from the strings in `argv`, which must stay unchanged until the spawn. The
  // null entry ends the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Timing timing;
  // The clock starts before the spawn, so process startup is part of both times.
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is already closed here. If it stayed open, the read loop below would
  // never see the end of the output.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  char buffer[65536];
  // Draining the pipe to its end also keeps the child from blocking on a full pipe. A child that
  // prints nothing leaves first_ms at -1.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0 && timing.first_ms < 0) timing.first_ms = ms_since(start);
    if (n <= 0) break;
  }
  // wait4 reaps the child and returns the usage of that child alone, so earlier commands don't add
  // to it.
  rusage usage{};
  ::wait4(pid, nullptr, 0, &usage);
  timing.all_ms = ms_since(start);
  timing.cpu_ms = cpu_ms(usage);
  ::close(pipe_fds[0]);
  return timing;
}

// The in-process counterpart of time_output: no spawn and no pipe, so the times hold only the
// search and its callback.
Timing time_search(const fs::path& root, const std::string& query, std::uint64_t& matches) {
  std::atomic<bool> cancel{false};
  Timing timing;
  matches = 0;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  auto summary =
      plaxon::files::search_workspace(root, query, 1'000'000, cancel, [&](std::vector<plaxon::protocol::SearchMatch>) {
        if (timing.first_ms < 0) timing.first_ms = ms_since(start);
      });
  timing.all_ms = ms_since(start);
  ::getrusage(RUSAGE_SELF, &after);
  // RUSAGE_SELF covers all threads of this process, so the difference includes any worker threads
  // the search uses.
  timing.cpu_ms = cpu_ms(after) - cpu_ms(before);
  matches = summary.total;
  return timing;
}

// Takes a copy, so the caller's order survives the sort. An even count yields the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// rg, git grep and search_workspace interleaved on one tree.
void search_side_by_side(const fs::path& root, std::uint64_t bytes, const std::string& query, int rounds) {
  struct Row {
    std::string name;
    std::vector<double> first, all, cpu;
  };
  // The order must match `timings` below, which is paired with the rows by index. Row 0 is the
  // baseline of the printed ratios.
  std::vector<Row> rows = {{"rg -F", {}, {}, {}}, {"git grep -F", {}, {}, {}}, {"plaxond fs_search", {}, {}, {}}};
  std::uint64_t matches = 0;
  const fs::path canonical = fs::canonical(root);
  for (int r = 0; r < rounds; ++r) {
    // A braced list is evaluated left to right, so the three searches run one after another in
    // every round and share the same drift in machine load and file cache.
    const Timing timings[] = {
        time_output({"rg", "-F", "-n", "-e", query, root.string()}),
        time_output({"git", "-C", root.string(), "grep", "-F", "-n", "-e", query}),
        time_search(canonical, query, matches),
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].first.push_back(timings[i].first_ms);
      rows[i].all.push_back(timings[i].all_ms);
      rows[i].cpu.push_back(timings[i].cpu_ms);
    }
  }
  fmt::print("content search, {:.1f} MB, \"{}\" ({} matches), medians of {} interleaved rounds:\n", bytes / 1e6, query,
             matches, rounds);
  // Each ratio divides a row's median by rg's: 30 ms against 20 ms prints 1.50x, and rg's own row
  // prints 1.00x.
  const double rg_first = median(rows[0].first), rg_all = median(rows[0].all);
  for (const auto& row : rows)
    fmt::print("  {:<18} first result {:7.1f} ms ({:.2f}x rg)   all {:7.1f} ms ({:.2f}x rg)   CPU {:7.1f} ms\n",
               row.name, median(row.first), median(row.first) / rg_first, median(row.all), median(row.all) / rg_all,
               median(row.cpu));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100'000;
  fs::path repo = PLAXON_SOURCE_DIR;
  bool keep = false;
  int search_rounds = 0;
  std::optional<fs::path> tree;
  // Unknown arguments, and an option that lacks its value at the end of the line, are skipped
  // without a message.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--search" && i + 1 < argc)
      search_rounds = std::stoi(argv[++i]);
    else if (a == "--tree" && i + 1 < argc)
      tree = argv[++i];
    else if (a == "--files" && i + 1 < argc)
      files = std::stoi(argv[++i]);
    else if (a == "--repo" && i + 1 < argc)
      repo = argv[++i];
    else if (a == "--keep")
      keep = true;
  }
  fs::path root;
  std::uint64_t bytes = 0;
  if (tree) {
    root = *tree;
    // A tree passed in belongs to the caller, so it must survive the removal at the end.
    keep = true;
    bytes = tracked_bytes(root);
  } else {
    std::string pattern = (fs::temp_directory_path() / "plaxon-files-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a mutable string.
    root = ::mkdtemp(pattern.data());
    fmt::print("generating {} files under {}\n", files, root.string());
    bytes = generate(root, files);
    // Both `git ls-files` and `git grep` work from the index. Without this `add` they would find
    // none of the generated files.
    std::system(("git -C " + quote(root) + " init -q && git -C " + quote(root) + " add -A").c_str());
  }
  if (search_rounds > 0) {
    search_side_by_side(root, bytes, "rare_marker_token", search_rounds);
  } else {
    bench_tree("generated tree", root, bytes, "rare_marker_token");
    bench_tree("this repository", repo, tracked_bytes(repo), "Result<");
  }
  if (!keep) fs::remove_all(root);
  return 0;
}
