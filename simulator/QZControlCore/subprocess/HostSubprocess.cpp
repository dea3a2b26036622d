// posix_spawn with explicit file actions: dup2 the given descriptors onto
// 0, 1 and 2, close the standard numbers that were not given, and close
// everything from 3 up. Signals are reset in the child through the spawn
// attributes.
#include "QZControlCore/subprocess/HostSubprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "QZControlCore/runtime/Reactor.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"

namespace QZControlCore {

// Starts a child process and reports its end. The launcher resolves the environment and calls
// HostSubprocess::spawn, which turns the three optional descriptors into file actions, builds the
// argument and environment arrays and returns the pid. The LaunchedProcess pairs that pid with a
// closure over exitStatLoc; nothing here waits for the child until the closure is called.
// exitStatLoc then waits through the reactor, or on a thread when that cannot be set up, and both
// ways lead to reap, which calls done once with the status or an error code.
LaunchedProcess HostSubprocessLauncher::spawn(const Subprocess& subprocess, std::optional<int> standardInput,
                                              std::optional<int> standardOutput, std::optional<int> standardError,
                                              const LoggerPtr& logger) {
  auto environment = subprocess.environment.resolved(currentEnvironment());
  pid_t pid = HostSubprocess::spawn(subprocess.executable, subprocess.arguments, environment, standardInput,
                                    standardOutput, standardError);
  return LaunchedProcess{pid, [pid, logger](std::function<void(WaitResult)> done) {
                           HostSubprocess::exitStatLoc(pid, logger, std::move(done));
                         }};
}

namespace {

// NUL-terminated copies that live for the duration of the spawn call.
struct CStringArray {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStringArray(std::vector<std::string> texts) : storage(std::move(texts)) {
    // Taken once storage has its final contents: a later insertion, or a copy of this object,
    // would leave pointers aimed at the wrong strings. The closing null marks the end for
    // posix_spawn.
    for (auto& text : storage) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

// Descriptors below 3 would be clobbered by the dup2 actions onto 0..2; move
// them out of the way first (the copies are closed after the spawn).
struct SpawnDescriptors {
  std::optional<int> given[3];
  std::vector<int> temporary;
  int error = 0;
  SpawnDescriptors(std::optional<int> in, std::optional<int> out, std::optional<int> err) : given{in, out, err} {
    for (auto& fd : given) {
      // With input 1 and output 0, copying 1 onto 0 would destroy the output descriptor before its
      // turn. Copies at 3 or above keep both sources intact, and close-on-exec keeps them out of
      // other programs started meanwhile.
      if (fd && *fd < 3) {
        int copy = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
          // Recorded rather than thrown, because a constructor that throws skips its destructor
          // and would leak the copies already made.
          error = errno;
          return;
        }
        temporary.push_back(copy);
        fd = copy;
      }
    }
  }
  ~SpawnDescriptors() {
    for (int fd : temporary) ::close(fd);
  }
};

[[noreturn]] void launchFailed(const std::string& executable, int code) {
  throw SubprocessError(SubprocessError::LaunchFailed{executable, systemErrorText(code)});
}

}  // namespace

pid_t HostSubprocess::spawn(const std::string& executable, const std::vector<std::string>& arguments,
                            const EnvironmentMap& environment, std::optional<int> standardInput,
                            std::optional<int> standardOutput, std::optional<int> standardError) {
  SpawnDescriptors descriptors(standardInput, standardOutput, standardError);
  if (descriptors.error != 0) launchFailed(executable, descriptors.error);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) launchFailed(executable, rc);
  posix_spawnattr_t attributes;
  auto destroy = [&](bool withAttributes) {
    if (withAttributes) posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  };
  for (int target = 0; target < 3; ++target) {
    int rc = descriptors.given[target] ? posix_spawn_file_actions_adddup2(&actions, *descriptors.given[target], target)
                                       : posix_spawn_file_actions_addclose(&actions, target);
    if (rc != 0) {
      destroy(false);
      launchFailed(executable, rc);
    }
  }
  // File actions run in the order added, so this has to follow the dup2 actions, whose sources it
  // closes.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) {
    destroy(false);
    launchFailed(executable, rc);
  }
  if (int rc = posix_spawnattr_init(&attributes)) {
    destroy(false);
    launchFailed(executable, rc);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Otherwise the child would inherit the caller's blocked mask, and ignored signals stay ignored
  // across exec. Both sets take effect only through the flags set last.
  int rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    destroy(true);
    launchFailed(executable, rc);
  }

  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (const auto& [name, value] : environment) envp.push_back(name + "=" + value);
  CStringArray argumentVector(std::move(argv)), environmentVector(std::move(envp));

  pid_t pid = 0;
  // posix_spawn returns its error rather than setting errno, and pid is meaningful only when it
  // returns 0.
  rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argumentVector.pointers.data(),
                   environmentVector.pointers.data());
  destroy(true);
  if (rc != 0) launchFailed(executable, rc);
  return pid;
}

namespace {

// glibc's <sys/pidfd.h> lacks C linkage under C++; call the system call itself.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void reap(pid_t pid, const LoggerPtr& logger, const std::function<void(WaitResult)>& done) {
  int status = 0;
  pid_t result;
  do {
    // On the reactor path the child has exited and the first call collects it at once; on the
    // thread path it may still run, so 0 leads to the blocking call. An interrupted wait starts
    // over.
    result = waitpid(pid, &status, WNOHANG);
    if (result == 0) result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result == pid) return done(status);
  // Read before logging, which may change errno.
  int code = result < 0 ? errno : ECHILD;
  if (logger) logger->error()->log("Failed to get the exit status with waitpid: " + systemErrorText(code));
  done(std::unexpected(code));
}

}  // namespace

void HostSubprocess::exitStatLoc(pid_t pid, LoggerPtr logger, std::function<void(WaitResult)> done) {
  auto queue = SerialQueue::make("com.zembra.qzcontrolcore.subprocess.wait");
  int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) {
    try {
      // The callback just passes the work to the queue, so waitpid and done are not called from it
      // directly. logger and done are captured as copies, leaving the originals for the thread
      // below if watch throws.
      Reactor::shared().watch(pidfd, Reactor::Interest::readable, [queue, pid, logger, done] {
        queue->async([pid, logger, done] { reap(pid, logger, done); });
      });
      ::close(pidfd);
      return;
    } catch (const PosixError&) {
      ::close(pidfd);
    }
  }
  // No pidfd (the child is already gone, or the kernel lacks them): the
  // wait call itself tells, on a thread of its own.
  std::thread([pid, logger = std::move(logger), done = std::move(done)] { reap(pid, logger, done); }).detach();
}

}  // namespace QZControlCore
