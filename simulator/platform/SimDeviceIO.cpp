/*
 * Turns the messages of a device's display channel into ports, screens and callbacks.
 * SimDeviceIOClient::forDevice hands out a shared client whose ioPorts() opens a Connection,
 * applies messages until the "ready" mark, and builds ports over the displays announced by then.
 * From there a detached thread alone reads the socket and passes each later message to the
 * DisplayFeed it names. A display's descriptor and screen share that feed, so both show the same
 * surface and one lock guards the callbacks of both. When the stream ends the feeds end with it,
 * and the next ioPorts() call connects anew.
 */
#include "platform/SimDeviceIO.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/DeviceRecord.hpp"
#include "platform/DisplayChannel.hpp"

namespace simplat {
namespace {

// Held by value, so a copy taken under the feed's lock stays usable after the registration is
// removed.
struct ScreenRegistration {
  QZControlCore::QueuePtr queue;
  SimScreen::FrameCallback frame;
  SimScreen::SurfacesChangedCallback surfacesChanged;
};

/// One display as the channel reports it, with every callback registered on
/// its descriptor or screen.
class DisplayFeed {
 public:
  DisplayFeed(std::size_t index, std::uint16_t displayClass, std::string uniqueId, std::string name)
      : index(index), displayClass(displayClass), uniqueId(std::move(uniqueId)), name(std::move(name)) {}

  const std::size_t index;
  const std::uint16_t displayClass;
  const std::string uniqueId, name;

  /// The surface the display shows. One the device has retired is
  /// followed by the surface it announces next, or by the connection's
  /// end: that is waited for (a moment at most), and a display that has
  /// left the connection shows nothing here.
  IOSurfaceRef surface() {
    std::unique_lock guard(lock_);
    // A missing surface counts as current, so a display without one returns null at once; only a
    // retired surface is worth waiting on.
    auto current = [&] { return ended_ || !surface_ || !surface_->retired(); };
    // The wait releases lock_, which lets setSurface() or end() make its change and wake this
    // thread. If nothing comes within two seconds, the check below finds the surface still retired
    // and returns null.
    if (!current()) changed_.wait_for(guard, std::chrono::seconds(2), current);
    if (ended_ || (surface_ && surface_->retired())) return nullptr;
    return surface_;
  }

  /// The connection ended: the display shows nothing here any more.
  void end() {
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }

  // Stores the surface, wakes threads waiting in surface(), then tells the registered callbacks.
  // They are copied under the lock and run after it is released, because lock_ is not recursive
  // and a callback may itself call surface(), add() or remove(). A callback removed after the copy
  // can still be called for this change.
  void setSurface(IOSurfaceRef surface) {
    std::vector<SimDisplayIOSurfaceRenderable::SurfaceCallback> plain;
    std::vector<ScreenRegistration> screens;
    {
      std::lock_guard guard(lock_);
      surface_ = surface;
      changed_.notify_all();
      for (auto& [uuid, callback] : surfacesChange_) plain.push_back(callback);
      for (auto& [uuid, callback] : surfaceChange_) plain.push_back(callback);
      for (auto& [uuid, registration] : screens_) screens.push_back(registration);
    }
    for (auto& callback : plain) callback(surface);
    // The task captures the registration by value, as it may run after this call has returned and
    // the map entry is gone. The second surface is always absent.
    for (auto& registration : screens)
      registration.queue->async([registration, surface] { registration.surfacesChanged(surface, nullptr); });
  }

  void frame() {
    std::vector<SimDisplayIOSurfaceRenderable::DamageCallback> damage;
    std::vector<ScreenRegistration> screens;
    std::vector<SimDamageRect> whole;
    {
      std::lock_guard guard(lock_);
      for (auto& [uuid, callback] : damage_) damage.push_back(callback);
      for (auto& [uuid, registration] : screens_) screens.push_back(registration);
      // Damage is not tracked by region: a 400 by 300 surface reports {0, 0, 400, 300}. Without a
      // surface the list stays empty, and the callbacks are still called.
      if (surface_) whole.push_back({0, 0, double(surface_->width()), double(surface_->height())});
    }
    for (auto& callback : damage) callback(whole);
    for (auto& registration : screens) registration.queue->async(registration.frame);
  }

