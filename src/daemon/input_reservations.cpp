#include "daemon/input_reservations.hpp"

#include <algorithm>

#include "pty/writer.hpp"

namespace plaxon::daemon {

void InputReservations::Reservation::handed(std::size_t n) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  owner_->reserved_.fetch_sub(n);
}

std::expected<InputReservations::Reservation, std::size_t> InputReservations::reserve(std::size_t bytes) {
  std::size_t held = reserved_.load();
  for (;;) {
    // Bytes being handed to a writer are counted there before they leave
    // here: a total read meanwhile is too high, never too low.
    const std::size_t waiting = held + backlogs_();
    if (waiting != 0 && waiting + bytes > limit_) return std::unexpected(waiting);
    if (reserved_.compare_exchange_weak(held, held + bytes)) return Reservation(this, bytes);
  }
}

InputReservations& daemon_input_reservations() {
  static InputReservations reservations(pty::kDaemonInputBytes, [] { return pty::InputRoom::all_backlogs(); });
  return reservations;
}

}  // namespace plaxon::daemon
