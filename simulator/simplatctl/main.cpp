// simplatctl: the control tool of the simulated platform, for tests and
// people. `simplatctl [--root DIR] VERB ARGS…`; the root defaults to
// SIMPLAT_ROOT, else the user's state directory. Verbs act on the world
// directly (the platform layer), never through the simulator libraries.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/CoreSimulator.hpp"
#include "platform/DeviceDisplays.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/World.hpp"

namespace {

using namespace simplat;

// Marks a mistake in the command line, as opposed to a request that failed. main answers it with
// the usage text and exit code 2, any other std::exception with the message alone and 1. Since it
// derives from std::runtime_error, its handler has to stand before the one for std::exception.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Printed to stdout when help is asked for and to stderr after a usage error. It is kept by hand:
// a fault added to the tables in fault() needs its line here too.
const char* usage =
    "usage: simplatctl [--root DIR] VERB\n"
    "  init\n"
    "  create [NAME] TYPE RUNTIME     TYPE and RUNTIME by identifier or name; prints the UDID\n"
    "  list\n"
    "  boot UDID [--wait]             --wait: until the boot status is terminal\n"
    "  shutdown UDID | erase UDID | delete UDID\n"
    "  rotate UDID rot0|rot90|rot180|rot270 [DISPLAY]   DISPLAY: index, 0 (the main display) by default\n"
    "  fault missing-framework|missing-class|missing-selector|missing-symbol NAME\n"
    "  fault stuck-booting UDID | fault boot-error UDID REASON | fault silent-service UDID SERVICE | fault clear "
    "[UDID]\n"
    "  fault refuse-service UDID SERVICE | fault screens-never-reported UDID\n"
    "  fault missing-service UDID SERVICE | fault hid-missed-probes UDID COUNT | fault purple-stalled UDID\n"
    "  fault motion-state UDID true|false | fault listed-after-delete UDID\n"
    "  fault info-plist-install-failures UDID COUNT | fault main-display-missing UDID SECONDS\n"
    "  fault slow-paint UDID MILLISECONDS | fault hold-surface-change UDID MILLISECONDS\n"
    "  fault guest-missing-framework UDID PATH | guest-missing-class UDID CLASS\n"
    "  fault guest-missing-selector UDID [CLASS.]SELECTOR | guest-missing-symbol UDID SYMBOL\n"
    "  fault guest-no-threads UDID | guest-nil-answer UDID [CLASS.]SELECTOR\n"
    "  fault guest-ax-error UDID FUNCTION NUMBER | guest-raises UDID CALL REASON\n"
    "  hid-log UDID                   the device's accepted HID events, one JSON line each\n"
    "  run UDID PROGRAM [ARGS...]     runs PROGRAM (a path, or a program beside simplatctl) inside the\n"
    "                                 device with this terminal's standard streams; exits with its status;\n"
    "                                 interrupting simplatctl passes the signal on to PROGRAM (before PROGRAM\n"
    "                                 started: it is not started, and simplatctl exits with 128 + the signal)\n";

// The table is indexed by the numeric device state, so the order of the words is fixed: 1 gives
// "Shutdown", 3 gives "Booted". A number past the table is printed as it is, 7 as "7".
std::string stateWord(std::uint64_t state) {
  static const char* words[] = {"Creating", "Shutdown", "Booting", "Booted", "ShuttingDown"};
  return state < 5 ? words[state] : std::to_string(state);
}

// Finds a device by UDID in the world's device set and throws when there is none, so callers never
// check for null.
std::shared_ptr<SimDevice> device(const World& world, const std::string& udid) {
  for (auto& [key, found] : SimDeviceSet(world.devicesDirectory()).devicesByUDID()) {
    // UDIDs match in either letter case, unlike the exact directory name that deleteUnusable()
    // asks for.
    if (strcasecmp(key.c_str(), udid.c_str()) == 0) return found;
  }
  throw std::runtime_error("No device " + udid);
}

/// Runs an asynchronous platform request and waits for its completion.
void await(const std::function<void(Completion)>& request) {
  // The promise is shared because std::function needs a copyable callable, and the completion may
  // run on another thread. The caller blocks in get() until then, which is why requests passed in
  // may capture locals by reference. The completion must come exactly once: a second set_value
  // would throw.
  auto promise = std::make_shared<std::promise<ErrorPtr>>();
  auto future = promise->get_future();
  request([promise](ErrorPtr error) { promise->set_value(error); });
  // A null error means success; any other becomes an exception that main prints.
  if (auto error = future.get()) throw std::runtime_error(error->localizedDescription);
}

int create(const World& world, std::vector<std::string> args) {
  if (args.size() < 2 || args.size() > 3) throw UsageError("create takes [NAME] TYPE RUNTIME");
  auto info = world.platform();
  // TYPE and RUNTIME are counted from the end, so the optional NAME in front does not shift them:
  // of two arguments TYPE is args[0], of three it is args[1].
  std::string type = args[args.size() - 2], runtime = args.back();
  std::shared_ptr<SimDeviceType> chosenType;
  std::shared_ptr<SimRuntime> chosenRuntime;
  for (auto& t : info.deviceTypes) {
    if (t.identifier == type || t.name == type) chosenType = std::make_shared<SimDeviceType>(t);
  }
  for (auto& r : info.runtimes) {
    // A runtime also answers to its bare version. The loop goes on after a match, so of several
    // matching runtimes the last one is taken.
    if (r.identifier == runtime || r.name == runtime || r.version == runtime) {
      // The root is looked up by the runtime's identifier, whichever of the three forms the user
      // typed.
      chosenRuntime = std::make_shared<SimRuntime>(r, world.runtimeRoot(r.identifier));
    }
  }
  if (!chosenType) throw std::runtime_error("No device type " + type);
  if (!chosenRuntime) throw std::runtime_error("No runtime " + runtime);
  std::string name = args.size() == 3 ? args[0] : chosenType->info().name;
  // await() does not fit here, as this completion delivers the new device along with the error;
  // the same promise pattern is written out for the pair.
  auto promise = std::make_shared<std::promise<std::pair<std::shared_ptr<SimDevice>, ErrorPtr>>>();
  auto future = promise->get_future();
  SimDeviceSet::atPath(world.devicesDirectory())
      ->createDeviceAsyncWithType(chosenType, chosenRuntime, name, Dispatch::globalQueue("default"),
                                  [promise](auto made, auto error) {
                                    promise->set_value({made, error});
                                  });
  auto [made, error] = future.get();
  // Must come before `made` is used: the device is only relied on when there is no error.
  if (error) throw std::runtime_error(error->localizedDescription);
  // The UDID is the only thing written to stdout, so a script can capture it and pass it to the
  // other verbs.
  std::printf("%s\n", made->UDID().c_str());
  return 0;
}

/// The directories of the device set by name: the devices, and those whose
/// record cannot be used.
std::map<std::string, DeviceDirectory> deviceDirectories(const World& world) {
  std::map<std::string, DeviceDirectory> found;
  // With an error code the iterator's constructor does not throw: a devices directory that is
  // missing or cannot be opened gives an empty map, and so an empty list.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(world.devicesDirectory(), error))
    if (entry.is_directory(error)) found.emplace(entry.path().filename().string(), entry.path().string());
  return found;
}

/// A device's line; one whose record cannot be used is listed "Unusable",
/// with the reason, so that it can be mended or deleted.
int list(const World& world) {
  for (const auto& [udid, directory] : deviceDirectories(world)) {
    std::string why;
    // There are three outcomes: a record, no record with a reason in `why`, and no record without
    // a reason. The last kind of directory is left out of the listing.
    auto record = directory.readRecord(why);
    if (record) {
      std::printf("%s\t%s\t%s\t%s\t%s\n", udid.c_str(), stateWord(record->state).c_str(), record->name.c_str(),
                  record->deviceType.c_str(), record->runtime.c_str());
    } else if (!why.empty()) {
      std::printf("%s\tUnusable\t%s %s\n", udid.c_str(), directory.recordFile().c_str(), why.c_str());
    }
  }
  return 0;
}

/// Deletes a device whose record cannot be used (no runtime can run from
/// it: a boot needs the record); true when `udid` names one.
bool deleteUnusable(const World& world, const std::string& udid) {
  auto directories = deviceDirectories(world);
  auto found = directories.find(udid);
  if (found == directories.end()) return false;
  std::string why;
  // False both for a usable record and for a directory without a record or a reason; in either
  // case run() goes on to the ordinary delete.
  if (found->second.readRecord(why) || why.empty()) return false;
  // removeTree() answers with the reason when it fails and with nothing when it succeeds.
  if (auto failed = removeTree(found->second.path()))
    throw std::runtime_error("Could not delete the device: " + *failed);
  return true;
}

int boot(const World& world, const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("boot takes UDID [--wait]");
  auto target = device(world, args[0]);
  bool wait = args.size() > 1 && args[1] == "--wait";
  // This waits for the boot request to complete, which is not yet the end of the boot; --wait
  // covers the rest below.
  await([&](Completion done) {
    target->bootAsyncWithOptions({{"persist", true}, {"env", std::map<std::string, std::string>{}}},
                                 Dispatch::globalQueue("default"), done);
  });
  if (!wait) return 0;
  // The limit is measured on the steady clock, so setting the system time neither shortens nor
  // stretches it. A device with the stuck-booting fault stays in its first boot status and runs
  // into this limit.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < limit) {
    auto status = target->bootStatus();
    // Both conditions are needed. The runtime marks the device booted while its status is still
    // waitingOnSystemApp and sets the terminal status one step later, so the state alone would end
    // the wait too early. The status may also be absent, hence the check before it is used.
    if (target->state() == DeviceState::booted && status && status->isTerminalStatus()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("Timed out waiting for " + target->UDID() + " to finish booting");
}

/// Turns a display of a running device; its runtime picks the change up
/// from displays.json within a frame.
int rotate(const World& world, const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) throw UsageError("rotate takes UDID ROTATION [DISPLAY]");
  // A negative count of quarter turns means an unknown word. Checked before the device lookup, so
  // a mistyped rotation is reported as a usage error even when the UDID is wrong too.
  if (DeviceDisplays::quarterTurnsOf(args[1]) < 0) throw UsageError("rotate takes rot0, rot90, rot180 or rot270");
  auto directory = device(world, args[0])->directory();
  std::string display = args.size() == 3 ? args[2] : "0";
  // The display index stays a string because it is a JSON object key: `rotate UDID rot90` sets
  // rotations["0"] to "rot90". Only this entry is assigned, so the rotations of other displays
  // stay, and a missing "rotations" object is created by the access.
  simplat::editDisplaysState(directory, [&](nlohmann::json& state) { state["rotations"][display] = args[1]; });
  return 0;
}

// Handles three kinds of names in turn: faults of the whole world, `clear`, and faults of one
// device. Setting a fault reads the present set, changes one entry and writes the set back, so
// faults add up until they are cleared.
int fault(const World& world, const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("fault takes a NAME");
  const auto& name = args[0];
  auto world_faults = world.faults();
  // The pointers lead into the local copy `world_faults`; an insert through one of them changes
  // nothing on disk until writeFaults() is called.
  std::map<std::string, std::set<std::string>*> worldLists{{"missing-framework", &world_faults.missingFrameworks},
                                                           {"missing-class", &world_faults.missingClasses},
                                                           {"missing-selector", &world_faults.missingSelectors},
                                                           {"missing-symbol", &world_faults.missingSymbols}};
  if (auto list = worldLists.find(name); list != worldLists.end()) {
    if (args.size() != 2) throw UsageError("fault " + name + " takes a NAME");
    list->second->insert(args[1]);
    world.writeFaults(world_faults);
    return 0;
  }
  if (name == "clear") {
    if (args.size() > 2) throw UsageError("fault clear takes [UDID]");
    if (args.size() == 2) {
      // A default-constructed set of faults replaces the device's whole set, whatever was in it.
      device(world, args[1])->directory().writeFaults({});
    } else {
      // The world's faults and every device's.
      world.writeFaults({});
      for (auto& [udid, found] : SimDeviceSet(world.devicesDirectory()).devicesByUDID())
        found->directory().writeFaults({});
    }
    return 0;
  }
  // Device faults: how many arguments each takes after the UDID, and what
  // it sets. The name is checked before the device is looked up.
  using Set = std::function<bool(DeviceFaults&, const std::vector<std::string>&)>;
  // A Set returns whether its arguments were acceptable. Here the assignment itself yields true,
  // which serves as that answer.
  auto flag = [](bool DeviceFaults::*field) {
    return Set([field](DeviceFaults& f, const std::vector<std::string>&) { return f.*field = true; });
  };
  // The arguments still include the fault's name and the UDID, so a[2] is the first one after the
  // UDID. The comma drops the result of insert(), so naming a service twice still counts as
  // success.
  auto into = [](std::set<std::string> DeviceFaults::*field) {
    return Set([field](DeviceFaults& f, const std::vector<std::string>& a) { return (f.*field).insert(a[2]), true; });
  };
  // std::stoi throws when the text does not start with a number. That leaves fault() before
  // anything is written, and main exits with 1 rather than 2.
  auto count = [](int DeviceFaults::*field) {
    return Set(
        [field](DeviceFaults& f, const std::vector<std::string>& a) { return f.*field = std::stoi(a[2]), true; });
  };
  // The number in each entry is how many arguments follow the UDID, and it must cover the highest
  // index its Set reads: guest-ax-error reads a[3], so it has 2, which makes four arguments with
  // the name and the UDID.
  const std::map<std::string, std::pair<std::size_t, Set>> deviceFaults{
      {"stuck-booting", {0, flag(&DeviceFaults::stuckBooting)}},
      {"silent-service", {1, into(&DeviceFaults::silentServices)}},
      {"refuse-service", {1, into(&DeviceFaults::refusedServices)}},
      {"screens-never-reported", {0, flag(&DeviceFaults::screensNeverReported)}},
      {"boot-error", {1, [](DeviceFaults& f, const std::vector<std::string>& a) { return f.bootError = a[2], true; }}},
      {"missing-service", {1, into(&DeviceFaults::missingServices)}},
      {"hid-missed-probes", {1, count(&DeviceFaults::hidMissedProbes)}},
      {"purple-stalled", {0, flag(&DeviceFaults::purpleStalled)}},
      {"listed-after-delete", {0, flag(&DeviceFaults::listedAfterDelete)}},
      {"info-plist-install-failures", {1, count(&DeviceFaults::infoPlistInstallFailures)}},
      {"main-display-missing",
       {1,
        [](DeviceFaults& f, const std::vector<std::string>& a) {
          // Stored as a point in wall-clock time rather than a duration, so a reader in another
          // process needs no knowledge of when the fault was set. With 5 seconds given at time
          // 1000, the display is missing until 1005.
          auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
          f.mainDisplayMissingUntil = now + std::stod(a[2]);
          return true;
        }}},
      {"motion-state",
       {1,
        [](DeviceFaults& f, const std::vector<std::string>& a) {
          // False here becomes a usage error, and the device's faults stay as they were.
          if (a[2] != "true" && a[2] != "false") return false;
          f.deviceMotionState = a[2] == "true";
          return true;
        }}},
      {"slow-paint", {1, count(&DeviceFaults::slowPaintMilliseconds)}},
      {"hold-surface-change", {1, count(&DeviceFaults::surfaceChangeHoldMilliseconds)}},
      {"guest-missing-framework", {1, into(&DeviceFaults::guestMissingFrameworks)}},
      {"guest-missing-class", {1, into(&DeviceFaults::guestMissingClasses)}},
      {"guest-missing-selector", {1, into(&DeviceFaults::guestMissingSelectors)}},
      {"guest-missing-symbol", {1, into(&DeviceFaults::guestMissingSymbols)}},
      {"guest-no-threads", {0, flag(&DeviceFaults::guestNoThreads)}},
      {"guest-nil-answer", {1, into(&DeviceFaults::guestNilAnswers)}},
      {"guest-ax-error",
       {2, [](DeviceFaults& f,
              const std::vector<std::string>& a) { return f.guestAXErrors[a[2]] = std::stoi(a[3]), true; }}},
      {"guest-raises",
       {2, [](DeviceFaults& f, const std::vector<std::string>& a) { return f.guestRaises[a[2]] = a[3], true; }}},
  };
  auto known = deviceFaults.find(name);
  if (known == deviceFaults.end()) throw UsageError("unknown fault " + name);
  if (args.size() < 2) throw UsageError("fault " + name + " takes a UDID");
  auto directory = device(world, args[1])->directory();
  // Starts from the faults already set, so that the new one joins them.
  auto faults = directory.faults();
  // The count has to be tested first: the Sets index into `args` without checking, and the short
  // circuit keeps them from running on too few arguments.
  if (args.size() != 2 + known->second.first || !known->second.second(faults, args))
    throw UsageError("wrong arguments for fault " + name);
  directory.writeFaults(faults);
  return 0;
}

/// A program given by name is the one installed beside simplatctl.
std::string programPath(const std::string& program) {
  // A path is made absolute against this tool's working directory, because the device's runtime,
  // which spawns the program, is another process with a working directory of its own.
  if (program.find('/') != std::string::npos) return std::filesystem::absolute(program).string();
  std::error_code error;
  // The link names the running executable itself, so the result does not depend on PATH or on how
  // simplatctl was called.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find my own program: " + error.message());
  return (self.parent_path() / program).string();
}

/// Runs a program inside a booted device and waits for it; its exit code
/// (128 plus the signal for a killed one) is ours. An interrupt before the
/// program started cancels the start (the device never runs it) and ends
/// the tool at once with 128 plus the signal, as a shell would.
int runInDevice(const World& world, const std::vector<std::string>& args) {
  // Interrupting the tool ends the program: the signal is passed on, and
  // SIGKILL follows when the program outlives it by five seconds. Blocked
  // first, so that no thread of ours takes them with their default action.
  sigset_t signals;
  // The same set is used for the mask and for each sigtimedwait() below. A blocked signal stays
  // pending until one of those calls collects it, and threads created later inherit the mask.
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (args.size() < 2) throw UsageError("run takes a UDID and a PROGRAM");
  auto target = device(world, args[0]);
  SpawnRequest request;
  request.path = programPath(args[1]);
  // Drops the UDID and keeps the program as argument zero, which the next line replaces with the
  // resolved path: UDID, `tool`, `-v` becomes the full path of `tool` and `-v`.
  request.arguments.assign(args.begin() + 1, args.end());
  request.arguments[0] = request.path;
  request.stdio = {0, 1, 2};
  // Until the device has started it, an interrupt cancels the start.
  std::stop_source interrupted;
  // The signal that interrupted the start, or 0 for none. The watcher writes it, and this thread
  // reads it after joining the watcher.
  std::atomic<int> caught{0};
  std::atomic<bool> answered{false};
  // Collects signals while this thread is blocked in spawnInDevice(). It wakes every 50 ms to look
  // at `answered`, so joining it takes about one tick at most. It ends after one signal; a later
  // one stays pending for the wait loop below.
  std::thread watcher([&] {
    while (!answered) {
      timespec tick{0, 50'000'000};
      if (int signal = ::sigtimedwait(&signals, nullptr, &tick); signal > 0) {
        caught = signal;
        interrupted.request_stop();
        return;
      }
    }
  });
  std::shared_ptr<SpawnedProcess> process;
  try {
    // The deadline is the farthest time there is, so the start is ended early only through the
    // stop token. The limit's scope has to enclose the spawnInDevice() call.
    RequesterLimit limit([] { return std::chrono::steady_clock::time_point::max(); }, interrupted.get_token());
    process = spawnInDevice(target->directory().dataPath(), request);
  } catch (...) {
    // The watcher has to be stopped and joined on this path as well: it uses locals by reference,
    // and destroying a thread that is still joinable terminates the process.
    answered = true;
    watcher.join();
    // A failure after a caught signal is taken as the interrupt's doing: SIGINT (2) gives 130.
    // Without a signal the error goes on to main, which exits with 1.
    if (caught) {
      std::fprintf(stderr, "simplatctl: %s was not started: interrupted (signal %d)\n", args[1].c_str(), caught.load());
      return 128 + caught;
    }
    throw;
  }
  answered = true;
  watcher.join();
  auto ended = std::make_shared<std::promise<int>>();
  auto status = ended->get_future();
  process->onTermination([ended](int raw) { ended->set_value(raw); });
  // Empty until a signal has been passed on, then the time at which SIGKILL is due, and the
  // farthest time once it has been sent.
  std::optional<std::chrono::steady_clock::time_point> killAt;
  auto passOn = [&](int signal) {
    ::kill(process->pid(), signal);
    // Only the first signal starts the five seconds. With interrupts at 0 s and 3 s both are
    // passed on, but SIGKILL still follows at 5 s.
    if (!killAt) killAt = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  };
  // An interrupt that came as the program started is the program's.
  if (caught) passOn(caught);
  // Waiting in slices of 50 ms lets one thread watch for both the program's end and new signals.
  while (status.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // A zero timeout only picks up a signal that is already pending; the pause of each round is in
    // wait_for().
    timespec none{0, 0};
    if (int signal = ::sigtimedwait(&signals, nullptr, &none); signal > 0) passOn(signal);
    if (killAt && std::chrono::steady_clock::now() > *killAt) {
      ::kill(process->pid(), SIGKILL);
      // Keeps SIGKILL from being sent again each round. Because killAt stays set, a later signal
      // does not start a new countdown either.
      killAt = std::chrono::steady_clock::time_point::max();
    }
  }
  int raw = status.get();
  // A negative value is no wait status but the sign that none arrived, so it is sorted out before
  // the macros below decode it.
  if (raw < 0) throw std::runtime_error("the device's runtime went away before " + args[1] + " ended");
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A program ended by SIGTERM (15) gives 143, one ended by the SIGKILL above 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

int run(const World& world, const std::string& verb, const std::vector<std::string>& args) {
  // Handled before the platform is read, since init is what sets up the world that the read
  // depends on.
  if (verb == "init") {
    world.init();
    return 0;
  }
  world.platform();  // every other verb needs an initialised world
  if (verb == "create") return create(world, args);
  if (verb == "list") return list(world);
  if (verb == "boot") return boot(world, args);
  if (verb == "fault") return fault(world, args);
  if (verb == "rotate") return rotate(world, args);
  if (verb == "run") return runInDevice(world, args);
  if (verb == "hid-log") {
    if (args.size() != 1) throw UsageError("hid-log takes a UDID");
    // A device without a log file prints nothing and still counts as success.
    auto log = simplat::readFile(device(world, args[0])->directory().simplatDirectory() + "/hid.jsonl");
    std::fputs(log.value_or("").c_str(), stdout);
    return 0;
  }
  // Rejects an unknown verb before its arguments are counted or a device is looked up, so the
  // message names the actual mistake.
  if (verb != "shutdown" && verb != "erase" && verb != "delete") throw UsageError("unknown verb " + verb);
  if (args.size() != 1) throw UsageError(verb + " takes a UDID");
  // Tried before the lookup below, because a device with an unusable record is deleted by removing
  // its directory, not by a request to the device set.
  if (verb == "delete" && deleteUnusable(world, args[0])) return 0;
  auto target = device(world, args[0]);
  auto queue = Dispatch::globalQueue("default");
  if (verb == "shutdown") {
    // The request runs on a queue of this process, so the tool has to wait: returning from main at
    // once could end it midway.
    await([&](Completion done) { target->shutdownAsyncWithCompletionQueue(queue, done); });
  } else if (verb == "erase") {
    await([&](Completion done) { target->eraseContentsAndSettingsAsyncWithCompletionQueue(queue, done); });
  } else if (verb == "delete") {
    await([&](Completion done) {
      SimDeviceSet::atPath(world.devicesDirectory())->deleteDeviceAsync(target, queue, done);
    });
  } else {
    throw UsageError("unknown verb " + verb);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<World> world;
  // --root is only recognised as the first argument and with a value after it; further on it would
  // be taken as an argument of the verb.
  if (args.size() >= 2 && args[0] == "--root") {
    world.emplace(simplat::absoluteRoot(args[1]));
    ::setenv("SIMPLAT_ROOT", world->root().c_str(), 1);  // the platform classes read the world from it
    // Removes the option and its value, so that args[0] is the verb with or without --root.
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!world) world.emplace(World::current());
  if (args.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(usage, stdout);
    return 0;
  }
  try {
    // Verbs see their own arguments from index 0. For `run` the result is the program's exit
    // status, so 1 and 2 can also come from the program.
    return run(*world, args[0], {args.begin() + 1, args.end()});
  } catch (const UsageError& e) {
    std::fprintf(stderr, "simplatctl: %s\n%s", e.what(), usage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simplatctl: %s\n", e.what());
    return 1;
  }
}
