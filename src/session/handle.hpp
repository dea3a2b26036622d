// What the rest of the daemon holds of a session: its handle in the
// registry and the end cell the handle's copies share. The commands a
// session accepts and what it sends to each attachment are in mailbox.hpp;
// this header stays small because most of the daemon only passes handles
// around.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plaxon::pty {
class InputRoom;
}

namespace plaxon::session {

class CarriedInput;

/// One chunk of program output, shared by the ring, the model thread and
/// every attachment without copying.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

/// Shared between the handle's copies, the session task and the end path:
/// the first end reason recorded (255 while none).
struct EndCell {
  std::mutex mutex;
  std::uint8_t end_reason = 255;
  /// Set, under `mutex`, in the same step that reaps the child; while it is
  /// false the child's pid (and process group id) cannot have been reused.
  bool child_reaped = false;
  /// Set when the session is carried across a handoff: its exit waiter
  /// leaves the child to the adopting side.
  bool handed_off = false;
  /// Set with `handed_off`: where input refused from then on is offered.
  std::shared_ptr<CarriedInput> carried_to;
};

/// The one way into the session's core, shared with its task (core_gate.hpp).
class CoreGate;

/// The sending side of the session task's command channel (mailbox.hpp).
struct CommandQueue;

/// Cheap to copy; copies share the command queue and the end cell. The
/// channel closes once the last copy is gone.
struct SessionHandle {
  std::string id;
  std::shared_ptr<const CommandQueue> commands;
  std::shared_ptr<EndCell> end;
  std::int32_t pid = 0;
  /// The session's name (fixed at creation); the registry indexes it.
  std::string name = {};
  std::shared_ptr<CoreGate> gate = {};
  /// The program's input backlog: sources of client input are not read
  /// while it is full.
  std::shared_ptr<pty::InputRoom> input_room = {};
};

/// True once the session's child has been reaped.
bool child_reaped(const SessionHandle& handle);

/// Sends `signal` to the child's process group unless the child has been
/// reaped (checked under the end cell's lock, so a reused pid is never hit).
/// Returns whether the signal was sent. Used for SIGKILL at shutdown.
bool signal_unreaped_child(const SessionHandle& handle, int signal);

}  // namespace plaxon::session
