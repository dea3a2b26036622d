// The terminal stream's position (epoch, byte offset, marker count), its
// "vt_resize" markers, and resuming a terminal-stream client from a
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
  return (x ^ (x >> 31)) & kEpochBits;
}

void SessionCore::broadcast_vt_resize(pty::WindowSize size, bool reflow) {
  if (effects_.model_resize) effects_.model_resize(size, reflow);
  std::vector<std::pair<std::string, std::uint64_t>> refresh;
  for (auto& [id, client] : attachments_) {
    if (client.rendering != Rendering::vt_stream || !client.barrier) continue;
    const std::uint64_t seq = ++snapshot_seq_;
    give_back(client, begin_barrier(client, seq));
    refresh.emplace_back(id, seq);
  }
  for (const auto& [id, seq] : refresh) request_snapshot(id, seq, false);
  protocol::event::VtResize marker{identity_.id, size.rows, size.cols, reflow};
  ++markers_;
  stream_markers_.push_back({ring_.stream_offset(), marker});
  if (stream_markers_.size() > kMaxMarkers) stream_markers_.pop_front();
  std::vector<std::string> dead;
  for (auto& [id, client] : attachments_)
    if (client.rendering == Rendering::vt_stream && !client.barrier &&
        !client.output.send(output::Event{protocol::Event(marker)}))
      dead.push_back(id);
  remove_attachments(dead);
}

void SessionCore::trim_stream_markers() {
  while (!stream_markers_.empty() && stream_markers_.front().offset < ring_.first_offset()) stream_markers_.pop_front();
}

bool SessionCore::resume_stream(AttachedClient& client, const protocol::ResumeSpec& resume) {
  const std::uint64_t end = ring_.stream_offset();
  if (vt_failure_ || !input_modes_known_ || resume.epoch != stream_epoch_ || resume.offset < ring_.first_offset() ||
      resume.offset > end || resume.markers > markers_)
    return false;
  // Markers the client has not seen, numbered from the oldest kept; one it
  // has not seen and that is no longer kept cannot be replayed.
  const std::uint64_t first_number = markers_ - stream_markers_.size() + 1;
  if (resume.markers + 1 < first_number) return false;
  auto marker = stream_markers_.begin();
  for (std::uint64_t n = first_number; marker != stream_markers_.end() && n <= resume.markers; ++n) ++marker;
  bool alive = true;
  auto send_markers_up_to = [&](std::uint64_t offset) {
    for (; alive && marker != stream_markers_.end() && marker->offset <= offset; ++marker)
      alive = client.output.send(output::Event{protocol::Event(marker->event)});
  };
  std::uint64_t at = ring_.first_offset();
  for (const Chunk& chunk : ring_.chunks()) {
    const std::uint64_t chunk_end = at + chunk->size();
    if (chunk_end > resume.offset) {
      const std::uint64_t from = std::max(at, resume.offset);
      send_markers_up_to(from);
      Chunk part = from == at ? chunk
                              : std::make_shared<const std::vector<std::uint8_t>>(
                                    chunk->begin() + static_cast<std::ptrdiff_t>(from - at), chunk->end());
      std::uint64_t generation = 0;
      if (!alive) break;
      // A stream with a gap is no resume: start from a snapshot instead.
      if (!client.budget->reserve(part->size(), generation)) return false;
      if (!client.output.send(output::StreamBytes{part, generation})) {
        client.budget->release(part->size(), generation);
        alive = false;
        break;
      }
    }
    at = chunk_end;
  }
  send_markers_up_to(end);
  if (alive)
    client.output.send(
        output::Event{protocol::event::StreamResumed{identity_.id, stream_epoch_, resume.offset, end, markers_}});
  return true;
}

}  // namespace plaxon::session
