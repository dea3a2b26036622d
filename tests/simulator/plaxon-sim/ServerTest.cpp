// plaxon-sim end to end: the real program over a simulated platform in a
// scratch SIMPLAT_ROOT, driven through its standard streams; and the device
// registry over the same world's device set.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "ServerProcess.hpp"
#include "WorldTools.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/World.hpp"
#include "plaxon-sim/Registry.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Server.hpp"

namespace PlaxonSim {
namespace {

using QZSimulatorControl::SimulatedWorld;

using namespace WorldTools;

// Runs the built programs as child processes against one simulated world and checks what they
// write, how they exit and what they leave on disk. Devices are made and booted through the
// command-line tool, and then requests go to the server one JSON line at a time. Closing its input
// starts the ending: remaining requests are answered, output closes and the exit status follows.
// The world is shared by the tests here, so devices of other tests may be present, and a test
// looks for its own by UDID. The registry test calls the library in this process instead.
TEST(PlaxonSimServer, ScriptedSession) {
  auto udid = createDevice("Scripted");
  control("boot " + udid + " --wait");
  ServerProcess server({binary("plaxon-sim"), "--service", "com.example.screens"});
  EXPECT_EQ(server.errorLine(), "plaxon-sim: no bootstrap port");
  auto ready = json(server.line());
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_TRUE(ready["pid"].is_number_integer());

  server.send(R"({"id":1,"op":"devices"})");
  auto reply = json(server.line());
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["ok"], true);
  // The list may hold devices that other tests left in the world, so the one made here is picked
  // out by its UDID.
  nlohmann::json found;
  for (const auto& device : reply["result"]["devices"]) {
    if (device["udid"] == udid) found = device;
  }
  EXPECT_EQ(found,
            (nlohmann::json{{"udid", udid}, {"name", "Scripted"}, {"state", "booted"}, {"os", "OS 'iOS 17.2'"}}));

  // Without an id there is nobody to answer, so this leaves a line on standard error alone, and
  // the next line on standard output belongs to request 3.
  server.send("{\"op\":\"devices\"");  // cut short, no id
  server.send(R"({"id":3,"op":"Tap"})");
  EXPECT_EQ(server.errorLine(), "plaxon-sim: ignored a malformed request line");
  EXPECT_EQ(json(server.line()), (nlohmann::json{{"id", 3}, {"ok", false}, {"error", "unknown op 'Tap'"}}));

  server.closeInput();
  EXPECT_EQ(server.rest(), "");
  EXPECT_EQ(server.exitStatus(), 0);
}

TEST(PlaxonSimServer, EndOfInputAnswersTheRequestsAlreadyRead) {
  ServerProcess server({binary("plaxon-sim")});
  server.send(R"({"id":1,"op":"devices"})");
  server.send(R"({"id":2,"op":"describe","udid":"0000-NONE"})");
  server.closeInput();
  // The two requests may be answered in either order, so the lines are collected as a set. The
  // ready line is reduced to one word because it carries a pid that changes from run to run.
  std::set<std::string> lines;
  while (auto line = server.line()) lines.insert(json(line).value("event", "") == "ready" ? "ready" : *line);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.contains("ready"));
  EXPECT_TRUE(lines.contains(R"({"error":"no simulator with UDID 0000-NONE","id":2,"ok":false})"));
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with(R"({"id":1,"ok":true)"); }),
      1);
  EXPECT_EQ(server.exitStatus(), 0);
}

/// Requests still running when the grace after the end of input ends are
/// answered with a failure, and the process ends then.
TEST(PlaxonSimServer, TheGraceAfterTheEndOfInputBoundsWhatStillRuns) {
  auto udid = createDevice("Closing");
  control("boot " + udid + " --wait");
  ServerProcess server({binary("plaxon-sim"), "--input-grace", "1"});
  ASSERT_EQ(json(server.line())["event"], "ready");
  // Each press is held for 5 seconds, longer than the grace.
  for (int id : {1, 2})
    server.send(nlohmann::json{{"id", id}, {"op", "tap"}, {"udid", udid}, {"x", 5}, {"y", 5}, {"duration", 5}}.dump());
  server.closeInput();
  EXPECT_EQ(json(server.line()),
            (nlohmann::json{{"id", 1}, {"ok", false}, {"error", "not finished within 1 s of the end of input"}}));
  auto rest = server.rest();
  // Whatever follows, the second request cannot have succeeded: its press lasts 5 seconds and the
  // grace 1 second.
  EXPECT_EQ(rest.find("\"ok\":true"), std::string::npos) << rest;
  EXPECT_EQ(server.exitStatus(), 0);
  control("shutdown " + udid);
}

