/*
 * Builds oversized list requests and sends them, either flat out from one thread per client or in
 * timed pieces. Each sender thread waits for an answer before its next request and stops at a
 * failed send, a missing reply or the stop flag.
 */
#include "load_peers.hpp"

#include <chrono>

#include "protocol/frame_codec.hpp"

namespace plaxon::e2e {

namespace ctl = protocol::control;

std::string padded_list_frame(std::uint64_t seq, std::size_t size) {
  std::string json = fmt::format(R"({{"op":"list","seq":{},"junk":")", seq);
  // The 2 is the closing quote and brace. For seq 1 the opening is 29 bytes, so a size of 100
  // takes 69 fillers; `size` must be at least the opening plus 2.
  json.append(size - json.size() - 2, 'x');
  json += "\"}";
  auto header = protocol::encode_frame_header(protocol::FrameKind::Control, json.size());
  EXPECT_TRUE(header);
  return std::string(header->begin(), header->end()) + json;
}

FullSpeedSenders::FullSpeedSenders(std::vector<Client> clients) : clients_(std::move(clients)) {
  // Threads hold references into clients_, so that vector must not change while they run.
  for (auto& client : clients_)
    threads_.emplace_back([this, &client] {
      const std::string frame = padded_list_frame(1, 16 * 1024 * 1024);
      while (!stop_.load()) {
        if (!send_all(client.fd(), frame)) return;
        // A request given up for load is answered without its seq.
        auto reply = client.expect_control(
            [](const protocol::Control& c) { return c.is<ctl::Sessions>() || c.is<ctl::Error>(); }, 60s);
        if (!reply) return;
        answered_.fetch_add(1);
      }
    });
}

FullSpeedSenders::~FullSpeedSenders() {
  stop_.store(true);
  for (auto& t : threads_) t.join();
}

// `rate` and `piece` must be above zero.
bool write_paced(int fd, std::string_view bytes, std::size_t rate, std::size_t piece) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - sent);
    if (!send_all(fd, bytes.substr(sent, n))) return false;
    sent += n;
    // The next piece goes when the pace has caught up with what was sent.
    std::this_thread::sleep_until(began + std::chrono::microseconds(sent * 1'000'000 / rate));
  }
  return true;
}

}  // namespace plaxon::e2e
