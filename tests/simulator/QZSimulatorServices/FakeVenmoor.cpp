// A stand-in guest built from the bridge codecs, run inside a simulated
// device by the host-side tests: "rpc <request>" answers on standard output,
// "serve <path> --idle-timeout N [--exit-on-disconnect 1]" serves framed
// requests one client at a time, anything else is a command line that
// prints its words. Device-setting requests read and write the device's
// accessibility settings store; "privacy approve|revoke <bundle> <names…>"
// and "orientation get" stand in for the guest's privacy and orientation
// services over the device's stores. Tree reads (of a pid or the frontmost
// application) are answered with the tree response in
// $HOME/fake-venmoor-tree.json. Every start is logged to
// $HOME/fake-venmoor.log; the file $HOME/fake-venmoor.json switches
// misbehaviour on ("serveExit": code, "serveHang": true, "settingsStuck":
// true leaves device-setting writes undone).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "QZSimulatorBridgeProtocol/CodingText.hpp"
#include "SimulatorIPC/IPC.hpp"
#include "platform/AccessibilitySettingsStore.hpp"
#include "platform/DeviceOrientation.hpp"
#include "platform/PrivacyStore.hpp"

using namespace QZSimulatorBridgeProtocol;
namespace fs = std::filesystem;

namespace {

// Every start logs itself and then lets its arguments pick one mode: answer a single request,
// serve a socket, work on the device's stores, or print and exit. Both request modes pass the
// decoded command to the same handler and differ only in how requests arrive and answers leave.
// What outlasts a start lies in files, most of them found through this directory, which is /tmp
// when HOME is unset. The host steers a guest by writing its control file, so settings that act at
// startup must be in place before the guest is started.
std::string home() { return std::getenv("HOME") ? std::getenv("HOME") : "/tmp"; }

// A missing or unparsable file gives an empty object, so the callers' lookups fall back to normal
// behaviour. The file is read again on each call, and a change therefore reaches a guest that is
// already serving.
nlohmann::json control() {
  std::ifstream in(home() + "/fake-venmoor.json");
  if (!in) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(in);
  } catch (...) {
    return nlohmann::json::object();
  }
}

// Tries the supported commands in turn, each returning as soon as it has an answer. Whatever
// matches none of them, or matches only in part, drops through to the "unsupported" result at the
// end.
BridgeResult handle(const BridgeCommand& command, const std::string& program) {
  using namespace BridgeCommands;
  BridgeResult result;
  // The untouched result means success: code 0, no error, no answers. Shutdown is merely
  // acknowledged here; the serving loop does the actual stopping.
  if (std::holds_alternative<Ping>(command.value) || std::holds_alternative<Shutdown>(command.value)) return result;
  if (auto lock = std::get_if<LockScreen>(&command.value)) {
    // The state is taken from the request and not remembered: Lock answers true, any other action
    // false, so a state query after a Lock still reports false.
    result.answers.push_back({BridgeLockScreenState{std::holds_alternative<LockScreen::Lock>(lock->action)}});
    return result;
  }
  if (auto n = std::get_if<Notifications>(&command.value)) {
    if (auto d = std::get_if<Notifications::Delivered>(&n->action)) {
      // The staged bundle's directory names the identity the guest runs as.
      auto identity = fs::path(program).parent_path().filename().string();
      // For a program at /x/com.example.App/guest the identity is "com.example.App", which lets
      // the host check where it staged the guest.
      result.answers.push_back(
          {BridgeDeliveredNotification{d->bundleID, identity, "title", "", "body", "thread", std::nullopt}});
      return result;
    }
  }
  if (auto ax = std::get_if<Accessibility>(&command.value)) {
    if (auto write = std::get_if<BridgeAXRequests::DeviceSettingWrite>(&ax->action.value)) {
      // When writes are stuck only the store update is skipped. The answer below is read back from
      // the store, so the host sees the old value and not an echo of its request.
      if (!control().value("settingsStuck", false))
        simplat::AccessibilitySettingsStore::set(home(), write->setting, write->enabled);
      result.answers.push_back({BridgeAXAnswer{
          BridgeAXSettingResponse{simplat::AccessibilitySettingsStore::enabled(home(), write->setting)}}});
      return result;
    }
    if (auto read = std::get_if<BridgeAXRequests::DeviceSettingRead>(&ax->action.value)) {
      result.answers.push_back({BridgeAXAnswer{
          BridgeAXSettingResponse{simplat::AccessibilitySettingsStore::enabled(home(), read->setting)}}});
      return result;
    }
    if (std::holds_alternative<BridgeAXRequests::Displays>(ax->action.value)) {
      result.answers.push_back({BridgeAXAnswer{BridgeAXDisplayInventory{true, true, true, {{"main", 1}}}}});
      return result;
    }
    std::ifstream tree(home() + "/fake-venmoor-tree.json");
    // Without a tree file these reads also end as unsupported; the stream's state stands for the
    // file's presence.
    bool reads = std::holds_alternative<BridgeAXRequests::Read>(ax->action.value) ||
                 std::holds_alternative<BridgeAXRequests::ReadFrontmost>(ax->action.value);
    if (reads && tree) {
      std::stringstream text;
      text << tree.rdbuf();
      result.answers.push_back({BridgeAXAnswer{fromJSONText<BridgeAXTreeResponse>(text.str())}});
      return result;
    }
  }
  result.exitCode = 1;
  result.error = "unsupported";
  return result;
}