/// Lines written at once and never reached before the process ends are
/// answered too, each under its id, and counted in a log line.
TEST(PlaxonSimServer, LinesNeverReadAreAnsweredAtTheEndOfInput) {
  auto udid = createDevice("Unread");
  control("boot " + udid + " --wait");
  ServerProcess server({binary("plaxon-sim"), "--input-grace", "1"});
  ASSERT_EQ(json(server.line())["event"], "ready");
  constexpr int count = 400;
  // The lines are joined so that a single write hands them over together, before the input closes.
  std::string lines;
  for (int id = 1; id <= count; ++id)
    lines +=
        nlohmann::json{{"id", id}, {"op", "tap"}, {"udid", udid}, {"x", 5}, {"y", 5}, {"duration", 5}}.dump() + "\n";
  // The last line has no id. It cannot be answered, but it is counted in the log line below.
  lines += R"({"op":"tap","udid":"no id"})";
  server.send(lines);
  server.closeInput();
  std::map<int, std::string> answers;
  while (auto line = server.line()) {
    auto reply = json(line);
    if (!reply.contains("id")) continue;
    // emplace reports false for a key already there, so a request answered twice fails the test.
    EXPECT_TRUE(answers.emplace(reply["id"].get<int>(), reply.value("error", "ok")).second) << *line;
  }
  ASSERT_EQ(answers.size(), std::size_t{count});
  // Request 1 was started and is cut off while running. The others were still waiting behind it,
  // which is why their text says they were not read.
  EXPECT_EQ(answers[1], "not finished within 1 s of the end of input");
  for (int id = 2; id <= count; ++id) EXPECT_EQ(answers[id], "not read within 1 s of the end of input") << id;
  std::string said;
  while (auto line = server.errorLine())
    if (line->find("not carried out") != std::string::npos) said = *line;
  // Of the 401 lines the first was carried out, which leaves 399 with an id and the one without:
  // 400 in all.
  EXPECT_EQ(said,
            "plaxon-sim: 400 request line(s) not carried out (1 without an id): not read within 1 s of the end "
            "of input");
  EXPECT_EQ(server.exitStatus(), 0);
  control("shutdown " + udid);
}

TEST(PlaxonSimServer, HelpAndBadOptions) {
  ServerProcess help({binary("plaxon-sim"), "--help"});
  EXPECT_TRUE(help.rest().starts_with("usage: plaxon-sim [--resources DIR]"));
  EXPECT_EQ(help.exitStatus(), 0);
  // Zero, a negative number, a word and a number above 86400 are all refused with the same text,
  // and nothing is written to standard output before the exit with status 64.
  for (const char* value : {"0", "-1", "x", "1e9"}) {
    ServerProcess bad({binary("plaxon-sim"), "--timeout", value});
    EXPECT_EQ(bad.errorLine(), "plaxon-sim: --timeout takes a number of seconds above 0, up to 86400") << value;
    EXPECT_EQ(bad.rest(), "");
    EXPECT_EQ(bad.exitStatus(), 64);
  }
}

/// The process's peak resident memory in KiB (VmHWM), or 0.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label is six characters long. stol then skips the blanks before the number and stops at
    // the unit after it.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(PlaxonSimServer, AnOverlongLineIsRefusedAndTheServerGoesOn) {
  ServerProcess server({binary("plaxon-sim")});
  ASSERT_EQ(json(server.line())["event"], "ready");
  // Taken after the ready line, so that the memory used by starting up is not counted as growth.
  const long before = peakKiB(server.pid());
  // 64 MiB: sixteen times the limit, sent while the server reads.
  std::string padding(64 * 1024 * 1024, 'x');
  // This is far more than a pipe holds, so the write blocks until the server has read nearly all
  // of the line.
  server.send(R"({"id":7,"op":"devices","pad":")" + padding + R"("})");
  padding = std::string();
  server.send(R"({"id":8,"op":"devices"})");
  // The line is refused, yet its id was read along the way, so the sender still gets an answer
  // under it.
  EXPECT_EQ(json(server.line()),
            (nlohmann::json{{"id", 7}, {"ok", false}, {"error", "request line longer than 4194304 bytes refused"}}));
  EXPECT_EQ(server.errorLine(), "plaxon-sim: request line longer than 4194304 bytes refused");
  auto next = json(server.line());
  EXPECT_EQ(next["id"], 8);
  EXPECT_EQ(next["ok"], true);
  // Growth, not the whole: AddressSanitizer's own start takes over 100 MiB.
  EXPECT_LT(peakKiB(server.pid()) - before, 40 * 1024) << "the line was read in bounded pieces";

  // The line is valid JSON but an array, so the refusal appears in the log and the next answer is
  // already that of request 9.
  server.send("[" + std::string(5 * 1024 * 1024, ' ') + "]");  // no id to answer
  server.send(R"({"id":9,"op":"devices"})");
  EXPECT_EQ(server.errorLine(), "plaxon-sim: request line longer than 4194304 bytes refused");
  EXPECT_EQ(json(server.line())["id"], 9);
  server.closeInput();
  EXPECT_EQ(server.exitStatus(), 0);
}

