// The report check (ReportCheck.cpp) on this binary itself: the probes run
// in a child of the test with a log path of the test's own; one starts a
// program that writes a report where the sanitizers would, one starts a
// program that writes none.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

/// The children's log path the check gave this process.
std::string childrensLogPath() {
  std::string options = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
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

struct Run {
  int status = 0;
  std::string output;
};

/// This binary with only the probes, reporting under `directory`.
Run runProbes(const std::string& directory) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
        entry.rfind("TSAN_OPTIONS=", 0) == 0)
      continue;
    environment.push_back(entry);
  }
  environment.push_back("ASAN_OPTIONS=log_path=" + directory + "/asan");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const char* argv[] = {"probes", "--gtest_also_run_disabled_tests", "--gtest_filter=ReportProbe.*", nullptr};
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

}  // namespace
