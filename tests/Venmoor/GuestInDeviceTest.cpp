// The real guest inside a booted simulated device, started the way a person
// or a test does it: simplatctl run UDID Venmoor …
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <thread>

#include "SimulatorIPC/IPC.hpp"
#include "platform/World.hpp"

namespace {

namespace fs = std::filesystem;

// Starts the guest through shell commands against a booted simulated device and judges it by its
// output, exit status and log. The suite setup creates one world directory and one device, and the
// tests share both through static fields, so anything a test changes on the device stays for the
// next one. Commands return an exit status with captured standard output, while the guest's own
// messages are read from its log file under the device's data directory. The tests search that log
// for substrings and do not compare it as a whole.
struct Outcome {
  std::string output;
  // Stays -1 when the pipe could not be opened or the command did not exit normally, a value no
  // real exit status has.
  int status = -1;
};

std::string binary(const std::string& name) { return std::string(PLAXON_BINARY_DIR) + "/bin/" + name; }

class GuestInDevice : public ::testing::Test {
 protected:
  static inline fs::path root;
  // Static because the suite hooks are static and each test gets a fixture object of its own.
  static inline std::string udid;

  // The arguments are spliced into a shell line unquoted, so callers must quote JSON themselves.
  // Standard error is dropped, which keeps the output comparable byte for byte.
  static Outcome simplatctl(const std::string& arguments) {
    auto command = binary("simplatctl") + " --root " + root.string() + " " + arguments + " 2>/dev/null";
    Outcome run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    // Reads to the end before pclose, so the child cannot block on a full pipe. Appending by count
    // keeps whatever bytes arrive, zero bytes included.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
  }

  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("venmoor-world-" + std::to_string(::getpid()));
    fs::create_directories(root);
    ASSERT_EQ(simplatctl("init").status, 0);
    // Its devices end with this binary.
    simplat::World(root.string()).setOwner(::getpid());
    udid = simplatctl(
               "create Guest com.apple.CoreSimulator.SimDeviceType.iPhone-15 "
               "com.apple.CoreSimulator.SimRuntime.iOS-17-2")
               .output;
    // The id is placed in the middle of later command lines, where a trailing newline would end
    // the command early.
    if (!udid.empty() && udid.back() == '\n') udid.pop_back();
    ASSERT_FALSE(udid.empty());
    // Output goes to /dev/null here, so a process that outlives the boot command cannot hold a
    // pipe open and stall the setup, as it could with the helper's read loop.
    ASSERT_EQ(
        std::system(
            (binary("simplatctl") + " --root " + root.string() + " boot " + udid + " --wait >/dev/null 2>&1").c_str()),
        0);
  }
  static void TearDownTestSuite() {
    // The shutdown comes first, because the next step deletes the directory holding the device's
    // data.
    std::system((binary("simplatctl") + " --root " + root.string() + " shutdown " + udid + " >/dev/null 2>&1").c_str());
    fs::remove_all(root);
  }