TEST(PlaxonSimServer, EveryLineWithAnIdIsAnsweredUnderThatIdUnchanged) {
  ServerProcess server({binary("plaxon-sim")});
  ASSERT_EQ(json(server.line())["event"], "ready");
  const std::string notJSON = "request line is not valid JSON: ";
  // The reasons carry the parser's own position. In the first row the bad byte is the 29th: 8
  // characters for the id, 15 for the op and 5 up to the opening quote come before it. A change of
  // key order or spacing in a row therefore changes its expected column.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\":1,\"op\":\"devices\",\"x\":\"\xff\"}",
       notJSON + "parse error at line 1, column 29: syntax error while parsing value - invalid string: "
                 "ill-formed UTF-8 byte"},
      {R"({"id":2,"op":"tap","label":"\ud83d"})",
       notJSON + "parse error at line 1, column 35: syntax error while parsing value - invalid string: "
                 "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"({"id":3,"op":"tap","x":1e999,"y":1})", notJSON + "number overflow parsing '1e999'"},
      {R"({"id":4,"op":"tap")", notJSON + "parse error at line 1, column 19: syntax error while parsing object - "
                                          "unexpected end of input; expected '}'"},
      {R"({"id":5})", "missing parameter 'op'"},
      {R"({"id":6,"op":7})", "wrong type for parameter 'op' (expected text)"},
  };
  for (const auto& [line, reason] : cases) {
    server.send(line);
    // The lines in the table start with {"id": which is six characters, so the character at index
    // 6 is the id. An id of two digits would be cut short here.
    auto id = nlohmann::json::parse(line.substr(6, 1));
    EXPECT_EQ(json(server.line()), (nlohmann::json{{"id", id}, {"ok", false}, {"error", reason}})) << line;
  }
  // The largest ids come back as they were sent, as do the most negative.
  for (const char* id : {"9223372036854775808", "18446744073709551615", "-9223372036854775808"}) {
    server.send(std::string(R"({"id":)") + id + R"(,"op":"Devices"})");
    // Compared as text rather than as parsed JSON, so that the digits themselves have to be the
    // same.
    EXPECT_EQ(server.line(), std::string(R"({"error":"unknown op 'Devices'","id":)") + id + R"(,"ok":false})");
  }
  // Two ids: the last one counts, on an over-long line as on any other.
  server.send(R"({"id":7,"op":"Devices","id":8})");
  EXPECT_EQ(json(server.line())["id"], 8);
  // The last integer id names a line whose last id is no integer.
  server.send(R"({"id":12,"id":"x","op":"devices"})");
  EXPECT_EQ(
      json(server.line()),
      (nlohmann::json{{"id", 12}, {"ok", false}, {"error", "wrong type for parameter 'id' (expected an integer)"}}));
  // The second id comes after 5 MiB of padding, so the server has to follow a refused line to its
  // end to answer under 10 rather than 9.
  server.send(R"({"id":9,"pad":[")" + std::string(5 * 1024 * 1024, 'x') + R"("],"op":"devices","id":10})");
  EXPECT_EQ(json(server.line()),
            (nlohmann::json{{"id", 10}, {"ok", false}, {"error", "request line longer than 4194304 bytes refused"}}));
  server.closeInput();
  EXPECT_EQ(server.exitStatus(), 0);
}

