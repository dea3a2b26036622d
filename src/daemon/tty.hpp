// The attached client's own terminal, when it hands it over (a "tty"
// request over the Unix socket). What the session shows is then written to
// the terminal here and the keys are read from it here: a keystroke and its
// echo no longer pass through the client. The client keeps the terminal's
// modes, its window size and the messages around the attachment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/terminal_keys.hpp"
#include "proc/fd.hpp"

namespace plaxon::daemon {

class TypedInput;

class TtyLink : public std::enable_shared_from_this<TtyLink> {
 public:
  enum class State : std::uint8_t {
    unused,   ///< output goes to the socket
    waiting,  ///< the client said its terminal follows: output for it waits
    open,     ///< output goes to the terminal, keys come from it
    closed,   ///< let go of: output for it is dropped
  };

  explicit TtyLink(const boost::asio::any_io_executor& executor);
  ~TtyLink();
  TtyLink(const TtyLink&) = delete;
  TtyLink& operator=(const TtyLink&) = delete;

  State state() const { return state_.load(std::memory_order_acquire); }
  /// Where the terminal's waits complete (and its key reader runs).
  const boost::asio::any_io_executor& executor() const;
  /// Output for the terminal waits from now until open() or give_up().
  void expect();
  /// Takes the terminal (a character device that is a terminal, else an
  /// error and nothing changes).
  Status open(proc::UniqueFd fd);
  /// No terminal comes: what waited goes to the socket.
  void give_up();
  /// Returns once the state is no longer `waiting`.
  boost::asio::awaitable<void> settled();

  /// Writes as much as the terminal takes now: the bytes taken, or -1 when
  /// it failed (it is then closed).
  long write_now(std::span<const std::uint8_t> bytes);
  /// Output that reaches the terminal through the client (relayed), so
  /// that close() knows the screen it left.
  void track(std::span<const std::uint8_t> bytes);
  /// The window titles the output pushed on the terminal and did not pop.
  TitlePushes titles();
  /// What returns the terminal from the alternate screen and the origin
  /// mode the output left it in, and undoes the window titles it pushed;
  /// empty when it left none of them.
  std::string leave_sequence();
  /// Writes everything, waiting for room; false when the terminal failed or
  /// was closed.
  boost::asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes);
  /// Lets go of the terminal. With `restore`, a terminal left on the
  /// alternate screen or in origin mode is first returned from them
  /// (leave_sequence; the client resets the rest of its modes).
  boost::asio::awaitable<void> close(bool restore);
  /// Lets go of the terminal at once, writing nothing (its client is gone);
  /// a write waiting for room ends.
  void drop();

  /// How reading the keys ended; `client_reads`: the client reads them now.
  enum class KeysEnd : std::uint8_t { detach, input_ended, stopped, client_reads };
  /// Reads keys and passes each read on at once, claiming the write token,
  /// until the detach key (outside a bracketed paste; what came before it
  /// is passed on, the rest dropped), the end of the terminal's input, or
  /// stop_reading() (or stop_key_readings()). While the program's input backlog is full, at most
  /// kHeldKeys more are read, then none until there is room; with
  /// `client_can_read` (the client can read the keys itself and hold a paste the
  /// program is slow to take, so the detach key behind it is seen), it
  /// ends there instead, every key read passed on.
  boost::asio::awaitable<KeysEnd> read_keys(std::shared_ptr<TypedInput> input, bool client_can_read);
  static constexpr std::size_t kHeldKeys = 256 * 1024;
  void stop_reading();
  /// Returns once read_keys() has returned (at once when it does not
  /// run): every key it read is passed on by then.
  boost::asio::awaitable<void> reading_stopped();
  /// The keys read so far opened a bracketed paste and did not close it.
  bool in_paste() const;
  /// read_keys() ended with client_reads: the client reads its keys now.
  bool client_reads_keys() const;
  /// The detach key that ended read_keys came alone in its read, after
  /// 100 ms without keys, with nothing queued behind it: it was typed, and
  /// no paste goes on behind it.
  bool detach_alone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<State> state_{State::unused};
};

/// Stops every reading of keys for the sessions `ids` and returns once each
/// has passed on what it read: keys not read by then stay in their
/// terminals, for whoever reads them next. A reading for a session carried
/// away (let go of for a handoff) does not start.
boost::asio::awaitable<void> stop_key_readings(std::vector<std::string> ids);

}  // namespace plaxon::daemon
