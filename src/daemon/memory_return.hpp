// Giving memory back to the system. Large buffers (request frames, replies,
// snapshots) come and go in bursts; the allocator would otherwise keep what
// a burst freed for the rest of the daemon's life.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace plaxon::daemon {

/// Freed bytes after which free heap memory is handed back.
inline constexpr std::size_t kTrimAfterFreed = 32 * 1024 * 1024;

/// Allocations from this size up are mapped on their own.
inline constexpr std::size_t kMapFromBytes = 6 * 1024;

/// Pins the allocator's mmap threshold at kMapFromBytes, so buffers above
/// it are mapped on their own and unmapped when freed (the default threshold
/// grows after each large free, which sends later large buffers into the
/// heap), and caps the number of arenas.
void tune_allocator();

/// Counts freed bytes; once kTrimAfterFreed have been freed since the last
/// trim, trims the heap (malloc_trim) on a short-lived thread.
void note_freed(std::size_t bytes);

/// Delay between the last connection ending (or a client detaching) and
/// the idle trim.
inline constexpr int kIdleTrimMillis = 500;

/// Counts a connection as open until connection_closed().
void connection_opened();

/// Connections ended after which the heap is trimmed even while others
/// stay open.
inline constexpr std::size_t kTrimAfterClosed = 1000;

/// Ends a connection's count and, when none is left or kTrimAfterClosed
/// have ended since the last trim, trims once no connection has opened
/// for kIdleTrimMillis.
void connection_closed(const boost::asio::any_io_executor& executor);

/// Trims after kIdleTrimMillis unless another call comes meanwhile: freed
/// heap goes back to the system and kept read buffers are dropped.
void trim_when_quiet(const boost::asio::any_io_executor& executor);

/// Starts the program again (same pid, arguments and descriptors) with
/// glibc's per-thread caches off, once; on the second start, puts the
/// environment back as it was, so the programs of sessions never see it.
/// Returns when no start again is due (also when the caches are set in
/// GLIBC_TUNABLES already, or a library is preloaded) or it failed. Call
/// before any thread.
void restart_with_tuned_allocator(char** argv);

}  // namespace plaxon::daemon