TEST(PlaxonSimServer, TheIdOfALineIsItsLastTopLevelIntegerId) {
  // A later id replaces an earlier one only when it is an integer, so 4 stays when "5", null or
  // 4.5 follows. An id inside a nested object or an array does not count, nor does a key spelled
  // with an escape. The numbers just outside the range from -2^63 to 2^64 - 1 give no id. The line
  // may be unfinished: {"id":4 still gives 4.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"id":12,"op":"tap")", "12"},
      {R"( { "op" : "tap", "udid":"A", "x": 1.5, "id" : -3 ,)", "-3"},
      {R"({"op":"tap","points":[1,{"id":2}],"id":4})", "4"},
      {R"({"op":"t\"x","id":4})", "4"},
      {R"({"id":4,"op":"t","id":5})", "5"},
      {R"({"id":4,"op":"t","id":"5"})", "4"},
      {R"({"id":4,"op":"t","id":{"n":5}})", "4"},
      {R"({"id":4,"op":"t","id":null,"id":4.5})", "4"},
      {R"({"i\u0064":4})", std::nullopt},
      {R"({"idx":4})", std::nullopt},
      {R"({"id":"4"})", std::nullopt},
      {R"({"id":4.5})", std::nullopt},
      {R"({"id":1e3})", std::nullopt},
      {R"({"id":04})", std::nullopt},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":-9223372036854775809})", std::nullopt},
      {R"({"id":18446744073709551615})", "18446744073709551615"},
      {R"([{"id":4}])", std::nullopt},
      {R"({"id":4)", "4"},
  };
  for (const auto& [text, id] : cases) {
    RequestIdScanner whole, inPieces;
    whole.feed(text);
    // Feeding one byte at a time cuts every key, number and escape in the middle. The result has
    // to be the same as for the whole text, since a long line reaches the scanner in pieces.
    for (char c : text) inPieces.feed(std::string_view(&c, 1));
    auto found = whole.id();
    EXPECT_EQ(found ? std::optional(found->text()) : std::nullopt, id) << text;
    EXPECT_EQ(inPieces.id(), found) << text;
  }
}

TEST(Simplatctl, BootLeavesTheCallersOutputAndRunPassesInterruptsOn) {
  auto udid = createDevice("Tool");
  // The caller reads the tool's output to its end, as out=$(simplatctl boot …) does.
  ServerProcess boot({binary("simplatctl"), "--root", SimulatedWorld::root(), "boot", udid, "--wait"});
  // rest() also returns when no line comes for 30 seconds, so the check after it tells a closed
  // output from a deadline.
  EXPECT_EQ(boot.rest(), "");
  EXPECT_TRUE(boot.outputClosed()) << "the device's runtime holds the caller's output open";
  EXPECT_EQ(boot.exitStatus(), 0);

  auto app = SimulatedWorld::root() + "/Counter";
  std::filesystem::copy_file(std::string(PLAXON_BINARY_DIR) + "/simulator/fixtures/fake-app", app,
                             std::filesystem::copy_options::overwrite_existing);
  ServerProcess run({binary("simplatctl"), "--root", SimulatedWorld::root(), "run", udid, app});
  auto banner = run.line();
  ASSERT_TRUE(banner && banner->starts_with("Counter started (pid ")) << banner.value_or("(none)");
  // The number starts four characters after the start of "pid ", and stoi stops at the first
  // character that is not a digit.
  pid_t inside = std::stoi(banner->substr(banner->find("pid ") + 4));
  // Signal 0 sends nothing and only asks whether the process exists.
  ASSERT_EQ(::kill(inside, 0), 0);
  ::kill(run.pid(), SIGINT);
  // The interrupt went to the tool, yet this line comes from the app: the tool passed the signal
  // on and kept relaying output until the app ended.
  EXPECT_EQ(run.line(), "Counter stopping");
  EXPECT_EQ(run.exitStatus(), 0) << "the program's own status";
  EXPECT_TRUE(QZControlCore::eventually([&] { return ::kill(inside, 0) != 0; }));
  control("shutdown " + udid);
}

/// The process is gone (or only a zombie nobody reaps).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may contain a parenthesis itself, so the last one
  // is searched for. The state letter follows it, and Z is a zombie.
  auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.compare(close, 4, ") Z ") == 0);
}

