// The attach decoder: everything the daemon sends on an attach connection,
// as it arrives, put on the user's terminal (raw bytes copied through;
// snapshots and grid diffs drawn from a local grid), keeping the
// write-token flags and the staged scrollback count for the attach loop.
// The loops themselves live in attach_loop.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/terminal_keys.hpp"

namespace plaxon::client {

/// What the reader shares with the attach loop.
struct AttachShared {
  std::optional<std::string> client_id;  ///< this connection's id from hello_ok
  bool grid_mode = false;                ///< "grid_diff" was granted
  int out_fd = 1;
  std::atomic<bool> is_writer{false};
  std::atomic<bool> claim_pending{false};
  std::atomic<std::uint64_t> staged_history{0};
  std::atomic<int> alt_screen{0};        ///< AltScreenTracker::mode of what was written
  std::atomic<bool> origin_mode{false};  ///< AltScreenTracker::origin of what was written
  TitlePushes title_pushes{};            ///< AltScreenTracker::titles of what was written
  /// The titles left pushed on the terminal by output that an earlier
  /// daemon image wrote there itself, before it handed the session on.
  TitlePushes carried_titles{};
  /// The daemon said it is handing the session to a new daemon image.
  std::atomic<bool> handed_off{false};
  /// The daemon reads the keys from and writes the output to this
  /// terminal itself (a "tty" request sent with it and not refused).
  std::atomic<bool> tty_handed{false};
  /// The seq of that request, whose error reply means it was refused.
  std::uint64_t tty_seq = 0;
  /// How the daemon let go of the terminal: none, the end of its input, or
  /// the detach key (typed alone on a quiet keyboard: tty_detached_alone).
  enum TtyEnd : int { tty_open = 0, tty_input_ended = 1, tty_detached = 2, tty_detached_alone = 3 };
  std::atomic<int> tty_end{tty_open};
  /// The daemon reads no more keys from that terminal ("tty_keys"): they
  /// are read here; keys_back_paste tells the daemon's keys opened a
  /// bracketed paste.
  enum KeysBack : int { keys_daemon = 0, keys_back = 1, keys_back_paste = 2 };
  std::atomic<int> tty_keys{keys_daemon};
};

/// Decodes what the daemon sends as it arrives and puts it on the user's
/// terminal: read into read_buffer(), then commit() what was read.
class AttachDecoder {
 public:
  /// `send_size` is called when the daemon asks for the terminal size again,
  /// `drained` with the mark of a "tty_drain" notice once everything before
  /// it is written.
  AttachDecoder(AttachShared& shared, std::function<void()> send_size,
                std::function<void(std::uint64_t)> drained = nullptr);
  ~AttachDecoder();
  AttachDecoder(const AttachDecoder&) = delete;
  AttachDecoder& operator=(const AttachDecoder&) = delete;

  /// Where the next read goes: the rest of a large payload straight into
  /// its frame, else a reused buffer. Whatever has arrived fits at once.
  std::span<std::uint8_t> read_buffer();
  /// Handles the `n` bytes read into read_buffer(); false once the stream is
  /// done (a bad frame, the session's exit, or the output failed).
  bool commit(std::size_t n);
  /// The session's exit status, once it reported one.
  std::optional<std::int32_t> status() const;
  /// Why the last frame was refused (it could not be read, or not drawn
  /// on a screen): the stream ends there.
  const std::optional<Error>& refused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plaxon::client
