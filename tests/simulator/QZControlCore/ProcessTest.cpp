// Real child processes: exit statuses, policies, captures, input, time-outs,
// cancellation and the launch's descriptor hygiene.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/Subprocess.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {
namespace {

// Wraps a script in /bin/sh -c, so tests can produce output, exit codes and signals in one line.
Subprocess shell(const std::string& script, Subprocess::Environment env = Subprocess::Environment::zdxDefault()) {
  return Subprocess{"/bin/sh", {"-c", script}, std::move(env)};
}

// Signal 0 delivers nothing and only checks the pid. An ended child that nobody has waited for
// still counts as existing, so false also means that it was reaped.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SubprocessRun, CapturesOutputAndErrorAsText) {
  HostSubprocessLauncher host;
  auto done =
      shell("printf 'hello\\n\\n'; printf oops >&2").run(host, Input::closed(), ExitPolicy::mustExitZero(), 30.0);
  // Only one newline is removed from the end of the captured text: "hello\n\n" becomes "hello\n".
  EXPECT_EQ(done.standardOutput, "hello\n");
  EXPECT_EQ(done.standardError, "oops");
  EXPECT_EQ(done.terminationStatus, TerminationStatus::exited(0));
  EXPECT_EQ(done.executable, "/bin/sh");
}

TEST(SubprocessRun, InvalidUtf8IsDecodedLenientlyNotDropped) {
  HostSubprocessLauncher host;
  auto done = shell("printf 'ok\\377\\n'").run(host, Input::closed(), ExitPolicy::mustExitZero(), 30.0);
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the text around it survives.
  EXPECT_EQ(done.standardOutput, "ok\xEF\xBF\xBD");
}

TEST(SubprocessRun, ExitStatusesDecodeFromRealChildren) {
  HostSubprocessLauncher host;
  struct Case {
    std::string script;
    TerminationStatus expected;
  };
  // In the shell, $$ is its own pid, so the last two scripts end by a real signal and not by an
  // exit code such as 137.
  const Case cases[] = {
      {"exit 0", TerminationStatus::exited(0)},
      {"exit 3", TerminationStatus::exited(3)},
      {"kill -9 $$", TerminationStatus::signalled(9)},
      {"kill -15 $$", TerminationStatus::signalled(15)},
  };
  for (const auto& c : cases) {
    // The policy must accept any ending here, because mustExitZero would throw for three of the
    // four cases before the status could be compared.
    auto done = shell(c.script).run(host, Input::closed(), ExitPolicy::any(), 30.0);
    EXPECT_EQ(done.terminationStatus, c.expected) << c.script;
  }
}

TEST(SubprocessRun, UnacceptableTerminationCarriesCapturedErrorMessage) {
  HostSubprocessLauncher host;
  auto logger = std::make_shared<RecordingLogger>();
  Subprocess p = shell("echo bad >&2; exit 3");
  try {
    // loggerCapturingErrorMessage serves two ends: it logs the child's error lines and keeps the
    // text, which the thrown error then appends after the colon.
    p.run(host, Output<std::string>::string(), Output<std::string>::loggerCapturingErrorMessage(logger),
          Input::closed(), ExitPolicy::mustExitZero(), 30.0);
    FAIL() << "no error";
  } catch (const SubprocessError& error) {
    auto* c = error.as<SubprocessError::UnacceptableTermination>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status, TerminationStatus::exited(3));
    EXPECT_TRUE(error.description().ends_with(") exited with code 3, which is not acceptable: bad"))
        << error.description();
  }
  EXPECT_TRUE(logger->contains("bad"));
  try {
    // This overload does not capture an error message that way, so the description of the same
    // failure ends without the child's text.
    p.run(host, Input::closed(), ExitPolicy::mustExitZero(), 30.0);
    FAIL() << "no error";
  } catch (const SubprocessError& error) {
    EXPECT_TRUE(error.description().ends_with("which is not acceptable")) << error.description();
  }
}

TEST(SubprocessRun, ErrorMessageKeepsTheLast200Bytes) {
  HostSubprocessLauncher host;
  auto logger = std::make_shared<RecordingLogger>();
  // printf pads to 300 digits and tr turns them into a, then Z follows, which makes 301 bytes.
  // Keeping the last 200 leaves 199 times a and the Z, so the back() check proves that the front
  // was cut and not the end.
  auto started = shell("printf '%0300d' 0 | tr 0 a >&2; printf Z >&2")
                     .start(host, Output<std::monostate>::nullDevice(),
                            Output<std::string>::loggerCapturingErrorMessage(logger), Input::closed());
  started.running.terminationStatus();
  std::string captured = started.captureErr();
  EXPECT_EQ(captured.size(), 200u);
  EXPECT_EQ(captured.back(), 'Z');
}

