// The registered pty master: the descriptor on the reactor, shared by the
// session task (which reads program output through read_master) and the
// session's input writer (writer.hpp), which works on its own duplicate.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"
#include "proc/fd.hpp"
#include "proc/spawn.hpp"
#include "pty/spawn_pty.hpp"

namespace plaxon::pty {

class PtyMaster {
 public:
  explicit PtyMaster(boost::asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  int native_handle() { return descriptor_.native_handle(); }
  boost::asio::any_io_executor get_executor() { return descriptor_.get_executor(); }
  boost::asio::posix::stream_descriptor& descriptor() { return descriptor_; }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

/// Takes over `master` (already non-blocking) and registers it with the
/// reactor of `executor`. On failure the descriptor is closed.
Result<std::shared_ptr<PtyMaster>> register_pty_master(const boost::asio::any_io_executor& executor,
                                                       proc::UniqueFd master);

/// One read of program output, waiting for readiness when none is available.
/// The byte count (0 at end of file) or the error; Linux reports EIO once the
/// last descriptor of the slave side is closed.
boost::asio::awaitable<Result<std::size_t>> read_master(PtyMaster& master, std::span<char> buffer);
/// Waits until the master has output or an end to report, holding no buffer
/// meanwhile; fails when the wait is cancelled.
boost::asio::awaitable<Status> wait_readable(PtyMaster& master);

/// Reads what is available now, without waiting, until `buffer` is full;
/// the byte count. End of file and errors are left to the next read_master.
std::size_t read_available(PtyMaster& master, std::span<char> buffer);

}  // namespace plaxon::pty
