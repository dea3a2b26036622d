// DTUHID messages are dictionaries {"messageType", "isBarrier",
// "featureIdentifier", "payload"}; a message whose feature is not the
// service's, or whose payload does not match its type, is dropped unlogged.
// The barrier message is the liveness probe and the only one answered (the
// hid_missed_probes fault withholds that many answers). Indigo messages are
// acknowledged by their reply. Purple messages are 108 bytes: id 123 at 20,
// the event type at 24 and, for orientation, the value at 76.
#include "simdeviced/HIDServices.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/Files.hpp"
#include "platform/IOKit.hpp"
#include "platform/SimulatorKit.hpp"
#include "simdeviced/HIDSink.hpp"

namespace simdeviced {
namespace {

using simplat::XPCObject;
using simplat::XPCObjectPtr;
using simplat::XPCType;
using ordered_json = nlohmann::ordered_json;

constexpr const char* digitizerService = "com.apple.coredevice.feature.remote.hid.digitizer";
constexpr const char* vendorService = "com.apple.coredevice.feature.remote.hid.vendordefined";
constexpr const char* orientationService = "com.apple.coredevice.feature.remote.devicecontrol.orientation";
constexpr const char* purplePort = "PurpleWorkspacePort";
constexpr std::uint32_t purpleOrientation = 0x20032, purpleLock = 0x203F6;

/// The entry when it has the type.
XPCObjectPtr field(const XPCObjectPtr& object, const std::string& key, XPCType type) {
  if (!object || object->type() != XPCType::dictionary) return nullptr;
  auto value = object->get(key);
  return value && value->type() == type ? value : nullptr;
}

std::string text(const XPCObjectPtr& object, const std::string& key) {
  auto value = field(object, key, XPCType::string);
  return value && value->stringBytes() ? *value->stringBytes() : "";
}

std::string stateWord(std::uint64_t state) { return state == 1 ? "down" : state == 2 ? "up" : "unknown"; }

std::optional<ordered_json> digitizerLine(const HIDSink& sink, const std::string& type, const XPCObjectPtr& payload) {
  static const char* eventTypes[] = {"start", "position", "end"};
  if (type == "IndigoDigitizerEvent") {
    auto one = field(payload, "pointOne", XPCType::dictionary);
    auto kind = field(payload, "eventType", XPCType::uint64);
    auto edge = field(payload, "edge", XPCType::uint64);
    auto target = field(payload, "target", XPCType::uint64);
    auto x = field(one, "x", XPCType::double_), y = field(one, "y", XPCType::double_);
    if (!kind || kind->uint64Value() > 2 || !edge || !target || !x || !y) return std::nullopt;
    ordered_json line{{"kind", "digitizer"},
                      {"event_type", eventTypes[kind->uint64Value()]},
                      {"point", {x->doubleValue(), y->doubleValue()}},
                      {"pixel", sink.pixel(x->doubleValue(), y->doubleValue())}};
    if (auto two = field(payload, "pointTwo", XPCType::dictionary)) {
      auto x2 = field(two, "x", XPCType::double_), y2 = field(two, "y", XPCType::double_);
      if (!x2 || !y2) return std::nullopt;
      line["point_two"] = {x2->doubleValue(), y2->doubleValue()};
    }
    line["edge"] = edge->uint64Value();
    line["target"] = target->uint64Value();
    return line;
  }
  auto usage = field(payload, "usageCode", XPCType::uint64);
  auto state = field(payload, "state", XPCType::uint64);
  if (!usage || !state) return std::nullopt;
  if (type == "IndigoButtonEvent") {
    auto page = field(payload, "usagePage", XPCType::uint64);
    if (!page) return std::nullopt;
    return ordered_json{{"kind", "button"},
                        {"usage_page", page->uint64Value()},
                        {"usage", usage->uint64Value()},
                        {"state", stateWord(state->uint64Value())}};
  }
  if (type == "IndigoKeyboardButtonEvent") {
    return ordered_json{
        {"kind", "keyboard"}, {"usage", usage->uint64Value()}, {"state", stateWord(state->uint64Value())}};
  }
  return std::nullopt;
}

/// The device orientation a vendor orientation-picker value names.
std::optional<std::string> pickedOrientation(const std::string& value) {
  if (value == "portrait") return "portrait";
  if (value == "pud") return "portraitUpsideDown";
  if (value == "landscape-right") return "landscapeRight";
  if (value == "landscape-left") return "landscapeLeft";
  return std::nullopt;
}

/// What the device could not carry out of the messages this connection
/// sent since its last barrier (each connection is served on a thread of
/// its own, in order); the barrier's answer names it.
thread_local std::optional<std::string> refusedSinceBarrier;

void noteRefusal(std::optional<std::string> refusal) {
  if (refusal && !refusedSinceBarrier) refusedSinceBarrier = std::move(refusal);
}

std::optional<ordered_json> vendorLine(const HIDSink& sink, const XPCObjectPtr& payload) {
  auto page = field(payload, "usagePage", XPCType::uint64);
  auto usage = field(payload, "usage", XPCType::uint64);
  auto data = field(payload, "data", XPCType::data);
  if (!page || !usage || !field(payload, "version", XPCType::uint64) || !data) return std::nullopt;
  auto report = simplat::IOCFUnserializeBinary(data->dataBytes());
  if (!report) return std::nullopt;
  ordered_json line{{"kind", "vendor"}, {"usage_page", page->uint64Value()}, {"usage", usage->uint64Value()}};
  for (const char* key : {"provider", "source", "type", "value"}) {
    auto found = report->find(key);
    if (found == report->end()) continue;
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (!std::is_same_v<T, std::vector<std::uint8_t>>) line[key] = value;
        },
        found->second);
  }
  if (line.value("source", "") == "orientation-picker-control") {
    if (auto orientation = pickedOrientation(line.value("value", ""))) noteRefusal(sink.setOrientation(*orientation));
  }
  return line;
}

