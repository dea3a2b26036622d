// Snapshot parts built on the model thread: scrollback rows, the VT repaint.
#pragma once

#include "session/model/model.hpp"
#include "vt/terminal.hpp"

namespace plaxon::session::model {

/// Scrollback rows newest first, bounded to 1 MiB of cells.
std::variant<HistoryRows, std::string> capture_history(const vt::Terminal& terminal, std::uint16_t cols);

/// Bytes that repaint the screen on a fresh terminal of the same size.
Result<protocol::Bytes> vt_repaint(const vt::Terminal& terminal);

/// The whole snapshot reply for a usable terminal.
VtSnapshot build_snapshot(vt::Terminal& terminal, const request::Snapshot& request);

/// build_snapshot, logging a native snapshot that came out empty.
VtSnapshot snapshot_reply(vt::Terminal& terminal, const request::Snapshot& request);

}  // namespace plaxon::session::model
