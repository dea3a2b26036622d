// The clients attached to one session and its write token: each client's
// rendering, barrier, history queue and budget, the order interactive
// clients attached in, and which of them writes. Delivery to one client
// (through its barrier) is here too; fan-out across clients is the core's
// (attachments.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pty/pty.hpp"
#include "session/mailbox.hpp"

namespace plaxon::session {

using Clock = std::chrono::steady_clock;

enum class Rendering : std::uint8_t { raw, snapshots, grid, vt_stream };

/// Output held back while a client waits for its snapshot.
struct Barrier {
  struct HeldChunk {
    Chunk bytes;
    std::uint64_t generation = 0;
  };
  std::vector<HeldChunk> held_chunks;  ///< charged to the budget
  std::vector<SessionOutput> held_outputs;
  std::uint64_t seq = 0;
  /// The budget refused output while waiting: the snapshot comes too late
  /// and the client is resynchronised again once it arrives.
  bool overflowed = false;
};

struct AttachedClient {
  std::string client_id;
  protocol::AttachFlags flags;  ///< as the attach settled them
  std::uint64_t attach_seq = 0;
  Rendering rendering = Rendering::raw;  ///< from the flags
  std::optional<Barrier> barrier;        ///< never for raw clients
  std::deque<std::shared_ptr<const protocol::Bytes>> history;
  std::optional<AnswerSettings> answers;
  std::optional<bool> focused;
  std::uint32_t overflows = 0;  ///< times resynchronised
  /// Fell behind and waits for its resync: output is not queued for it.
  bool behind = false;
  /// While behind: since when its connection took nothing, and the budget's
  /// progress count then.
  Clock::time_point stuck_since;
  std::uint64_t progress_seen = 0;
  async::Sender<SessionOutput> output;
  std::shared_ptr<OutboundBudget> budget;
  std::shared_ptr<DirectOutput> direct;
  // Size arbitration.
  pty::WindowSize size;
  bool size_valid = false;
  bool size_claim = false;
  std::optional<Clock::time_point> last_input;
};

/// Sends one item to a client, or holds it behind the client's barrier.
/// False when its channel has closed.
bool send_to_attachment(AttachedClient& client, SessionOutput item);
/// Raises a barrier numbered `seq` (keeping the outputs an earlier one
/// held); returns the chunks the old barrier held (the caller refunds them).
/// Raw clients get none.
std::vector<Barrier::HeldChunk> begin_barrier(AttachedClient& client, std::uint64_t seq);
/// Refunds held chunks to the client's budget.
void refund(AttachedClient& client, const std::vector<Barrier::HeldChunk>& chunks);

class Attachments {
 public:
  using Map = std::map<std::string, AttachedClient>;

  AttachedClient* find(const std::string& client_id);
  const AttachedClient* find(const std::string& client_id) const;
  Map::iterator begin() { return clients_.begin(); }
  Map::iterator end() { return clients_.end(); }
  Map::const_iterator begin() const { return clients_.begin(); }
  Map::const_iterator end() const { return clients_.end(); }
  std::size_t size() const { return clients_.size(); }
  const Map& clients() const { return clients_; }

  /// Stores `client` in place of an earlier one of the same id (whose held
  /// output is refunded); interactive clients are numbered in attach
  /// order.
  AttachedClient& add(AttachedClient client);
  /// Removes a client, refunding what its barrier held; false when none.
  bool remove(const std::string& client_id);
  bool any_rendering(Rendering rendering) const;
  /// Some client is behind its output or its snapshot overflowed.
  bool any_behind() const;

  // --- write token ---
  const std::optional<std::string>& writer() const { return writer_; }
  void set_writer(std::optional<std::string> writer) { writer_ = std::move(writer); }
  /// The token to an interactive client; false for any other.
  bool claim_writer(const std::string& client_id);
  /// The token to the interactive client that attached last, else none.
  void pick_writer();

 private:
  Map clients_;
  std::optional<std::string> writer_;
  std::uint64_t attach_counter_ = 0;
};

}  // namespace plaxon::session