TEST(SubprocessRun, TimeOutTerminatesTheChildThenFails) {
  HostSubprocessLauncher host;
  // With exec the sleep replaces the shell, so ending the child ends the sleep too and no
  // grandchild remains.
  Subprocess p = shell("exec sleep 30");
  try {
    p.run(host, Input::closed(), ExitPolicy::any(), 0.5);
    FAIL() << "no time-out";
  } catch (const SubprocessError& error) {
    auto* c = error.as<SubprocessError::TimedOut>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(error.description(),
              "Process " + std::to_string(c->processIdentifier) + " (/bin/sh) did not terminate within 0.5 seconds");
    // The pid must be gone when the error reaches the caller, which means that the child was not
    // only signalled but also reaped.
    EXPECT_FALSE(processExists(c->processIdentifier));
  }
}

TEST(SubprocessRun, TimeOutEscalatesToSigkillForAChildIgnoringSigterm) {
  HostSubprocessLauncher host;
  auto logger = std::make_shared<RecordingLogger>();
  Subprocess p = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  // Set by the child's first output line, which the script prints after its trap. Terminating
  // earlier could end the shell by SIGTERM, and the escalation would not be tested.
  auto ready = std::make_shared<AsyncEvent<void>>();
  auto started = p.start(host, Output<std::monostate>::lines([ready](const std::string&) { ready->happen(); }),
                         Output<std::monostate>::closed(), Input::closed(), logger);
  ready->wait(20.0, "the trap to be set");
  // SIGTERM is ignored, so after 0.5 seconds SIGKILL follows; the returned status names signal 9,
  // the one that really ended the child.
  auto status = started.running.terminate(SIGTERM, 0.5);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, TerminationStatus::signalled(9));
  EXPECT_TRUE(logger->contains("didn't exit after wait for 0.5 seconds for sending signal 15, sending SIGKILL now."));
}

TEST(SubprocessRun, WaitAfterSigkillIsBounded) {
  // An exit that is never published (as with a launcher whose wait never
  // reports): terminate() gives up after the bounded wait instead of hanging.
  pid_t pid = HostSubprocess::spawn("/bin/sleep", {"30"}, {}, std::nullopt, std::nullopt, std::nullopt);
  auto logger = std::make_shared<RecordingLogger>();
  RunningSubprocess running{pid, std::make_shared<ExitBroadcast>(), logger};
  // Nobody publishes to this ExitBroadcast, so the call waits 0.1 seconds after SIGTERM and then
  // the full 10 seconds after SIGKILL. Having seen no exit, it returns no status.
  EXPECT_EQ(running.terminate(SIGTERM, 0.1), std::nullopt);
  EXPECT_TRUE(logger->contains("did not exit within 10.0 seconds of SIGKILL"));
  int status = 0;
  // The child was spawned without a launcher that waits for it, so the test reaps it here;
  // otherwise it would stay a zombie.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(SubprocessRun, CancelledWaitFailsAndLeavesTheProcessAlone) {
  HostSubprocessLauncher host;
  std::stop_source stop;
  // Requests the stop from another thread, because the main thread is blocked in
  // terminationStatus(). The child sleeps for 30 seconds, so the stop comes well before its exit.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto started =
      shell("exec sleep 30")
          .start(host, Output<std::monostate>::nullDevice(), Output<std::monostate>::nullDevice(), Input::closed());
  EXPECT_THROW(started.running.terminationStatus(stop.get_token()), CancellationError);
  // A std::thread that is still joinable when destroyed ends the whole program, so it is joined
  // before the remaining checks.
  canceller.join();
  // Cancelling ends the wait, not the process. The caller still owns the child and ends it
  // explicitly on the next line.
  EXPECT_TRUE(processExists(started.running.processIdentifier));
  EXPECT_EQ(started.running.terminate(SIGKILL, 5.0), TerminationStatus::signalled(9));
}

TEST(SubprocessRun, FailedWaitIsReportedAsFailureNotCleanExit) {
  // With SIGCHLD ignored the kernel reaps children itself, so waitpid fails.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // The disposition holds for the whole process, so the old one is saved here and restored before
  // the first assertion, which could leave the test early.
  sigaction(SIGCHLD, &ignore, &previous);
  HostSubprocessLauncher host;
  auto logger = std::make_shared<RecordingLogger>();
  // Carries the error out of the catch block, so that it can be examined after the signal handling
  // is back to normal.
  std::optional<SubprocessError> failure;
  try {
    shell("exit 0").run(host, Input::closed(), ExitPolicy::mustExitZero(), 30.0, logger);
  } catch (const SubprocessError& error) {
    failure = error;
  }
  sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(failure.has_value());
  auto* c = failure->as<SubprocessError::UnacceptableTermination>();
  ASSERT_NE(c, nullptr);
  // The child did exit with 0, but its status was lost. The result must say that the wait failed
  // instead of passing as an accepted exit.
  EXPECT_EQ(c->status.kind(), TerminationStatus::Kind::waitFailed);
  EXPECT_TRUE(logger->contains("Failed to get the exit status with waitpid: "));
}

