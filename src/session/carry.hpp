// Carrying a live session across a handoff: what a session task hands over
// when it stops driving its terminal (CarriedState), and starting a served
// session again from such a record (start_carried_session), in a new daemon
// image or, after an aborted handoff, in this one.
#pragma once

#include <functional>
#include <memory>
#include <string>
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
};

/// Takes the master (close-on-exec, non-blocking, registered), waits for the
/// program by its pid, and starts the session's model, writer and task from
/// the carried state. The master is closed on failure.
Result<SessionHandle> start_carried_session(const SessionServices& services, CarriedStart start);

class CoreGate;
class ModelLink;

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
  /// before this side lets it go.
  std::function<void()> letting_go;
};

/// The session task's answer to Handoff: takes the model's native snapshot,
/// closes an open paste, stops the writer and keeps its unwritten input,
/// duplicates the master for the new image and closes its own, and builds
/// the record. Error: why the record could not be built.
boost::asio::awaitable<Result<std::shared_ptr<CarriedState>>> carry_session(CarryParts parts);

/// The input the writer of an adopted session starts with: the carried
/// unwritten input, then the end of a paste left open.
std::vector<std::string> carried_input(const CarriedStart& carried);

}  // namespace plaxon::session
