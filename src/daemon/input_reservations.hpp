// The daemon-wide bound on input that sends have waiting for their programs
// to read it: what the sends took and have not yet handed to their
// programs' writers (reserved here) together with what the writers have
// still to write (`backlogs`). A send reserves its bytes in one step, so
// sends on several threads at once never take the total past the bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>

namespace plaxon::daemon {

class InputReservations {
 public:
  InputReservations(std::size_t limit, std::function<std::size_t()> backlogs)
      : limit_(limit), backlogs_(std::move(backlogs)) {}
  InputReservations(const InputReservations&) = delete;
  InputReservations& operator=(const InputReservations&) = delete;

  /// A send's bytes; what is left of them is released when it goes. The
  /// reservations must outlive it.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept : owner_(other.owner_), bytes_(std::exchange(other.bytes_, 0)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() { owner_->reserved_.fetch_sub(bytes_); }
    /// `n` of them went to the program's writer, which counts them now.
    void handed(std::size_t n);

   private:
    friend class InputReservations;
    Reservation(InputReservations* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
    InputReservations* owner_;
    std::size_t bytes_;
  };

  /// Takes `bytes` when nothing waits, or when what waits stays within the
  /// limit with them; otherwise takes nothing and tells what waits.
  std::expected<Reservation, std::size_t> reserve(std::size_t bytes);
  std::size_t limit() const { return limit_; }
  std::size_t reserved() const { return reserved_.load(); }

 private:
  const std::size_t limit_;
  const std::function<std::size_t()> backlogs_;
  std::atomic<std::size_t> reserved_{0};
};

/// The daemon's: kDaemonInputBytes over the backlogs of every program's
/// writer.
InputReservations& daemon_input_reservations();

}  // namespace plaxon::daemon
