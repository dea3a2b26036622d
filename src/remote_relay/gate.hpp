// The gate that WebSocket relays pass through: a generation counter that a
// change of "pair.token" advances, and the closers of the relays admitted
// under the current generation. Advancing or closing the gate closes every
// relay it admitted; a relay that arrives with an older generation than the
// gate's (accepted before a change, relaying after it) is turned away.
// Thread-safe; closers run with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace plaxon::remote_relay {

class ConnectionGate {
 public:
  /// The generation a new connection subscribes to at accept time.
  std::uint64_t generation() const;

  /// Admits a relay that subscribed at `seen`; its id, or none when the gate
  /// advanced since or is closed (the closer is then not kept).
  std::optional<std::uint64_t> enter(std::uint64_t seen, std::function<void()> closer);
  void leave(std::uint64_t id);

  /// The pairing token changed: every admitted relay is closed.
  void advance();
  /// Shutdown: every admitted relay is closed and none is admitted again.
  void close();
  bool closed() const;

 private:
  std::map<std::uint64_t, std::function<void()>> take_closers();

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::map<std::uint64_t, std::function<void()>> closers_;
};

}  // namespace plaxon::remote_relay