void send(int fd, const std::string& text) {
  SimulatorIPC::IPCSocket::writeFrame(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Returns the guest's exit code, which is 0 for all its endings: no listener, idle time used up,
// Shutdown, or the first client gone when exitOnDisconnect is set.
int serve(const std::string& path, int idle, bool exitOnDisconnect, const std::string& program) {
  auto listener = SimulatorIPC::IPCListener::bind(path, 16);
  if (!listener) return 0;
  for (;;) {
    pollfd ready{listener->fileDescriptor(), POLLIN, 0};
    // poll takes milliseconds, so an idle time of 300 becomes 300000. Both a timeout (0) and an
    // error (-1) end the guest.
    if (::poll(&ready, 1, idle * 1000) <= 0) return 0;
    int client = ::accept(listener->fileDescriptor(), nullptr, nullptr);
    if (client < 0) continue;
    // The same limit applies to the connected client, as a silent one would otherwise hold up
    // everybody waiting behind it.
    SimulatorIPC::IPCSocket::setTimeout(client, idle);
    // One client is served until a read fails or a stream ends; further clients wait to be
    // accepted meanwhile.
    for (;;) {
      SimulatorIPC::Bytes frame;
      try {
        frame = SimulatorIPC::IPCSocket::readFrame(client);
      } catch (const SimulatorIPC::IPCError&) {
        break;
      }
      std::string text(frame.begin(), frame.end());
      try {
        auto request = BridgeRequest::decode(text);
        auto ax = std::get_if<BridgeCommands::Accessibility>(&request.command.value);
        // A streaming request gets three events, for pids 1, 2 and 3, all under its own identity.
        // Leaving the loop then closes the client, and that close is what tells the host the
        // stream is over.
        if (ax && ax->action.isStreaming()) {
          for (int pid = 1; pid <= 3; ++pid) {
            BridgeResult event;
            event.answers.push_back(
                {BridgeAXAnswer{BridgeAXQuiescenceEvent{BridgeAXQuiescenceEvent::TouchesCompleted{pid}}}});
            send(client, BridgeResponse::answering(request, event).encoded());
          }
          break;
        }
        send(client, BridgeResponse::answering(request, handle(request.command, program)).encoded());
        // Checked after the send, so the client has its reply before the guest ends.
        if (std::holds_alternative<BridgeCommands::Shutdown>(request.command.value)) return 0;
      } catch (const BridgeError& e) {
        // Decoding may be what failed, leaving no request to answer, so the identity is taken from
        // the raw text. The connection stays open for the next frame.
        send(client, BridgeResponse::make(BridgeRequest::identity(text), {1, e.description(), {}}).encoded());
      }
    }
    ::close(client);
    if (exitOnDisconnect) return 0;
  }
}

}  // namespace

// The checks run from top to bottom, and arguments that complete no mode, such as "serve" without
// a path, reach the plain printing at the end.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    // The inner block closes the stream at once, so the line is in the file even if this start
    // goes on to hang. Appending keeps the earlier starts.
    std::ofstream log(home() + "/fake-venmoor.log", std::ios::app);
    log << nlohmann::json{{"pid", ::getpid()}, {"args", args}}.dump() << "\n";
  }
  if (args.size() == 2 && args[0] == "rpc") {
    try {
      auto request = BridgeRequest::decode(args[1]);
      auto result = handle(request.command, argv[0]);
      std::cout << BridgeResponse::answering(request, result).encoded();
      // The result's code is also the exit status, so the host can see a failure in either place.
      return result.exitCode;
    } catch (const BridgeError& e) {
      std::cout << BridgeResponse::make(BridgeRequest::identity(args[1]), {1, e.description(), {}}).encoded();
      return 1;
    }
  }
  if (!args.empty() && args[0] == "serve" && args.size() >= 2) {
    auto settings = control();
    // Exits before the socket is bound, so nothing ever listens on the path for this start.
    if (settings.contains("serveExit")) return settings["serveExit"].get<int>();
    // The wait also comes before the bind: the process is alive, but cannot be reached for 60
    // seconds.
    if (settings.value("serveHang", false)) std::this_thread::sleep_for(std::chrono::seconds(60));
    int idle = 300;
    bool exitOnDisconnect = false;
    // Options come in pairs after the mode and the path. With four arguments only i = 2 is
    // visited; a last flag without a value is ignored, and an unknown one is skipped with its
    // value.
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "--idle-timeout") idle = std::atoi(args[i + 1].c_str());
      if (args[i] == "--exit-on-disconnect") exitOnDisconnect = args[i + 1] == "1";
    }
    return serve(args[1], idle, exitOnDisconnect, argv[0]);
  }
  if (args.size() >= 4 && args[0] == "privacy" && (args[1] == "approve" || args[1] == "revoke")) {
    static const std::map<std::string, std::string> services{{"camera", "kTCCServiceCamera"},
                                                             {"microphone", "kTCCServiceMicrophone"},
                                                             {"photos", "kTCCServicePhotos"},
                                                             {"contacts", "kTCCServiceAddressBook"}};
    std::vector<std::string> tcc;
    // All names are translated before the store is touched, so one unknown name leaves the
    // permissions as they were.
    for (std::size_t i = 3; i < args.size(); ++i) {
      auto found = services.find(args[i]);
      if (found == services.end()) {
        std::cerr << "Unknown privacy service: " << args[i] << "\n";
        return 1;
      }
      tcc.push_back(found->second);
    }
    // Revoking goes through reset instead of setting a different value.
    if (args[1] == "approve")
      simplat::PrivacyStore::set(home(), args[2], tcc, simplat::PrivacyStore::allowed);
    else
      simplat::PrivacyStore::reset(home(), args[2], tcc);
    return 0;
  }
  if (args.size() == 2 && args[0] == "orientation" && args[1] == "get") {
    static const std::map<std::string, int> motionStates{
        {"portrait", 1}, {"portraitUpsideDown", 2}, {"landscapeLeft", 3}, {"landscapeRight", 4}};
    // The device directory is the parent of HOME: for /d/data it is /d.
    auto orientation =
        simplat::readDeviceOrientation(simplat::DeviceDirectory(fs::path(home()).parent_path().string()));
    auto state = orientation && motionStates.contains(*orientation) ? motionStates.at(*orientation) : 0;
    // The state is 1 to 4 from the table, or 0 when no orientation could be read or its name is
    // not listed.
    std::cout << nlohmann::json{{"orientation", state}, {"source", "fake"}}.dump() << "\n";
    return 0;
  }
  // A fixed failure, with text on standard error and code 3, for checking how the host reports
  // one.
  if (args.size() >= 2 && args[0] == "fail") {
    std::cerr << "boom\n";
    return 3;
  }
  // The space goes before each word but the first, so "echo" and "words" print as "echo words";
  // without arguments only the newline is printed.
  for (std::size_t i = 0; i < args.size(); ++i) std::cout << (i ? " " : "") << args[i];
  std::cout << "\n";
  return 0;
}
