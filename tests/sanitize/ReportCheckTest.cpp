// The report check (ReportCheck.cpp) on this binary itself: the probes run
// in a child of the test with a log path of the test's own; one starts a
// program that writes a report where the sanitizers would, one starts a
// program that writes none, one starts report_probe, whose report of a
// real fault of each sanitizer of the build must come whole (its stack
// included) though another thread ends the program as it is written.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

/// The children's log path the check gave this process in `variable`.
std::string childrensLogPath(const char* variable = "ASAN_OPTIONS") {
  std::string options = ::getenv(variable) ? ::getenv(variable) : "";
  auto at = options.find("log_path=");
  if (at == std::string::npos) return "";
  at += std::strlen("log_path=");
  return options.substr(at, options.find(':', at) - at);
}

/// Runs `script` under sh; its exit status.
int runShell(const std::string& script, const std::string& argument) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ReportProbe, DISABLED_StartsAProgramThatReports) {
  auto path = childrensLogPath();
  ASSERT_FALSE(path.empty());
  // As AddressSanitizer names it with log_exe_name: <log path>.<program>.<pid>.
  EXPECT_EQ(runShell(R"(printf 'ERROR: AddressSanitizer: probe report\n' > "$1.probe.$$")", path), 0);
}

TEST(ReportProbe, DISABLED_StartsAProgramThatDoesNotReport) { EXPECT_EQ(runShell("true", ""), 0); }

/// Runs report_probe with the fault and ending in REPORT_PROBE ("asan _exit").
TEST(ReportProbe, DISABLED_StartsAProgramThatReportsAsItEnds) {
  const char* probe = ::getenv("REPORT_PROBE");
  ASSERT_NE(probe, nullptr);
  EXPECT_NE(runShell(std::string("exec \"$1\" ") + probe, PLAXON_BINARY_DIR "/bin/report_probe"), 0);
}

struct Run {
  int status = 0;
  std::string output;
};

/// This binary with the probes of `filter`, reporting under `directory`,
/// with `extra` in its environment.
Run runProbes(const std::string& directory, const std::string& filter = "ReportProbe.*:-*ReportsAsItEnds",
              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
        entry.rfind("TSAN_OPTIONS=", 0) == 0)
      continue;
    environment.push_back(entry);
  }
  bool ownAsanOptions = false;
  for (const auto& entry : extra) ownAsanOptions = ownAsanOptions || entry.rfind("ASAN_OPTIONS=", 0) == 0;
  if (!ownAsanOptions) environment.push_back("ASAN_OPTIONS=log_path=" + directory + "/asan");
  environment.insert(environment.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    auto selection = "--gtest_filter=" + filter;
    const char* argv[] = {"probes", "--gtest_also_run_disabled_tests", selection.c_str(), nullptr};
    ::execve("/proc/self/exe", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Run run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST(ReportCheck, AReportOfAProgramATestStartedFailsThatTestOnly) {
  char pattern[] = "/tmp/report-check.XXXXXX";
  std::string directory = ::mkdtemp(pattern);
  auto run = runProbes(directory);
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_NE(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("[  FAILED  ] ReportProbe.DISABLED_StartsAProgramThatReports"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("[       OK ] ReportProbe.DISABLED_StartsAProgramThatReports"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("ERROR: AddressSanitizer: probe report"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("[  FAILED  ] ReportProbe.DISABLED_StartsAProgramThatDoesNotReport"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("[       OK ] ReportProbe.DISABLED_StartsAProgramThatDoesNotReport"), std::string::npos)
      << run.output;
}

struct Fault {
  const char* probe;     ///< report_probe's arguments
  const char* options;   ///< the sanitizer's options, as scripts/sanitize sets them
  const char* headline;  ///< the report's first line
  const char* frame;     ///< a frame of the faulting thread's stack
};

std::vector<Fault> faultsOfThisBuild() {
  std::vector<Fault> faults;
#ifdef PLAXON_REPORT_ASAN
  for (const char* ending : {"asan _exit", "asan exit"})
    faults.push_back({ending, "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:log_exe_name=1:log_path=%s/asan",
                      "ERROR: AddressSanitizer: heap-use-after-free", " in readAfterFree"});
#endif
#ifdef PLAXON_REPORT_UBSAN
  for (const char* ending : {"ubsan _exit", "ubsan exit"})
    faults.push_back({ending, "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_exe_name=1:log_path=%s/ubsan",
                      "runtime error: signed integer overflow", " in overflowAdd"});
#endif
#ifdef PLAXON_REPORT_TSAN
  for (const char* ending : {"tsan _exit", "tsan exit"})
    faults.push_back({ending, "TSAN_OPTIONS=halt_on_error=1:log_exe_name=1:log_path=%s/tsan",
                      "WARNING: ThreadSanitizer: data race", " in readShared"});
#endif
  return faults;
}

TEST(ReportCheck, EachSanitizersReportComesWholeThoughAnotherThreadEndsTheProgram) {
  auto faults = faultsOfThisBuild();
  if (faults.empty()) GTEST_SKIP() << "a build without sanitizers";
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.probe);
    char pattern[] = "/tmp/report-check.XXXXXX";
    std::string directory = ::mkdtemp(pattern);
    char options[512];
    std::snprintf(options, sizeof options, fault.options, directory.c_str());
    auto run = runProbes(directory, "ReportProbe.DISABLED_StartsAProgramThatReportsAsItEnds",
                         {options, std::string("REPORT_PROBE=") + fault.probe});
    std::filesystem::remove_all(directory);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_NE(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] ReportProbe.DISABLED_StartsAProgramThatReportsAsItEnds"), std::string::npos)
        << run.output;
    // The report's file names its program; the report has its headline and
    // the faulting thread's stack.
    EXPECT_NE(run.output.find(".report_probe."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(fault.headline), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(fault.frame), std::string::npos) << run.output;
  }
}

}  // namespace