TEST(Simplatctl, ADeviceWhoseRuntimeIsKilledTakesItsProgramsAndTheirScenesWithIt) {
  auto udid = createDevice("Killed");
  control("boot " + udid + " --wait");
  auto app = SimulatedWorld::root() + "/Counter";
  std::filesystem::copy_file(std::string(PLAXON_BINARY_DIR) + "/simulator/fixtures/fake-app", app,
                             std::filesystem::copy_options::overwrite_existing);
  ServerProcess run({binary("simplatctl"), "--root", SimulatedWorld::root(), "run", udid, app});
  auto banner = run.line();
  ASSERT_TRUE(banner && banner->starts_with("Counter started (pid ")) << banner.value_or("(none)");
  pid_t inside = std::stoi(banner->substr(banner->find("pid ") + 4));
  auto device = SimulatedWorld::root() + "/Devices/" + udid;
  // An app's scene is a file named after its pid, so the path can be worked out from the banner.
  auto scene = device + "/data/simplat/ax/" + std::to_string(inside) + ".json";
  ASSERT_TRUE(std::filesystem::exists(scene));
  auto record = nlohmann::json::parse(std::ifstream(device + "/device.json"));
  // The device's record holds the pid of its runtime. SIGKILL leaves the runtime no chance to
  // clean up, so the scene file has to be dealt with by the next boot.
  ASSERT_EQ(::kill(record["pid"].get<int>(), SIGKILL), 0);
  EXPECT_TRUE(QZControlCore::eventually([&] { return gone(inside); })) << "the app runs on without its device";
  control("boot " + udid + " --wait");
  EXPECT_FALSE(std::filesystem::exists(scene)) << "the killed app's scene stays after the next boot";
  control("shutdown " + udid);
}

/// The first line written to `fd`, waited for up to 20 seconds ("" without one).
std::string firstLine(int fd) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (char c = 0; std::chrono::steady_clock::now() < end;) {
    // Waiting at most 100 ms at a time lets the loop check its deadline while nothing arrives.
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    // One byte is read at a time, so nothing after the newline is taken from the pipe. At the end
    // of input the part read so far is returned.
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
  return "";
}

/// A runtime killed right after it started a program, before it did
/// anything more, has still recorded the program for the next boot. It is
/// held there on the launchd table's lock, which it takes for a labelled
/// job once the job has started.
TEST(Simplatctl, ARuntimeKilledAsItStartsAProgramLeavesTheProgramsSceneToTheNextBoot) {
  auto udid = createDevice("Held");
  control("boot " + udid + " --wait");
  auto app = SimulatedWorld::root() + "/Counter";
  std::filesystem::copy_file(std::string(PLAXON_BINARY_DIR) + "/simulator/fixtures/fake-app", app,
                             std::filesystem::copy_options::overwrite_existing);
  simplat::DeviceDirectory device(SimulatedWorld::root() + "/Devices/" + udid);
  pid_t runtime = device.record()->pid.value_or(0);
  // Without this check a missing pid would be 0, and kill would then signal the test's whole
  // process group.
  ASSERT_GT(runtime, 0);
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  simplat::SpawnRequest request;
  request.path = app;
  request.arguments = {app};
  // Entry 1 is the program's standard output, so its banner arrives in this pipe instead of going
  // through a tool.
  request.stdio[1] = output[1];
  request.label = "UIKitApplication:com.example.Counter[held]";
  std::string scene;
  pid_t inside = 0;
  {
    // Taken before the request is made and kept until the end of the block, after the runtime has
    // been killed. Released earlier, it would let the runtime go on past the point under test.
    simplat::FileLock held(device.simplatDirectory() + "/launchd.lock");
    // The request waits for the runtime's answer, which does not come while the lock is held, so
    // it needs a thread of its own.
    std::thread requester([&] {
      try {
        simplat::spawnInDevice(device.dataPath(), request);
      } catch (const std::exception&) {
        // The runtime is killed before it answers.
      }
    });
    auto banner = firstLine(output[0]);
    // A missing banner is not fatal here. Leaving the test from inside this block would destroy a
    // thread that has not been joined, which ends the whole process, so the fatal check comes
    // after the join.
    if (banner.starts_with("Counter started (pid ")) {
      inside = std::stoi(banner.substr(banner.find("pid ") + 4));
      scene = device.dataPath() + "/simplat/ax/" + std::to_string(inside) + ".json";
      EXPECT_TRUE(std::filesystem::exists(scene));
    }
    EXPECT_EQ(::kill(runtime, SIGKILL), 0);
    requester.join();
  }
  ::close(output[0]);
  ::close(output[1]);
  ASSERT_NE(inside, 0) << "the app did not start";
  EXPECT_TRUE(QZControlCore::eventually([&] { return gone(inside); })) << "the app runs on without its device";
  control("boot " + udid + " --wait");
  EXPECT_FALSE(std::filesystem::exists(scene)) << "the scene of an app started just before the kill stays";
  control("shutdown " + udid);
}