  // The map is one of this feed's own, passed by reference so that its entries are touched only
  // under the lock taken here. A UUID already present has its callback replaced. A new callback is
  // not told the current surface; it hears of the next change.
  template <class Map, class Value>
  void add(Map& map, const PlatformUUID& uuid, Value value) {
    std::lock_guard guard(lock_);
    map[uuid] = std::move(value);
  }
  template <class Map>
  void remove(Map& map, const PlatformUUID& uuid) {
    std::lock_guard guard(lock_);
    map.erase(uuid);
  }

  // Public so that the renderables can name them, but guarded by lock_: change them through add()
  // and remove().
  std::map<PlatformUUID, SimDisplayIOSurfaceRenderable::SurfaceCallback> surfacesChange_, surfaceChange_;
  std::map<PlatformUUID, SimDisplayIOSurfaceRenderable::DamageCallback> damage_;
  std::map<PlatformUUID, ScreenRegistration> screens_;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  IOSurfaceRef surface_;
  bool ended_ = false;
};
using FeedPtr = std::shared_ptr<DisplayFeed>;

/// The renderable parts shared by a display's descriptor and its screen.
class FeedRenderable : public SimDisplayRenderable, public SimDisplayIOSurfaceRenderable {
 public:
  explicit FeedRenderable(FeedPtr feed) : feed_(std::move(feed)) {}
  IOSurfaceRef framebufferSurface() override { return feed_->surface(); }
  IOSurfaceRef ioSurface() override { return feed_->surface(); }
  void registerCallbackWithUUID_ioSurfacesChangeCallback(const PlatformUUID& uuid, SurfaceCallback callback) override {
    feed_->add(feed_->surfacesChange_, uuid, std::move(callback));
  }
  void registerCallbackWithUUID_ioSurfaceChangeCallback(const PlatformUUID& uuid, SurfaceCallback callback) override {
    feed_->add(feed_->surfaceChange_, uuid, std::move(callback));
  }
  void registerCallbackWithUUID_damageRectanglesCallback(const PlatformUUID& uuid, DamageCallback callback) override {
    feed_->add(feed_->damage_, uuid, std::move(callback));
  }
  void unregisterIOSurfacesChangeCallbackWithUUID(const PlatformUUID& uuid) override {
    feed_->remove(feed_->surfacesChange_, uuid);
  }
  void unregisterIOSurfaceChangeCallbackWithUUID(const PlatformUUID& uuid) override {
    feed_->remove(feed_->surfaceChange_, uuid);
  }
  void unregisterDamageRectanglesCallbackWithUUID(const PlatformUUID& uuid) override {
    feed_->remove(feed_->damage_, uuid);
  }

 protected:
  // Shared ownership keeps the renderable usable after the connection has gone; it then shows no
  // surface.
  FeedPtr feed_;
};

class DescriptorState : public PlatformObject, public SimDisplayDescriptorState {
 public:
  explicit DescriptorState(std::uint16_t displayClass) : class_(displayClass) {}
  std::uint16_t displayClass() const override { return class_; }
  std::string description() const override {
    return "<SimDisplayDescriptorState class=" + std::to_string(class_) + ">";
  }

 private:
  std::uint16_t class_;
};

class DisplayDescriptor : public PlatformObject, public FeedRenderable {
 public:
  using FeedRenderable::FeedRenderable;
  std::string description() const override { return "<SimDisplayDescriptor " + feed_->name + ">"; }
  bool respondsToSelector(const std::string& selector) const override { return selector == "state"; }
  // Builds a new state object on each call. The display class is fixed for the feed's life, so a
  // state kept by the caller does not go stale.
  PlatformObjectPtr performSelector(const std::string& selector) override {
    if (selector != "state") return nullptr;
    return std::make_shared<DescriptorState>(feed_->displayClass);
  }
};

class ScreenProperties : public PlatformObject, public SimScreenProperties {
 public:
  explicit ScreenProperties(std::optional<std::string> uniqueId) : uniqueId_(std::move(uniqueId)) {}
  std::optional<std::string> uniqueId() const override { return uniqueId_; }
  std::string description() const override { return "<SimScreenProperties " + uniqueId_.value_or("") + ">"; }

