// Carrying a live session across a handoff: what a session task hands over
// when it stops driving its terminal (CarriedState), and starting a served
// session again from such a record (start_carried_session), in a new daemon
// image or, after an aborted handoff, in this one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "proc/fd.hpp"
#include "protocol/handoff_records.hpp"
#include "protocol/payload.hpp"
#include "pty/master.hpp"
#include "pty/writer.hpp"
#include "session/handle.hpp"
#include "session/services.hpp"

namespace plaxon::session {

/// The refusal of input from an attachment that does not hold the write
/// token, live or carried.
inline constexpr std::string_view kNotWriter = "this attachment does not own the write token";

/// Input typed for the sessions of one handoff after they let go of their
/// terminal, taken by the same rule as live input (only the writer's) and
/// carried with each session's unwritten input. Shared by the handoff in
/// progress and, through their end cells, the sessions it carries.
class CarriedInput {
 public:
  enum class Taken { taken, not_writer, refused };

  /// The session has let go of its terminal; `writer` held the token then
  /// (the token no longer moves).
  void let_go(const std::string& session_id, std::optional<std::string> writer);
  /// Takes the bytes when `client_id` is the session's writer; `refused`
  /// once the session's input was taken (or before it let go).
  Taken add(const std::string& session_id, const std::string& client_id, std::span<const std::uint8_t> bytes);
  /// What was taken for the session; later input for it is refused.
  std::string take(const std::string& session_id);

 private:
  struct Taking {
    std::optional<std::string> writer;
    std::string bytes;
    bool open = true;
  };
  std::mutex mutex_;
  std::map<std::string, Taking, std::less<>> sessions_;
};

/// Runs as a session lets go of its terminal, before it takes the commands
/// still queued for it. The product's does nothing; the fault build of the
/// daemon (tests/e2e/handoff/faulty) links its own, which may pause there
/// with commands still arriving.
void letting_go_fault();
/// The same as a session begins to end (its end told and recorded).
void ending_fault();

/// Offers input refused by a session that is being carried to the handoff
/// that carries it (found through the session's end cell).
CarriedInput::Taken carry_input(const SessionHandle& session, const std::string& client_id,
                                std::span<const std::uint8_t> bytes);

/// Everything one live session carries across a handoff. The record's three
/// lengths are set by the blob writer from the bodies.
struct CarriedState {
  protocol::CarriedSession record;
  /// Duplicate of the pty master with close-on-exec clear; record.master_fd
  /// is its number.
  proc::UniqueFd master;
  std::vector<Chunk> ring;
  protocol::Bytes native;  ///< empty: no snapshot
  std::vector<std::string> pending;
};

/// A carried session as it is adopted: the record, its master (owned), and
/// its bodies.
struct CarriedStart {
  protocol::CarriedSession record;
  proc::UniqueFd master;
  protocol::Bytes ring;
  protocol::Bytes native;
  protocol::Bytes pending;
  /// A start that fails leaves the program running: the way back of the
  /// handoff still holds it.
  bool keep_program = false;
};

/// Takes the master (close-on-exec, non-blocking, registered), waits for the
/// program by its pid, and starts the session's model, writer and task from
/// the carried state. The master is closed on failure.
Result<SessionHandle> start_carried_session(const SessionServices& services, CarriedStart start);

class CoreGate;
class ModelLink;

/// How far a carry got, kept by the session task across the tries of a
/// carry that met a shortage: once the terminal is let go there is no way
/// back, so the steps not yet done are tried again.
struct CarryProgress {
  std::shared_ptr<CarriedState> carried;
  bool letting_go = false;  ///< the terminal is being let go (no way back)
  bool let_go = false;
  bool model_asked = false;  ///< the model's snapshot was asked for (or skipped)
  bool model_done = false;
  bool writer_done = false;  ///< its unwritten input is taken
};

/// What the session task hands over of itself when it is carried.
struct CarryParts {
  /// Entered for each step, never across a wait.
  CoreGate& gate;
  std::shared_ptr<pty::PtyMaster> master;
  pty::PtyWriter* writer = nullptr;
  std::shared_ptr<ModelLink> model;
  /// Applies what the task's mailbox still holds (model replies, output).
  std::function<void()> drain;
  /// Called once the terminal has been duplicated for the new image, just
  /// before this side lets it go; again if a shortage cut it short.
  std::function<void()> letting_go;
  CarryProgress& progress;
};

/// The session task's answer to Handoff: takes the model's native snapshot,
/// closes an open paste, stops the writer and keeps its unwritten input,
/// duplicates the master for the new image and closes its own, and builds
/// the record. Error: why the record could not be built. A shortage is
/// thrown; called again with the same progress, it goes on from there.
boost::asio::awaitable<Result<std::shared_ptr<CarriedState>>> carry_session(CarryParts parts);

/// The input the writer of an adopted session starts with: the carried
/// unwritten input, then the end of a paste left open.
std::vector<std::string> carried_input(const CarriedStart& carried);

}  // namespace plaxon::session