// A device's programs start with an exact environment; the sanitizer
// options of whoever booted the device still reach them, so their reports
// land where the run collects them.
TEST(Simplatctl, TheSanitizerOptionsReachTheDevicesPrograms) {
  // Options already set by whoever runs the tests are kept and expected as they are. A value made
  // up here is removed again at the end, so that later tests do not inherit it.
  bool ours = !std::getenv("TSAN_OPTIONS");
  if (ours) ::setenv("TSAN_OPTIONS", "report_bugs=1", 1);
  std::string expected = std::string("TSAN_OPTIONS=") + std::getenv("TSAN_OPTIONS");
  auto udid = createDevice("Sanitized");
  control("boot " + udid + " --wait");
  ServerProcess run({binary("simplatctl"), "--root", SimulatedWorld::root(), "run", udid, "/usr/bin/env"});
  auto printed = run.rest();
  EXPECT_EQ(run.exitStatus(), 0);
  // The newline makes sure the value ends there and is not merely the beginning of a longer one.
  EXPECT_NE(printed.find(expected + "\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("SIMULATOR_UDID=" + udid), std::string::npos) << printed;
  control("shutdown " + udid);
  if (ours) ::unsetenv("TSAN_OPTIONS");
}

// A world named relative to the working directory is that directory, for
// the device's programs too: their HOME is the device's own data directory.
TEST(Simplatctl, ARelativeRootIsTheDirectoryItNames) {
  auto scratch = SimulatedWorld::root() + "/relative";
  std::filesystem::create_directories(scratch);
  const std::string type = "com.apple.CoreSimulator.SimDeviceType.iPhone-15";
  const std::string runtime = "com.apple.CoreSimulator.SimRuntime.iOS-17-2";
  struct Case {
    std::string name;
    std::vector<std::string> prefix;  ///< how the tool is told the root
  };
  // The tool runs inside the scratch directory, so both roots are relative to it. One is given as
  // an option, the other through the environment with a leading "./" and a trailing slash.
  const Case cases[] = {
      {"W", {"/usr/bin/env", "-C", scratch, binary("simplatctl"), "--root", "W"}},
      {"X", {"/usr/bin/env", "-C", scratch, "SIMPLAT_ROOT=./X/", binary("simplatctl")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = [&](std::vector<std::string> arguments) {
      auto argv = c.prefix;
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      return argv;
    };
    ServerProcess init(tool({"init"}));
    ASSERT_EQ(init.exitStatus(), 0);
    ServerProcess create(tool({"create", type, runtime}));
    auto udid = create.line().value_or("");
    ASSERT_EQ(create.exitStatus(), 0);
    ServerProcess boot(tool({"boot", udid, "--wait"}));
    ASSERT_EQ(boot.exitStatus(), 0);
    ServerProcess run(tool({"run", udid, "/usr/bin/env"}));
    // The added newline lets the search for a whole HOME line match even when it is the first one
    // printed.
    auto printed = "\n" + run.rest();
    EXPECT_EQ(run.exitStatus(), 0);
    // The expected path is absolute and plain, without the "./" or the trailing slash of the
    // second case.
    auto data = scratch + "/" + c.name + "/Devices/" + udid + "/data";
    EXPECT_NE(printed.find("\nHOME=" + data + "\n"), std::string::npos) << printed;
    ServerProcess shutdown(tool({"shutdown", udid}));
    EXPECT_EQ(shutdown.exitStatus(), 0);
  }
}

// A root so long that a device's runtime socket path would pass the 107
// bytes of a Unix socket address is refused where the world or a device is
// made and where a device boots; one byte shorter is fine.
TEST(Simplatctl, ARootTooLongForADevicesSocketIsRefused) {
  constexpr std::size_t limit = 107;
  // The zeros stand for any UDID, since they all have the same length. The tail is 9 + 36 + 26 =
  // 71 bytes long, so a root may have 36 bytes.
  const std::string tail = "/Devices/00000000-0000-0000-0000-000000000000/data/simplat/runtime.sock";
  auto base = SimulatedWorld::root() + "/long-";
  ASSERT_LT(base.size() + tail.size(), limit);
  // Padded to a root of exactly 36 bytes, which makes the socket path 107 bytes. The other root
  // has 37 and makes it 108.
  auto fits = base + std::string(limit - tail.size() - base.size(), 'f');
  auto over = base + std::string(limit + 1 - tail.size() - base.size(), 'o');
  // Directories left by an earlier run would upset the rename and the check that nothing was made.
  for (const auto& root : {fits, over}) std::filesystem::remove_all(root);
  auto tool = [](const std::string& root, std::vector<std::string> arguments) {
    std::vector<std::string> argv{binary("simplatctl"), "--root", root};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  };
  const std::string type = "com.apple.CoreSimulator.SimDeviceType.iPhone-15";
  const std::string runtime = "com.apple.CoreSimulator.SimRuntime.iOS-17-2";
  auto refusal = [&](const std::string& udid) {
    return "the device's runtime socket path would be 108 bytes, over the 107 bytes of a Unix socket path (" + over +
           "/Devices/" + udid + "/data/simplat/runtime.sock): choose a shorter world root";
  };

  ServerProcess initFits(tool(fits, {"init"}));
  EXPECT_EQ(initFits.exitStatus(), 0);
  ServerProcess createFits(tool(fits, {"create", type, runtime}));
  auto udid = createFits.line().value_or("");
  EXPECT_EQ(createFits.exitStatus(), 0);

  ServerProcess initOver(tool(over, {"init"}));
  // Only the start of the message is compared, because the UDID in it is not known beforehand.
  auto said = initOver.errorLine().value_or("");
  EXPECT_EQ(initOver.exitStatus(), 1);
  EXPECT_TRUE(
      said.starts_with("simplatctl: the device's runtime socket path would be 108 bytes, over the 107 bytes "
                       "of a Unix socket path (" +
                       over + "/Devices/"))
      << said;
  // The refusal comes before anything is written, so not even the root directory appears.
  EXPECT_FALSE(std::filesystem::exists(over));

  // The same world, and its device, moved to the longer root.
  std::filesystem::rename(fits, over);
  ServerProcess boot(tool(over, {"boot", udid, "--wait"}));
  EXPECT_EQ(boot.errorLine(), "simplatctl: Unable to boot the device: " + refusal(udid));
  EXPECT_EQ(boot.exitStatus(), 1);
  // The failed boot must leave the device recorded as shut down, not stuck in a state between.
  EXPECT_EQ(simplat::DeviceDirectory(over + "/Devices/" + udid).record()->state, simplat::DeviceState::shutdown);
  ServerProcess create(tool(over, {"create", type, runtime}));
  auto made = create.errorLine().value_or("");
  EXPECT_EQ(create.exitStatus(), 1);
  EXPECT_TRUE(
      made.starts_with("simplatctl: Could not create the device: the device's runtime socket path would be "
                       "108 bytes"))
      << made;
  // The one entry is the device that moved along with the world.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(over + "/Devices"), {}), 1) << "no device was made";
}

TEST(Simplatctl, HelpUnknownVerbsAndClearingEveryFault) {
  ServerProcess help({binary("simplatctl"), "--root", SimulatedWorld::root(), "--help"});
  EXPECT_TRUE(help.rest().starts_with("usage: simplatctl [--root DIR] VERB"));
  EXPECT_EQ(help.exitStatus(), 0);
  ServerProcess bogus({binary("simplatctl"), "--root", SimulatedWorld::root(), "bogus", "x"});
  EXPECT_EQ(bogus.errorLine(), "simplatctl: unknown verb bogus");
  EXPECT_EQ(bogus.exitStatus(), 2);
  // The fault's name is checked before the device is looked up.
  ServerProcess unknownFault({binary("simplatctl"), "--root", SimulatedWorld::root(), "fault", "bogus", "X"});
  EXPECT_EQ(unknownFault.errorLine(), "simplatctl: unknown fault bogus");
  EXPECT_EQ(unknownFault.exitStatus(), 2);

  auto udid = createDevice("Faulty");
  control("fault stuck-booting " + udid);
  // This fault belongs to the world and the one above to a device, so the clear without a UDID has
  // to reach both places.
  control("fault missing-class SimDevice");
  simplat::DeviceDirectory directory(SimulatedWorld::root() + "/Devices/" + udid);
  ASSERT_TRUE(directory.faults().stuckBooting);
  control("fault clear");
  EXPECT_FALSE(directory.faults().stuckBooting) << "a clear without a UDID clears every device's faults";
  EXPECT_TRUE(simplat::World(SimulatedWorld::root()).faults().missingClasses.empty());
}

TEST(Fbsink, HelpRegistersNothing) {
  for (const char* option : {"--help", "-h"}) {
    ServerProcess sink({binary("fbsink"), "--root", SimulatedWorld::root(), option});
    EXPECT_EQ(sink.line(), "usage: fbsink [--root DIR] SERVICE") << option;
    EXPECT_EQ(sink.exitStatus(), 0);
    // A registered service would show as an entry of that name under bootstrap, so an option
    // mistaken for a service name would leave one.
    EXPECT_FALSE(std::filesystem::exists(SimulatedWorld::root() + "/bootstrap/" + option));
  }
  // An unknown option gets the same usage text, but on standard error and with status 64.
  ServerProcess dashed({binary("fbsink"), "--root", SimulatedWorld::root(), "-x"});
  EXPECT_EQ(dashed.errorLine(), "usage: fbsink [--root DIR] SERVICE");
  EXPECT_EQ(dashed.exitStatus(), 64);
}

TEST(PlaxonSimServer, UnavailablePlatformWritesOnlyTheEventAndExits2) {
  auto empty = SimulatedWorld::root() + "/no-platform";
  std::filesystem::create_directories(empty);
  ::setenv("SIMPLAT_ROOT", empty.c_str(), 1);
  // The child took its environment when it was started, so the variable can be set back right
  // after this line without affecting it.
  ServerProcess server({binary("plaxon-sim")});
  ::setenv("SIMPLAT_ROOT", SimulatedWorld::root().c_str(), 1);
  auto output = server.rest();
  // The whole output is parsed as one JSON value, so a second line after the event would make the
  // parse fail.
  auto event = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << output;
  EXPECT_EQ(event["event"], "unavailable");
  EXPECT_NE(event["error"].get<std::string>().find("CoreSimulator"), std::string::npos);
  EXPECT_EQ(event.size(), 2u);
  EXPECT_EQ(server.exitStatus(), 2);
}

TEST(PlaxonSimRegistry, StreamsInCreationOrderAndRefusals) {
  auto first = createDevice("First");
  auto second = createDevice("Second");
  control("boot " + first + " --wait");
  QZSimulatorControl::SimulatorControlBootstrap bootstrap{QZSimulatorControl::SimulatorControlConfiguration()};
  auto set = bootstrap.set();
  // The registry finds simulators through this function. It captures the set by value and so does
  // not depend on the local variable.
  Registry registry([set](const std::string& udid) { return set->simulator(udid); });

  auto device = registry.device(first);
  EXPECT_EQ(device->stream(), 1u);
  // A simulator that is not booted is refused with its state, and one the set does not know is
  // refused as unknown.
  EXPECT_EQ(QZControlCore::errorOf([&] { registry.device(second); }),
            "simulator " + second + " is not booted (state: shutdown)");
  EXPECT_EQ(QZControlCore::errorOf([&] { registry.device("0000-NONE"); }), "no simulator with UDID 0000-NONE");
  control("boot " + second + " --wait");
  // The refused attempt above did not use up a number, so the second device to be made gets stream
  // 2.
  EXPECT_EQ(registry.device(second)->stream(), 2u);
  EXPECT_EQ(registry.device(first), device);
  control("shutdown " + first);
  // The registry already has this device, but it still checks the simulator's state when asked
  // again.
  EXPECT_EQ(QZControlCore::errorOf([&] { registry.device(first); }),
            "simulator " + first + " is not booted (state: shutdown)");
  control("boot " + first + " --wait");
  EXPECT_EQ(registry.device(first), device) << "a device outlives its simulator's boot";
  control("shutdown " + first);
  control("shutdown " + second);
  control("delete " + first);
  // A device made earlier does not hide the deletion: the UDID is now as unknown as one that never
  // existed.
  EXPECT_EQ(QZControlCore::errorOf([&] { registry.device(first); }), "no simulator with UDID " + first);
}

}  // namespace
}  // namespace PlaxonSim

// Registers the simulated world as a global environment, so it is set up once before the first
// test and torn down after the last. GoogleTest takes ownership of the object, which is why it is
// created with new and not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new QZSimulatorControl::SimulatedWorld);
  return RUN_ALL_TESTS();
}