simplat::XPCServiceHost::Handler dtuhid(std::shared_ptr<HIDSink> sink, std::string service) {
  return [sink, service](const XPCObjectPtr& message) -> XPCObjectPtr {
    auto type = text(message, "messageType");
    auto barrier = field(message, "isBarrier", XPCType::boolean);
    auto payload = field(message, "payload", XPCType::dictionary);
    if (!barrier || !payload || text(message, "featureIdentifier") != service) return nullptr;
    if (barrier->boolValue()) {
      if (sink->directory().takeCountedFault(&simplat::DeviceFaults::hidMissedProbes)) return nullptr;
      auto reply = XPCObject::dictionary();
      reply->set("alive", XPCObject::boolean(true));
      if (auto refused = std::exchange(refusedSinceBarrier, std::nullopt))
        reply->set("refused", XPCObject::string(*refused));
      return reply;
    }
    auto line = service == vendorService
                    ? (type == "IndigoVendorDefinedEvent" ? vendorLine(*sink, payload) : std::nullopt)
                    : digitizerLine(*sink, type, payload);
    if (line) noteRefusal(sink->accept(*line));
    return nullptr;
  };
}

/// A turn carried out from the Purple port: who sent it and when (the
/// receive queue's stamps), its value and the device's refusal, if any.
struct PurpleTurn {
  std::int64_t sender = 0;
  std::int64_t sentAt = 0;  ///< microseconds since the epoch
  std::uint32_t orientation = 0;
  std::optional<std::string> refused;
};

/// SpringBoard's side of the Purple port: whether a message is being carried
/// out, and the last turns sent that way, each with its outcome.
struct PurpleDrain {
  static constexpr std::size_t keptTurns = 32;
  std::mutex lock;
  std::condition_variable idle;
  int receiveEnd = -1;
  bool busy = false;
  std::deque<PurpleTurn> turns;

