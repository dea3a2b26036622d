/*
 * Keeps a booted device's displays painted and tells hosts about them. start paints a first frame,
 * launches the render thread and then vends the features. The thread hands surfaces to channel
 * clients and, at each frame interval, calls refresh, which applies the state and repaints if its
 * inputs differ from the last ones. A change found by applyState raises version_: the thread then
 * resends the display messages, and servePushes sends a new report. lock_ guards this shared
 * state; report and hidServices take it themselves, so they must not be called with it held.
 */
#include "simdeviced/DisplayServices.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DisplayChannel.hpp"
#include "platform/Files.hpp"
#include "platform/InterfaceOrientation.hpp"
#include "platform/ScenePainter.hpp"

namespace simdeviced {
namespace {

using simplat::XPCObject;
using simplat::XPCObjectPtr;

constexpr const char* displayInfoFeature = "com.apple.coredevice.feature.getdisplayinfo";
constexpr const char* displayUpdatesFeature = "com.apple.coredevice.feature.displayinfoupdates";
constexpr const char* hidServiceFeature = "com.apple.coredevice.feature.remote.universalhidservice";

XPCObjectPtr output(XPCObjectPtr value) {
  auto reply = XPCObject::dictionary();
  reply->set("CoreDevice.output", std::move(value));
  return reply;
}

XPCObjectPtr providerError(std::int64_t code) {
  auto error = XPCObject::dictionary();
  error->set("domain", XPCObject::string("com.apple.dt.CoreDeviceError"));
  error->set("code", XPCObject::int64(code));
  auto reply = XPCObject::dictionary();
  reply->set("CoreDevice.error", error);
  return reply;
}

XPCObjectPtr pair(double a, double b) {
  auto array = XPCObject::array();
  array->append(XPCObject::double_(a));
  array->append(XPCObject::double_(b));
  return array;
}

// The buffer holds 32 hex digits, 4 hyphens and the terminating zero: 37 characters.
std::string upperUUID(const std::array<std::uint8_t, 16>& bytes) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Null for a null object or one that is no dictionary, so lookups can be nested and checked once
// at the end, as servePushes does over three levels.
XPCObjectPtr member(const XPCObjectPtr& object, const std::string& key) {
  return object && object->type() == simplat::XPCType::dictionary ? object->get(key) : nullptr;
}

std::string displayMessage(std::size_t index, const simplat::SimulatedDisplay& d) {
  return nlohmann::json{{"kind", "display"},       {"index", index},
                        {"class", d.displayClass}, {"uniqueId", d.uniqueId},
                        {"name", d.name},          {"width", d.width},
                        {"height", d.height},      {"rotation", simplat::DeviceDisplays::rotationName(d.quarterTurns)}}
      .dump();
}

}  // namespace

// A frame rate of 60 gives an interval of about 0.0167 s; a rate of 0 or less gives 0.1 s.
// displays_ is built from udid_ because the parameter has been moved from by then, which relies on
// udid_ being declared before displays_.
DisplayServices::DisplayServices(simplat::DeviceDirectory directory, std::string udid,
                                 const simplat::DeviceTypeInfo& type, const simplat::PlatformInfo& platform)
    : directory_(std::move(directory)),
      udid_(std::move(udid)),
      frameInterval_(platform.frameRate > 0 ? 1.0 / platform.frameRate : 0.1),
      displays_(udid_, type, platform) {}

// The render thread is stopped and joined with the object (thread_ goes first).
DisplayServices::~DisplayServices() = default;

// The object must already be owned by a shared_ptr, or shared_from_this throws.
void DisplayServices::start(simplat::XPCServiceHost& host) {
  try {
    simplat::wakeMainDisplay(directory_);
  } catch (const std::runtime_error& unwritten) {
    // Shown as it reads: a display state that does not read is awake.
    std::fprintf(stderr, "simdeviced: the main display is not woken: %s\n", unwritten.what());
  }
  {
    // The first refresh comes before the thread and the features, so the first report already
    // shows the applied state. It always paints, because frames_ is still 0.
    std::lock_guard guard(lock_);
    refresh();
  }
  // The render thread does not hold the object: its last holder (the
  // runtime, once the host has stopped) ends the thread.
  auto self = shared_from_this();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  host.vend(displayInfoFeature, [this, self](const XPCObjectPtr& message) {
    // Refusal is checked before the action, so a refused feature gives code 2 even for an unknown
    // action, which otherwise gives code 1.
    if (directory_.faults().refusedServices.contains(displayInfoFeature)) return providerError(2);
    auto action = member(message, "CoreDevice.actionIdentifier");
    if (!action || action->stringBytes() != "com.apple.coredevice.action.displayinfo") return providerError(1);
    return output(report());
  });
  host.vendConnections(displayUpdatesFeature,
                       [self](int socket, const simplat::XPCFrame& first) { self->servePushes(socket, first); });
  host.vend(hidServiceFeature, [this, self](const XPCObjectPtr& message) {
    // A request that does not ask for connected services is answered with an empty dictionary, not
    // an error.
    if (!member(member(message, "payload"), "connectedServices")) return XPCObject::dictionary();
    return hidServices();
  });
}

XPCObjectPtr DisplayServices::report() {
  std::lock_guard guard(lock_);
  auto displays = XPCObject::array();
  bool legacy = displays_.legacy();
  for (const auto& d : displays_.displays()) {
    auto record = XPCObject::dictionary();
    if (!legacy) record->set("uniqueId", XPCObject::string(d.uniqueId));
    record->set("name", XPCObject::string(d.name));
    if (!legacy) record->set("active", XPCObject::boolean(d.active));
    // The main display is recognised by its address, being the first in the list. Sleep darkens it
    // alone; another display is lit whenever it is active.
    bool lit = d.active && !(asleep_ && &d == &displays_.displays().front());
    record->set("backlightState", XPCObject::string(legacy ? "unknown" : lit ? "activeOn" : "off"));
    record->set("primary", XPCObject::boolean(d.primary));
    auto bounds = XPCObject::array();
    bounds->append(pair(0, 0));
    // The size is neither divided by the scale nor swapped for a quarter turn; the scale and the
    // orientation are reported beside it.
    bounds->append(pair(d.width, d.height));
    record->set("bounds", bounds);
    record->set("pointScale", XPCObject::int64(static_cast<std::int64_t>(d.scale)));
    record->set("currentOrientation", XPCObject::string(simplat::DeviceDisplays::rotationName(d.quarterTurns)));
    auto type = XPCObject::dictionary();
    type->set(d.integrated ? "integrated" : "external", XPCObject::dictionary());
    record->set("type", type);
    displays->append(record);
  }
  auto out = XPCObject::dictionary();
  out->set("current", XPCObject::boolean(true));
  out->set("displays", displays);
  return out;
}

XPCObjectPtr DisplayServices::hidServices() {
  std::lock_guard guard(lock_);
  auto services = XPCObject::array();
  std::uint64_t target = 0;
  for (const auto& d : displays_.displays()) {
    if (!d.integrated) continue;
    auto touchscreen = XPCObject::dictionary();
    touchscreen->set("PrimaryUsagePage", XPCObject::uint64(13));
    touchscreen->set("PrimaryUsage", XPCObject::uint64(4));
    // The counter is raised before use and counts integrated displays alone, so their ids run
    // 0x101, 0x102 and so on. They stay clear of the keyboard's 0x200 for up to 255 touchscreens.
    touchscreen->set("_ServiceID", XPCObject::uint64(0x100 + ++target));
    if (!displays_.legacy()) touchscreen->set("displayUUID", XPCObject::string(d.uniqueId));
    services->append(touchscreen);
  }
  auto keyboard = XPCObject::dictionary();
  keyboard->set("PrimaryUsagePage", XPCObject::uint64(1));
  keyboard->set("PrimaryUsage", XPCObject::uint64(6));
  keyboard->set("_ServiceID", XPCObject::uint64(0x200));
  services->append(keyboard);
  auto reply = XPCObject::dictionary();
  reply->set("connectedServices", services);
  return reply;
}

// Serves one subscriber until a write fails or its stream ends. An error carries the request's id;
// a push carries 0 in that place and takes the next id of its own.
void DisplayServices::servePushes(int socket, const simplat::XPCFrame& request) {
  std::uint64_t nextID = 1;
  if (directory_.faults().refusedServices.contains(displayUpdatesFeature)) {
    simplat::writeXPCFrame(socket, {nextID, request.id, false, providerError(2)});
    return;
  }
  auto channel = member(member(member(request.payload, "CoreDevice.input"), "streamProxy"), "sideChannel");
  if (!channel || channel->type() != simplat::XPCType::uuid) {
    simplat::writeXPCFrame(socket, {nextID, request.id, false, providerError(3)});
    return;
  }
  auto channelName = upperUUID(channel->uuidBytes());
  std::uint64_t pushed = 0;
  bool first = true;
  for (;;) {
    std::uint64_t version;
    {
      std::unique_lock guard(lock_);
      // The first pass does not wait, so a subscriber gets the current state at once. The 100 ms
      // limit lets the loop reach the acknowledgement and end-of-file check below even when
      // nothing changes.
      changed_.wait_for(guard, std::chrono::milliseconds(100), [&] { return first || version_ != pushed; });
      version = version_;
    }
    if (first || version != pushed) {
      first = false;
      // report takes the lock anew and may already show a later state than this version. Recording
      // the older number makes the next pass push again: with 5 read here and 6 reported, 6 is
      // sent twice rather than missed. Several changes between two passes become one push.
      pushed = version;
      auto elements = XPCObject::array();
      elements->append(report());
      auto pushing = XPCObject::dictionary();
      pushing->set("elements", elements);
      auto status = XPCObject::dictionary();
      status->set("pushing", pushing);
      auto event = XPCObject::dictionary();
      event->set("XPCSideChannel.uniqueIdentifier", XPCObject::string(channelName));
      event->set("CoreDevice.XPCMessageKey.sideChannelStatus", status);
      if (!simplat::writeXPCFrame(socket, {nextID++, 0, true, event})) return;
    }
    // Acknowledgements are read and dropped; end of file ends the stream.
    pollfd readable{socket, POLLIN, 0};
    // The zero timeout drains what has arrived without waiting for more.
    while (::poll(&readable, 1, 0) > 0) {
      if (!simplat::readXPCFrame(socket)) return;
    }
  }
}

bool DisplayServices::refresh() {
  auto displaysText = simplat::readFile(directory_.simplatDirectory() + "/displays.json").value_or("");
  // The faults are stored even when no frame follows. Of them only the missing main display enters
  // the compared inputs, so a new paint delay waits for the next change of state or scene.
  faults_ = directory_.faults();
  auto missingUntil = faults_.mainDisplayMissingUntil;
  // The fault holds an end time in seconds since the epoch. Once that passes, "missing" drops out
  // of the inputs, and the display comes back without a file having changed.
  bool mainMissing =
      missingUntil &&
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() < *missingUntil;
  simplat::ax::SceneDirectory scenes(directory_.dataPath());
  auto pid = scenes.frontmost();
  std::string sceneText = pid ? simplat::readFile(scenes.sceneFile(*pid)).value_or("") : "";
  // The pid is part of the inputs, so a different app in front causes a new frame even if its
  // scene text is the same.
  auto inputs = displaysText + '\n' + (mainMissing ? "missing" : "") + '\n' + (pid ? std::to_string(*pid) : "") + '\n' +
                sceneText;
  if (frames_ > 0 && inputs == appliedInputs_) return false;
  appliedInputs_ = std::move(inputs);
  std::optional<simplat::ax::Scene> app;
  if (pid && !sceneText.empty()) {
    try {
      app = simplat::ax::sceneFromJSON(nlohmann::json::parse(sceneText));
    } catch (const std::exception&) {
      // A scene that does not read shows as no app.
    }
  }
  applyState(displaysText, mainMissing, app);
  renderFrame(app);
  return true;
}

void DisplayServices::applyState(const std::string& text, bool mainMissing,
                                 const std::optional<simplat::ax::Scene>& app) {
  // Missing, empty or malformed text becomes an empty object. The device then counts as unturned,
  // while the active display is left as it was.
  auto state = nlohmann::json::parse(text.empty() ? "{}" : text, nullptr, false);
  if (!state.is_object()) state = nlohmann::json::object();
  bool changed = false;
  // A main display that powers down or up, or comes back, is a new display
  // to its clients: it renders into a new surface, and they locate it again.
  bool asleep = simplat::mainDisplayAsleep(text);
  // The main display is renewed when its sleep state changes or when it comes back, not when it
  // merely goes missing; run retires its surface in that case. Clients are dropped in all these
  // cases, but only a sleep change raises the version here.
  if (asleep != asleep_ || mainMissing != mainMissing_) {
    if (asleep != asleep_ || !mainMissing) displays_.renew(0);
    changed = asleep != asleep_ || changed;
    asleep_ = asleep;
    mainMissing_ = mainMissing;
    dropClients_ = true;
  }
  int deviceTurns = 0;
  if (auto rotations = state.find("rotations"); rotations != state.end() && rotations->is_object()) {
    for (auto& [key, value] : rotations->items()) {
      if (!value.is_string()) continue;
      int turns = simplat::DeviceDisplays::quarterTurnsOf(value.get<std::string>());
      auto index = static_cast<std::size_t>(std::atoi(key.c_str()));
      if (turns < 0) continue;
      if (index == 0) {
        // The main display's turn is only noted here, since the frontmost app has a say in it
        // after the loop.
        deviceTurns = turns;
      } else {
        // rotate stands before the ||, so it still runs when changed is already true; the other
        // way round, later displays would be skipped.
        changed = displays_.rotate(index, turns) || changed;
      }
    }
  }
  // The main display turns with the interface, as far as the frontmost app allows.
  const auto& main = displays_.displays().front();
  // The sizes passed on are in points, so a scale of 0 must not reach the division.
  double scale = main.scale > 0 ? main.scale : 1;
  changed =
      displays_.rotate(0, simplat::interfaceQuarterTurns(deviceTurns, app, main.width / scale, main.height / scale)) ||
      changed;
  // A negative number or a text is ignored, and the active display stays.
  if (auto active = state.find("active"); active != state.end() && active->is_number_unsigned()) {
    changed = displays_.activate(active->get<std::size_t>()) || changed;
  }
  if (changed) {
    // Called with lock_ held, so a subscriber that wakes sees the new version together with the
    // state it belongs to.
    ++version_;
    changed_.notify_all();
  }
}

void DisplayServices::renderFrame(const std::optional<simplat::ax::Scene>& app) {
  ++frames_;
  for (std::size_t i = 0; i < displays_.displays().size(); ++i) {
    const auto& d = displays_.displays()[i];
    // Only an awake main display shows the app; the others, and a sleeping main one, get an opaque
    // black scene.
    if (i > 0 || asleep_) {
      displays_.render(i, simplat::Scene{0xff000000, {}});
      continue;
    }
    double scale = d.scale > 0 ? d.scale : 1;
    // An odd number of quarter turns swaps the sides. A 1179 by 2556 panel at scale 3 is painted
    // as 393 by 852 points upright and as 852 by 393 after one turn.
    bool quarter = d.quarterTurns % 2 == 1;
    double width = (quarter ? d.height : d.width) / scale, height = (quarter ? d.width : d.height) / scale;
    auto pause = std::chrono::milliseconds(faults_.slowPaintMilliseconds);
    std::function<void(std::size_t)> slowly;
    if (pause.count() > 0)
      slowly = [pause](std::size_t drawn) {
        // Only calls with a count below 4 pause, which bounds the delay of a frame. lock_ is held
        // meanwhile, so reports wait for it too.
        if (drawn < 4) std::this_thread::sleep_for(pause);
      };
    displays_.render(0, simplat::paintScreen(app, width, height, scale), slowly);
  }
}

// The render thread's loop. The client list is local to it, so accepting, sending and closing need
// no lock for the list itself.
void DisplayServices::run(std::stop_token stop) {
  int listener = simplat::DisplayChannel::listen(udid_);
  std::vector<int> clients;
  // A client too slow for a frame misses that frame; surfaces always reach it.
  auto sendAll = [&](const std::string& json, int descriptor, bool wait = true) {
    std::erase_if(clients, [&](int client) {
      if (simplat::DisplayChannel::send(client, json, descriptor, wait)) return false;
      // errno still belongs to the failed send here, so no other call may come between. A full
      // socket keeps its client for a frame message; other failures close it.
      if (!wait && errno == EAGAIN) return false;
      ::close(client);
      return true;
    });
  };
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    pollfd ready{listener, POLLIN, 0};
    // The poll doubles as the frame timer. A new client ends it early, and since next is
    // untouched, the following pass waits only for the time that remains. An overdue frame gives a
    // negative wait, raised to 0 because poll takes a negative timeout as endless.
    if (listener >= 0 && ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, wait.count()))) > 0) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The lock keeps the displays from changing while a newcomer is told of them. It joins the
      // list only after "ready" is sent, so no frame message reaches it before the surfaces do.
      std::lock_guard guard(lock_);
      bool sent = true;
      for (std::size_t i = mainMissing_ ? 1 : 0; i < displays_.displays().size() && sent; ++i) {
        const auto& d = displays_.displays()[i];
        sent = simplat::DisplayChannel::send(client, displayMessage(i, d), d.surface ? d.surface->descriptor() : -1);
      }
      if (sent && simplat::DisplayChannel::send(client, R"({"kind":"ready"})")) {
        clients.push_back(client);
      } else {
        ::close(client);
      }
      continue;
    }
    // Without a listener there is nothing to poll, but frames are still paced and painted, which
    // keeps the reports current.
    if (listener < 0) std::this_thread::sleep_until(next);
    next +=
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(frameInterval_));
    // Missed frames are not made up for: a time still 0.25 s in the past is moved to now, so one
    // frame follows at once instead of a burst.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    // A frame is rendered, and announced, only when what it shows changed.
    std::unique_lock guard(lock_);
    // The version and surfaces are noted before refresh, which may replace them. The comparison
    // afterwards goes by index and so relies on refresh keeping the number and order of the
    // displays.
    auto before = version_;
    auto mainSurface = displays_.displays().front().surface;
    std::vector<simplat::IOSurfaceRef> shown;
    for (const auto& d : displays_.displays()) shown.push_back(d.surface);
    if (!refresh()) continue;
    // The surfaces the displays left (a main display left out leaves its
    // own) are retired before hosts hear of the change, so none of them
    // takes one for what a display shows.
    std::vector<simplat::IOSurfaceRef> left;
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (shown[i] && (shown[i] != displays_.displays()[i].surface || (i == 0 && mainMissing_)))
        left.push_back(shown[i]);
    // Clearing the list makes a second call harmless, as when clients are dropped first and
    // announce follows.
    auto retire = [&] {
      for (const auto& surface : left) surface->retire();
      left.clear();
    };
    // Reading the flag also resets it, so one change drops the clients once. They get the new
    // surfaces through the accept branch when they connect again.
    if (std::exchange(dropClients_, false)) {
      retire();
      for (int client : clients) ::close(client);
      clients.clear();
    }
    std::vector<std::pair<std::string, simplat::IOSurfaceRef>> messages;
    // Display messages carry a surface and go out only after a change of version; a mere repaint
    // sends just the short frame messages.
    if (version_ != before) {
      for (std::size_t i = mainMissing_ ? 1 : 0; i < displays_.displays().size(); ++i) {
        const auto& d = displays_.displays()[i];
        messages.emplace_back(displayMessage(i, d), d.surface);
      }
    }
    std::vector<std::string> frames;
    for (std::size_t i = mainMissing_ ? 1 : 0; i < displays_.displays().size(); ++i)
      frames.push_back(nlohmann::json{{"kind", "frame"}, {"index", i}}.dump());
    auto announce = [&] {
      retire();
      for (const auto& [message, surface] : messages) sendAll(message, surface ? surface->descriptor() : -1);
      for (const auto& frame : frames) sendAll(frame, -1, false);
    };
    auto hold = std::chrono::milliseconds(faults_.surfaceChangeHoldMilliseconds);
    // The change is announced at once, still under the lock, unless a hold is set and a main
    // display that is not left out has swapped an existing surface for another.
    if (hold.count() <= 0 || !mainSurface || mainSurface == displays_.displays().front().surface || mainMissing_) {
      announce();
      continue;
    }
    // The outgoing surface's last frame is still being published while the
    // new surface is announced; requests to the device are not held up.
    guard.unlock();
    mainSurface->publish([&] {
      std::fprintf(stderr, "simdeviced: holding the main display's surface change for %lld ms\n",
                   static_cast<long long>(hold.count()));
      // The hold is slept through on both sides of the announcement, so 200 ms keep this thread
      // for 400 ms, during which it accepts no client and paints no frame. announce needs no lock
      // here: its messages were built under it, and the client list is this thread's own.
      std::this_thread::sleep_for(hold);
      announce();
      std::this_thread::sleep_for(hold);
    });
  }
  // The runtime ends: its displays show nothing any more.
  {
    // Surfaces are retired before the sockets close, in the same order as when clients are dropped
    // above.
    std::lock_guard guard(lock_);
    for (const auto& d : displays_.displays())
      if (d.surface) d.surface->retire();
  }
  for (int client : clients) ::close(client);
  if (listener >= 0) ::close(listener);
}

}  // namespace simdeviced
