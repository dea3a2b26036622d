// The terminal stream's position (epoch, marker count, the markers kept),
// its "vt_resize" markers, and resuming a terminal-stream client from a
// position it presents.
#include <chrono>
#include <random>

#include "session/core.hpp"

namespace plaxon::session {

namespace {
constexpr std::size_t kMaxMarkers = 4096;
constexpr std::uint64_t kEpochBits = (std::uint64_t{1} << 53) - 1;
}  // namespace

std::uint64_t draw_stream_epoch() {
  std::random_device device;
  const std::uint64_t key = (std::uint64_t{device()} << 32) | device();
  const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::uint64_t x = now ^ key;  // splitmix64 finaliser over the keyed time
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  // The mask keeps the epoch within 53 bits, the range in which a double holds every integer
  // exactly.
  return (x ^ (x >> 31)) & kEpochBits;
}

void StreamPosition::add(const Marker& marker) {
  // The count includes markers later dropped from kept_, so a marker's number stays the same
  // whatever is discarded.
  ++count_;
  kept_.push_back(marker);
  if (kept_.size() > kMaxMarkers) kept_.pop_front();
}

// A marker exactly at `first_offset` stays, as it applies before the first byte still held.
void StreamPosition::trim(std::uint64_t first_offset) {
  while (!kept_.empty() && kept_.front().offset < first_offset) kept_.pop_front();
}

// Resizes the model first, then treats stream clients in two groups. Those behind a barrier get a
// fresh barrier and a new snapshot request instead of the marker; the others get the marker
// itself. The marker is also recorded at the current stream offset, so that resume_stream can
// replay it in its place among the bytes.
void SessionCore::broadcast_vt_resize(pty::WindowSize size, bool reflow) {
  model_.resize(size, reflow);
  std::vector<std::pair<std::string, std::uint64_t>> refresh;
  for (auto& [id, client] : attachments_) {
    if (client.rendering != Rendering::vt_stream || !client.barrier) continue;
    const std::uint64_t seq = snapshots_.next_seq();
    refund(client, begin_barrier(client, seq));
    refresh.emplace_back(id, seq);
  }
  for (const auto& [id, seq] : refresh) request_snapshot(id, seq, false);
  protocol::event::VtResize marker{identity_.id, size.rows, size.cols, reflow};
  stream_.add({ring_.stream_offset(), size.rows, size.cols, reflow});
  std::vector<std::string> dead;
  for (auto& [id, client] : attachments_)
    if (client.rendering == Rendering::vt_stream && !client.barrier &&
        !client.output.send(output::Event{protocol::Event(marker)}))
      dead.push_back(id);
  // Dead clients are gathered first and removed here, so that attachments_ is not altered while it
  // is being walked.
  remove_attachments(dead);
}

// Replays the bytes and markers after the presented position, then sends StreamResumed. False
// means the position cannot be served, or the budget ran out, perhaps after part was already sent.
// A failed send stops the replay but still returns true.
bool SessionCore::resume_stream(AttachedClient& client, const protocol::ResumeSpec& resume) {
  const std::uint64_t end = ring_.stream_offset();
  if (vt_failure_ || !paste_.modes_known() || resume.epoch != stream_.epoch() || resume.offset < ring_.first_offset() ||
      resume.offset > end || resume.markers > stream_.markers())
    return false;
  // Markers the client has not seen, numbered from the oldest kept; one it
  // has not seen and that is no longer kept cannot be replayed.
  const auto& kept = stream_.kept();
  const std::uint64_t first_number = stream_.first_kept_number();
  // If the oldest kept marker is number 905, a client that has seen 904 can go on, while one that
  // has seen 903 lacks 904 and is refused.
  if (resume.markers + 1 < first_number) return false;
  auto marker = kept.begin();
  // Markers are skipped by number, not offset, since several can share one offset. With 10 the
  // oldest kept and 12 seen, 10 to 12 are passed over and 13 is sent first.
  for (std::uint64_t n = first_number; marker != kept.end() && n <= resume.markers; ++n) ++marker;
  bool alive = true;
  auto send_markers_up_to = [&](std::uint64_t offset) {
    for (; alive && marker != kept.end() && marker->offset <= offset; ++marker)
      alive = client.output.send(output::Event{
          protocol::Event(protocol::event::VtResize{identity_.id, marker->rows, marker->cols, marker->reflow})});
  };
  // With the ring starting at 100, chunks of 50 and 30 bytes and a resume offset of 120, the first
  // chunk is sent from its byte 20 and the second whole. An offset equal to `end` sends no bytes.
  std::uint64_t at = ring_.first_offset();
  for (const Chunk& chunk : ring_.chunks()) {
    const std::uint64_t chunk_end = at + chunk->size();
    if (chunk_end > resume.offset) {
      const std::uint64_t from = std::max(at, resume.offset);
      // Markers at or before `from` go out ahead of the bytes there, so the client resizes before
      // it draws them.
      send_markers_up_to(from);
      Chunk part = from == at ? chunk
                              : std::make_shared<const std::vector<std::uint8_t>>(
                                    chunk->begin() + static_cast<std::ptrdiff_t>(from - at), chunk->end());
      std::uint64_t generation = 0;
      if (!alive) break;
      // A stream with a gap is no resume: start from a snapshot instead.
      if (!client.budget->reserve(part->size(), generation)) return false;
      if (!client.output.send(output::StreamBytes{part, generation})) {
        // Bytes that were reserved but not queued are given back under the generation they were
        // reserved in.
        client.budget->release(part->size(), generation);
        alive = false;
        break;
      }
    }
    at = chunk_end;
  }
  // Markers at the very end have no bytes after them, so the loop above has not sent them.
  send_markers_up_to(end);
  if (alive)
    client.output.send(output::Event{
        protocol::event::StreamResumed{identity_.id, stream_.epoch(), resume.offset, end, stream_.markers()}});
  return true;
}

}  // namespace plaxon::session