 private:
  std::optional<std::string> uniqueId_;
};

class Screen : public PlatformObject, public FeedRenderable, public SimScreen {
 public:
  using FeedRenderable::FeedRenderable;
  std::string description() const override { return "<SimScreen " + feed_->name + ">"; }
  void registerScreenCallbacksWithUUID(const PlatformUUID& uuid, QZControlCore::QueuePtr callbackQueue,
                                       FrameCallback frame, SurfacesChangedCallback surfacesChanged,
                                       PropertiesChangedCallback) override {
    feed_->add(feed_->screens_, uuid,
               ScreenRegistration{std::move(callbackQueue), std::move(frame), std::move(surfacesChanged)});
  }
  void unregisterScreenCallbacksWithUUID(const PlatformUUID& uuid) override { feed_->remove(feed_->screens_, uuid); }
  PlatformObjectPtr screenProperties() override { return std::make_shared<ScreenProperties>(feed_->uniqueId); }
};

class ScreenAdapter : public PlatformObject, public SimScreenAdapter {
 public:
  ScreenAdapter(std::vector<PlatformObjectPtr> screens, std::string deviceDirectory)
      : screens_(std::move(screens)), deviceDirectory_(std::move(deviceDirectory)) {}
  std::string description() const override { return "<SimScreenAdapter>"; }
  void enumerateScreensWithCompletionQueue(QZControlCore::QueuePtr queue,
                                           std::function<void(std::vector<PlatformObjectPtr>)> handler) override {
    // Looked up on each call. With this fault set the handler is dropped uncalled, so a caller
    // that must go on needs its own time limit.
    if (DeviceDirectory(deviceDirectory_).faults().screensNeverReported) return;
    // The list is copied into the task, so the adapter may be gone by the time the queue runs it.
    queue->async([handler = std::move(handler), screens = screens_] { handler(screens); });
  }

 private:
  std::vector<PlatformObjectPtr> screens_;
  std::string deviceDirectory_;
};

class Port : public SimDeviceIOPortInterface {
 public:
  Port(std::string name, PlatformObjectPtr descriptor) : name_(std::move(name)), descriptor_(std::move(descriptor)) {}
  PlatformObjectPtr descriptor() const override { return descriptor_; }
  std::string description() const override { return "<SimDeviceIOPort " + name_ + ">"; }

 private:
  std::string name_;
  PlatformObjectPtr descriptor_;
};

/// One connection to the device's runtime and the ports made from it.
struct Connection {
  // Owned by the connection: closed in the destructor, once neither the client nor the reader
  // thread holds the connection.
  int socket = -1;
  // Entries are added only before the reader thread starts, which is why that thread can walk the
  // map without the lock.
  std::map<std::size_t, FeedPtr> feeds;
  std::vector<IOPortPtr> ports;
  std::mutex lock;
  // Guarded by lock: the reader thread clears it and ioPorts() reads it.
  bool alive = true;

  ~Connection() {
    if (socket >= 0) ::close(socket);
  }