  // A log that does not exist reads as an empty string, so a search for a line fails as an
  // ordinary expectation.
  std::string guestLog() const {
    std::ifstream in(root / "Devices" / udid / "data" / "Library" / "Logs" / "Venmoor.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(GuestInDevice, RpcPrintsThePingResult) {
  auto run = simplatctl("run " + udid + " Venmoor rpc '{\"version\":6,\"id\":\"a\",\"command\":{\"ping\":{}}}'");
  EXPECT_EQ(run.output, "{\"id\":\"a\",\"result\":{\"answers\":[],\"exitCode\":0},\"version\":6}\n");
  EXPECT_EQ(run.status, 0);

  // The quotes pass an argument that is present but empty. With no request to take an id from, the
  // reply has none, and its exit code 1 is also the process's status.
  auto empty = simplatctl("run " + udid + " Venmoor rpc ''");
  EXPECT_EQ(empty.output,
            "{\"result\":{\"answers\":[],\"error\":\"invalid request size\",\"exitCode\":1},\"version\":6}\n");
  EXPECT_EQ(empty.status, 1);
}

TEST_F(GuestInDevice, ServeExitsAfterItsStartupTimeout) {
  auto socket = (root / "serve.sock").string();
  // Taken before the launch, so the measured time includes starting the guest. Only a lower bound
  // is checked, and a slow machine cannot break it.
  auto started = std::chrono::steady_clock::now();
  auto run = simplatctl("run " + udid + " Venmoor serve " + socket + " --startup-timeout 1");
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto log = guestLog();
  EXPECT_NE(log.find("[BridgeServer] serving on " + socket + " (idle timeout 300s)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[BridgeServer] initial client timeout; exiting\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(GuestInDevice, TheCommandLineWithoutAServiceShowsUsage) {
  auto run = simplatctl("run " + udid + " Venmoor");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(guestLog().find("Usage: "), std::string::npos);
}

// With no thread to watch the client, a stream could never be cancelled:
// the server does not run it, ends that connection, and serves the next.
TEST_F(GuestInDevice, ServeWithoutThreadsRunsNoStreamAndServesTheNextClient) {
  ASSERT_EQ(simplatctl("fault guest-no-threads " + udid).status, 0);
  auto socket = (root / "nothreads.sock").string();
  Outcome served;
  // The command blocks until the guest exits, so it runs on its own thread. That thread writes the
  // outcome, which is read only after the join and so needs no lock.
  std::thread server(
      [&] { served = simplatctl("run " + udid + " Venmoor serve " + socket + " --startup-timeout 20"); });
  auto connect = [&] {
    // The socket appears only once the guest is up. The pauses alone add up to 200 times 50 ms, or
    // 10 seconds, before -1 is returned.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (auto fd = SimulatorIPC::IPCSocket::connect(socket, 10)) return *fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  };
  // The span borrows the string's bytes. A temporary string lives until the end of the full
  // expression, so the result must be used within the same call and not stored.
  auto frame = [](const std::string& text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  int streaming = connect();
  if (streaming < 0) {
    // FAIL returns from the test, and destroying a thread that is still joinable would terminate
    // the process.
    server.join();
    FAIL() << "the guest did not serve";
  }
  SimulatorIPC::IPCSocket::writeFrame(
      streaming, frame(R"({"version":6,"id":"s","command":{"accessibility":{"action":{"deviceSettingChanges":)"
                       R"({"setting":"reduce-motion"}}}}})"));
  // The connection ends without an answer.
  EXPECT_THROW(SimulatorIPC::IPCSocket::readFrame(streaming), SimulatorIPC::IPCError);
  ::close(streaming);

  // The next client is served; its shutdown ends the server once the reply is read.
  std::string reply;
  if (int next = connect(); next >= 0) {
    // An IPC error is swallowed so that the join and the clearing of the fault still run. The
    // reply then stays empty or partial to the exchange, and the expectations below report it.
    try {
      SimulatorIPC::IPCSocket::writeFrame(next, frame(R"({"version":6,"id":"p","command":{"ping":{}}})"));
      auto bytes = SimulatorIPC::IPCSocket::readFrame(next);
      reply.assign(bytes.begin(), bytes.end());
      SimulatorIPC::IPCSocket::writeFrame(next, frame(R"({"version":6,"id":"q","command":{"shutdown":{}}})"));
      SimulatorIPC::IPCSocket::readFrame(next);
    } catch (const SimulatorIPC::IPCError&) {}
    ::close(next);
  }
  server.join();
  // The device outlives this test, so the fault is lifted for whichever test runs next.
  simplatctl("fault clear " + udid);
  EXPECT_EQ(reply, R"({"id":"p","result":{"answers":[],"exitCode":0},"version":6})");
  EXPECT_EQ(served.status, 0);
  auto log = guestLog();
  EXPECT_NE(log.find("[BridgeServer] cannot watch the client while streaming (no thread can start: "),
            std::string::npos)
      << log;
}

}  // namespace