TEST(SubprocessLaunch, MissingExecutableFailsWithLaunchFailedAndLeaksNothing) {
  HostSubprocessLauncher host;
  // Creates the two shared objects before counting, so descriptors they open for themselves are
  // not mistaken for a leak.
  Reactor::shared();
  Executor::shared();
  int before = countOpenDescriptors();
  try {
    Subprocess{"/nonexistent/tool", {}}.run(host, Input::data(dataFrom("x")), ExitPolicy::any(), 5.0);
    FAIL() << "launched";
  } catch (const SubprocessError& error) {
    EXPECT_EQ(error.description(), "Failed to launch /nonexistent/tool: No such file or directory");
  }
  // Polled, since descriptors may be closed on another thread shortly after run() has failed.
  EXPECT_TRUE(eventually([&] { return countOpenDescriptors() <= before; }));
}

TEST(SubprocessLaunch, ChildGetsOnlyTheGivenDescriptorsAndDefaultSignals) {
  int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the child
  ASSERT_GE(stray, 3);
  // Ignored and blocked signals are inherited through fork and exec. Changing both in the parent
  // makes the test fail unless the launch resets them in the child.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  HostSubprocessLauncher host;
  auto running = Subprocess{"/bin/sleep", {"30"}}.launch(host, Output<std::monostate>::nullDevice(),
                                                         Output<std::monostate>::closed(), Input::closed());
  // The launch has happened by now, so the test's own signal mask can be restored without
  // affecting the child.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(stray);
  auto procDir = "/proc/" + std::to_string(running.processIdentifier);
  // The program may open files of its own for a moment while it starts.
  auto descriptors = [&] {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(procDir + "/fd")) names.push_back(entry.path().filename());
    return names;
  };
  // Only standard output was given a target; input and error are closed. Descriptor 1 alone must
  // remain, so neither stray nor a descriptor of the launcher has come through.
  EXPECT_TRUE(eventually([&] { return descriptors() == std::vector<std::string>{"1"}; }));
  // Read before terminate(), because the /proc entry disappears once the child has been reaped.
  std::string status = readFile(procDir + "/status");
  running.terminate(SIGKILL, 5.0);
  // The standard signals (1 to 31); the C library reserves some real-time ones.
  auto mask = [&](const std::string& field) {
    auto at = status.find(field + ":\t");
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7FFFFFFFull;
  };
  EXPECT_EQ(mask("SigBlk"), 0u) << status;
  EXPECT_EQ(mask("SigIgn"), 0u) << status;
}

TEST(SubprocessLaunch, EnvironmentIsExactlyWhatWasResolved) {
  HostSubprocessLauncher host;
  auto done = Subprocess{"/usr/bin/env", {}, Subprocess::Environment::exact({{"A", "1"}, {"B", "x=y"}})}.run(
      host, Input::closed(), ExitPolicy::mustExitZero(), 30.0);
  // The comparison covers the complete output of env, so any inherited variable, PATH included,
  // would break it. The value "x=y" keeps its own equals sign.
  EXPECT_EQ(done.standardOutput, "A=1\nB=x=y");
}

TEST(SubprocessLaunch, InputIsDeliveredThenEnds) {
  HostSubprocessLauncher host;
  auto source = InputSource::make();
  // A and B are written before a process exists and must wait in the source; C is written while
  // cat runs. The output "ABC" shows that nothing is lost or reordered at the start.
  source->write(dataFrom("A"));
  source->write(dataFrom("B"));
  auto started = Subprocess{"/bin/cat", {}}.start(host, Output<std::string>::string(), Output<std::monostate>::closed(),
                                                  Input::source(source));
  source->writeAndWait(dataFrom("C"));
  // cat ends only at the end of its input, so without finish() the wait for its status below would
  // not return.
  source->finish();
  source->write(dataFrom("D"));  // after finish: dropped
  EXPECT_EQ(started.running.terminationStatus(), TerminationStatus::exited(0));
  EXPECT_EQ(started.captureOut(), "ABC");
  // The source has already served one process, so a second start with it must be refused rather
  // than give cat an input that has been used up.
  auto again = [&] {
    Subprocess{"/bin/cat", {}}.start(host, Output<std::string>::string(), Output<std::monostate>::closed(),
                                     Input::source(source));
  };
  EXPECT_THROW(again(), SubprocessError);

  auto fixed = Subprocess{"/bin/cat", {}}.run(host, Input::data(dataFrom("bytes")), ExitPolicy::mustExitZero(), 30.0);
  EXPECT_EQ(fixed.standardOutput, "bytes");
}