  /// Applies one message; false for the "ready" mark.
  bool apply(const DisplayChannelMessage& message, bool initial) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object. Such a message is skipped, and its descriptor closed so that it does not leak.
    auto json = nlohmann::json::parse(message.json, nullptr, false);
    if (!json.is_object()) {
      if (message.descriptor >= 0) ::close(message.descriptor);
      return true;
    }
    auto kind = json.value("kind", "");
    if (kind == "ready") return false;
    auto index = json.value("index", std::size_t{0});
    FeedPtr feed;
    if (auto it = feeds.find(index); it != feeds.end()) feed = it->second;
    if (kind == "display") {
      auto surface = message.descriptor >= 0 ? IOSurface::adopt(message.descriptor) : nullptr;
      // Feeds are made only while the connection is being opened, since the ports are built once
      // from that set. Later, a known index merely gets a new surface and an unknown one gets no
      // feed.
      if (!feed && initial) {
        feed = std::make_shared<DisplayFeed>(index, json.value("class", std::uint16_t{0}), json.value("uniqueId", ""),
                                             json.value("name", ""));
        feeds[index] = feed;
      }
      // A display message without a descriptor passes null here, which clears the surface and
      // tells the callbacks so.
      if (feed) feed->setSurface(surface);
    } else if (kind == "frame" && feed) {
      feed->frame();
    } else if (message.descriptor >= 0) {
      ::close(message.descriptor);
    }
    return true;
  }
};

class IOClient : public SimDeviceIOClient, public std::enable_shared_from_this<IOClient> {
 public:
  IOClient(std::string udid, std::string deviceDirectory)
      : udid_(std::move(udid)), deviceDirectory_(std::move(deviceDirectory)) {}
  std::string description() const override { return "<SimDeviceIOClient " + udid_ + ">"; }

  // Reuses the connection while it is alive and otherwise opens another. lock_ stays held during
  // open(), so callers arriving together wait and share one connection. A new connection has new
  // feeds: callbacks registered through the old ports do not carry over.
  std::optional<std::vector<IOPortPtr>> ioPorts() override {
    std::lock_guard guard(lock_);
    if (connection_) {
      std::lock_guard connectionGuard(connection_->lock);
      if (connection_->alive) return connection_->ports;
    }
    connection_ = open();
    if (!connection_) return std::nullopt;
    return connection_->ports;
  }

 private:
  std::shared_ptr<Connection> open() {
    int fd = DisplayChannel::connect(udid_);
    if (fd < 0) return nullptr;
    auto connection = std::make_shared<Connection>();
    connection->socket = fd;
    // One deadline covers all the opening messages, not each of them: if the first ones take 1200
    // ms, the next poll waits at most about 3800 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      // A timeout, a poll error and a spent deadline all give up here. Returning drops the only
      // reference to the connection, whose destructor closes fd.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      auto message = DisplayChannel::receive(fd);
      if (!message) return nullptr;
      if (!connection->apply(*message, true)) break;
    }
    std::vector<PlatformObjectPtr> screens;
    // The map is ordered by index, so displays 0 and 1 give the ports "display 0", "display 1" and
    // then "screens".
    for (auto& [index, feed] : connection->feeds) {
      connection->ports.push_back(
          std::make_shared<Port>("display " + std::to_string(index), std::make_shared<DisplayDescriptor>(feed)));
      screens.push_back(std::make_shared<Screen>(feed));
    }
    connection->ports.push_back(
        std::make_shared<Port>("screens", std::make_shared<ScreenAdapter>(std::move(screens), deviceDirectory_)));
    // Started only when the ports are complete. The captured pointer keeps the connection and its
    // socket open while receive() blocks, even if the client has replaced the connection.
    std::thread([connection] {
      while (auto message = DisplayChannel::receive(connection->socket)) connection->apply(*message, false);
      {
        std::lock_guard guard(connection->lock);
        connection->alive = false;
      }
      // Comes after alive is cleared, so a caller woken by end() that asks for ports again gets a
      // new connection attempt, not these ended feeds.
      for (auto& [index, feed] : connection->feeds) feed->end();
    }).detach();
    return connection;
  }

  std::string udid_, deviceDirectory_;
  std::mutex lock_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<SimDeviceIOClient> SimDeviceIOClient::forDevice(const std::string& udid,
                                                                const std::string& deviceDirectory) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<IOClient>> clients;
  std::lock_guard guard(lock);
  // The directory alone is the key: a later call with the same directory gets the first client,
  // with the UDID given then. Clients stay in the map for the life of the process.
  auto& client = clients[deviceDirectory];
  if (!client) client = std::make_shared<IOClient>(udid, deviceDirectory);
  return client;
}

}  // namespace simplat