  /// Until what was sent before has been carried out (a stalled drain is
  /// not waited for; a flooded one two seconds at most).
  void settle(const HIDSink& sink) {
    if (sink.directory().faults().purpleStalled) return;
    std::unique_lock guard(lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (busy || queued()) {
      if (std::chrono::steady_clock::now() >= until) return;
      idle.wait_for(guard, std::chrono::milliseconds(20));
    }
  }

 private:
  bool queued() const {
    int bytes = 0;
    return receiveEnd >= 0 && ::ioctl(receiveEnd, FIONREAD, &bytes) == 0 && bytes > 0;
  }
};

simplat::XPCServiceHost::Handler orientation(std::shared_ptr<HIDSink> sink, std::shared_ptr<PurpleDrain> purple) {
  return [sink, purple](const XPCObjectPtr& message) -> XPCObjectPtr {
    auto payload = field(message, "payload", XPCType::dictionary);
    if (text(message, "messageType") != "OrientationRequest" ||
        !field(payload, "currentOrientation", XPCType::dictionary)) {
      auto error = XPCObject::dictionary();
      error->set("domain", XPCObject::string("com.apple.dt.CoreDeviceError"));
      error->set("code", XPCObject::int64(1));
      auto reply = XPCObject::dictionary();
      reply->set("CoreDevice.error", error);
      return reply;
    }
    // The orientation service answers with the bare reply record, once the
    // turns sent through the Purple port have been carried out, listing the
    // last of them by sender, time sent and value, with the refusals: a
    // sender finds its own turn there (one still queued is not listed).
    purple->settle(*sink);
    auto reply = XPCObject::dictionary();
    reply->set("currentDeviceOrientation", XPCObject::string(sink->orientation()));
    auto turns = XPCObject::array();
    std::lock_guard guard(purple->lock);
    for (const auto& turn : purple->turns) {
      auto record = XPCObject::dictionary();
      record->set("sender", XPCObject::int64(turn.sender));
      record->set("sentAt", XPCObject::int64(turn.sentAt));
      record->set("orientation", XPCObject::uint64(turn.orientation));
      if (turn.refused) record->set("refused", XPCObject::string(*turn.refused));
      turns->append(record);
    }
    reply->set("purpleTurns", turns);
    return reply;
  };
}

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

double real(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  double value = 0;
  if (at + 8 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

/// The log line of one Indigo message, as the legacy client hands it over.
std::optional<ordered_json> indigoLine(const HIDSink& sink, const std::vector<std::uint8_t>& bytes) {
  using namespace simplat::IndigoLayout;
  if (bytes.size() < payload + event + 16) return std::nullopt;
  const std::size_t e = payload + event;
  switch (bytes[eventType]) {
    case button:
      return ordered_json{{"kind", "indigo"},
                          {"event_type", "button"},
                          {"usage", word(bytes, e)},
                          {"target", word(bytes, e + 8)},
                          {"state", stateWord(word(bytes, e + 4))}};
    case keyboard:
      return ordered_json{{"kind", "indigo"},
                          {"event_type", "keyboard"},
                          {"usage", word(bytes, e)},
                          {"state", stateWord(word(bytes, e + 4))}};
    case hidArbitrary:
      return ordered_json{{"kind", "indigo"},
                          {"event_type", "hid"},
                          {"target", word(bytes, e)},
                          {"usage_page", word(bytes, e + 4)},
                          {"usage", word(bytes, e + 8)},
                          {"state", stateWord(word(bytes, e + 12))}};
    case touch: {
      double x = real(bytes, e + 12), y = real(bytes, e + 20);
      ordered_json line{{"kind", "indigo"},
                        {"event_type", "touch"},
                        {"point", {x, y}},
                        {"pixel", sink.pixel(x, y)},
                        {"edge", word(bytes, e + 8)},
                        {"target", word(bytes, e)},
                        {"state", stateWord(word(bytes, e + 4))}};
      // A builder message of three payloads carries a second finger in the third.
      std::size_t third = payload + 2 * word(bytes, innerSize) + event;
      if (bytes.size() >= third + 28) line["point_two"] = {real(bytes, third + 12), real(bytes, third + 20)};
      return line;
    }
    case trackpad: {
      auto phase = word(bytes, e + 8);
      return ordered_json{{"kind", "indigo"},
                          {"event_type", phase == trackpadBegan   ? "began"
                                         : phase == trackpadEnded ? "ended"
                                                                  : "changed"},
                          {"point", {real(bytes, e + 12), real(bytes, e + 20)}}};
    }
    default:
      return std::nullopt;
  }
}

simplat::XPCServiceHost::Handler indigo(std::shared_ptr<HIDSink> sink) {
  return [sink](const XPCObjectPtr& message) -> XPCObjectPtr {
    auto data = field(message, "message", XPCType::data);
    auto line = data ? indigoLine(*sink, data->dataBytes()) : std::nullopt;
    if (!line) return XPCObject::error("Malformed Indigo message");
    if (auto refused = sink->accept(*line)) return XPCObject::error(*refused);
    return XPCObject::dictionary();
  };
}

/// Purple values are interface orientations; the device turns the other way
/// in landscape.
std::string deviceOrientation(std::uint32_t value) {
  switch (value) {
    case 2:
      return "portraitUpsideDown";
    case 3:
      return "landscapeLeft";
    case 4:
      return "landscapeRight";
    default:
      return "portrait";
  }
}

/// SpringBoard's drain of the Purple port: one message at a time, none while
/// the purple_stalled fault holds (the senders' queue then fills).
void drainPurple(std::stop_token stop, int receiveEnd, std::shared_ptr<HIDSink> sink,
                 std::shared_ptr<PurpleDrain> state) {
  std::vector<std::uint8_t> bytes(256);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timeval))];
  while (!stop.stop_requested()) {
    if (sink->directory().faults().purpleStalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd ready{receiveEnd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t got;
    msghdr header{};
    iovec space{bytes.data(), bytes.size()};
    header.msg_iov = &space;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    {
      // Taken off the queue and marked busy at once: a settle sees one or the other.
      std::lock_guard guard(state->lock);
      got = ::recvmsg(receiveEnd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      state->busy = got > 0;
    }
    // Who sent the message and when, as the queue stamped it.
    PurpleTurn turn;
    for (auto* part = got > 0 ? CMSG_FIRSTHDR(&header) : nullptr; part; part = CMSG_NXTHDR(&header, part)) {
      if (part->cmsg_level != SOL_SOCKET) continue;
      if (part->cmsg_type == SCM_CREDENTIALS && part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
        turn.sender = credentials.pid;
      } else if (part->cmsg_type == SCM_TIMESTAMP && part->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
        timeval sent;
        std::memcpy(&sent, CMSG_DATA(part), sizeof sent);
        turn.sentAt = std::int64_t{sent.tv_sec} * 1000000 + sent.tv_usec;
      } else if (part->cmsg_type == SCM_RIGHTS) {
        // Nothing the port takes: descriptors sent along are closed.
        auto count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int descriptor;
          std::memcpy(&descriptor, CMSG_DATA(part) + i * sizeof(int), sizeof descriptor);
          ::close(descriptor);
        }
      }
    }
    bool turned = false;
    std::vector<std::uint8_t> message(bytes.begin(), bytes.begin() + std::max<ssize_t>(got, 0));
    if (got >= 28 && word(message, 20) == 123) {
      auto type = word(message, 24);
      if (type == purpleOrientation && got >= 80) {
        auto value = word(message, 76);
        turn.orientation = value;
        turn.refused = sink->setOrientation(deviceOrientation(value));
        turned = true;
        sink->accept(ordered_json{{"kind", "purple"}, {"event_type", "orientation"}, {"orientation", value}});
      } else if (type == purpleLock) {
        sink->accept(ordered_json{{"kind", "purple"}, {"event_type", "lock"}});
      }
    }
    std::lock_guard guard(state->lock);
    if (turned) {
      state->turns.push_back(std::move(turn));
      if (state->turns.size() > PurpleDrain::keptTurns) state->turns.pop_front();
    }
    state->busy = false;
    state->idle.notify_all();
  }
  std::lock_guard guard(state->lock);
  state->receiveEnd = -1;
  ::close(receiveEnd);
}

}  // namespace

std::jthread vendHIDServices(simplat::XPCServiceHost& host, const simplat::DeviceDirectory& directory,
                             const simplat::World& world) {
  auto sink = std::make_shared<HIDSink>(directory, world);
  auto purple = std::make_shared<PurpleDrain>();
  host.vend(digitizerService, dtuhid(sink, digitizerService));
  host.vend(vendorService, dtuhid(sink, vendorService));
  host.vend(orientationService, orientation(sink, purple));
  host.vend(simplat::indigoServiceName, indigo(sink));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
  // Each message comes with its sender and the time it was sent: the
  // orientation service names every turn by them.
  int on = 1;
  ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ::setsockopt(pair[0], SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  // A small send buffer gives the port its fixed depth of a few messages.
  int bufferSize = 4096;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  if (!host.vendPort(purplePort, pair[1])) {
    ::close(pair[0]);
    ::close(pair[1]);
    return {};
  }
  {
    std::lock_guard guard(purple->lock);
    purple->receiveEnd = pair[0];
  }
  return std::jthread(drainPurple, pair[0], sink, purple);
}

}  // namespace simdeviced