TEST(SubprocessLaunch, LinesArriveInOrderBeforeTheExitIsPublished) {
  HostSubprocessLauncher host;
  auto lines = std::make_shared<LockedVector<std::string>>();
  // The last line has no newline, but it must be delivered as a line when the output ends.
  auto running = shell("printf 'one\\ntwo\\nthree'")
                     .launch(host, Output<std::monostate>::lines([lines](const std::string& l) { lines->push(l); }),
                             Output<std::monostate>::closed(), Input::closed());
  running.terminationStatus();
  // Polls the count instead of reading it once, so callbacks still running on another thread have
  // time to finish.
  EXPECT_TRUE(eventually([&] { return lines->size() == 3; }));
  EXPECT_EQ(lines->snapshot(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(SubprocessLaunch, FileOutputReplacesTheOldContent) {
  TemporaryFolder dir;
  auto path = dir.path() / "out.txt";
  // The old content is longer than the new, so a file that was overwritten but not truncated would
  // show its tail after "new".
  std::ofstream(path) << "a much longer old content";
  HostSubprocessLauncher host;
  auto done = shell("printf new")
                  .run(host, Output<std::filesystem::path>::file(path), Output<std::monostate>::closed(),
                       Input::closed(), ExitPolicy::mustExitZero(), 30.0);
  // For a file target the captured value is the path; the content has to be read from the file.
  EXPECT_EQ(done.standardOutput, path);
  EXPECT_EQ(readFile(path), "new");
  auto fresh = dir.path() / "fresh.txt";
  shell("true").run(host, Output<std::filesystem::path>::file(fresh), Output<std::monostate>::closed(), Input::closed(),
                    ExitPolicy::mustExitZero(), 30.0);
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  // Masks out the file type bits. A file created by the launch is writable by its owner and
  // readable by everybody.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(SubprocessLaunch, WithRunningTerminatesAfterAFailingBody) {
  std::optional<RunningSubprocess> seen;
  EXPECT_THROW(shell("exec sleep 30")
                   .withRunning(Output<std::monostate>::nullDevice(), Output<std::monostate>::nullDevice(),
                                Input::closed(), 5.0, nullptr,
                                [&](RunningSubprocess& running) -> int {
                                  // Copies the handle out of the body, since the exception leaves
                                  // withRunning() without a result and the child's end is checked
                                  // afterwards.
                                  seen = running;
                                  throw std::runtime_error("body failed");
                                }),
               std::runtime_error);
  ASSERT_TRUE(seen);
  // The body's exception reaches the caller unchanged, and by then the child has been ended with
  // SIGTERM and its status recorded, well before its 30 seconds are over.
  EXPECT_EQ(seen->observedTerminationStatus(), TerminationStatus::signalled(SIGTERM));
}

TEST(SubprocessLaunch, SignalsAreNotSentAfterTheExitIsPublished) {
  HostSubprocessLauncher host;
  auto running =
      shell("exit 0").launch(host, Output<std::monostate>::closed(), Output<std::monostate>::closed(), Input::closed());
  running.terminationStatus();
  // The child has been reaped, so its pid may already belong to another process. terminate()
  // returns the known status, which stays exited(0).
  EXPECT_EQ(running.terminate(SIGTERM, 0.0), TerminationStatus::exited(0));
}

// Reports that it cannot connect an input. Its spawn() throws a different error type, which lets
// the test below tell a refusal before spawning from a launch that got through.
class LauncherWithoutInput final : public SubprocessLauncher {
 public:
  bool supportsStandardInput() const override { return false; }
  LaunchedProcess spawn(const Subprocess&, std::optional<int>, std::optional<int>, std::optional<int>,
                        const LoggerPtr&) override {
    throw std::logic_error("not reached");
  }
};

TEST(SubprocessLaunch, LauncherWithoutInputRefusesAnyInputButClosed) {
  LauncherWithoutInput launcher;
  Subprocess p{"/bin/true", {}};
  // All three inputs need a connection. Each must fail with SubprocessError; a std::logic_error
  // would mean that the check came after spawn().
  for (const auto& input : {Input::nullDevice(), Input::data(dataFrom("x")), Input::source(InputSource::make())}) {
    try {
      p.launch(launcher, Output<std::monostate>::closed(), Output<std::monostate>::closed(), input);
      FAIL();
    } catch (const SubprocessError& error) {
      EXPECT_EQ(error.description(),
                "Cannot give /bin/true a standard input: its launcher provides no way of connecting one");
    }
  }
  // A closed input needs no connection, so the launch passes the check; the std::logic_error
  // proves that spawn() was reached.
  EXPECT_THROW(p.launch(launcher, Output<std::monostate>::closed(), Output<std::monostate>::closed(), Input::closed()),
               std::logic_error);
}

}  // namespace
}  // namespace QZControlCore
