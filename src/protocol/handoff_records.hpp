// Records of the handoff header: the Blob with one CarriedSession per live
// session (its answers, status clocks and stall tracker) and the view.
// Same conventions as session_records.hpp; the blob's framing and bodies
// belong to the daemon.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "protocol/session_records.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::protocol {

/// The blob format this build writes and reads.
inline constexpr std::uint32_t kHandoffFormat = 1;

/// Red, green, blue; JSON [r,g,b].
using Colour = std::array<std::uint8_t, 3>;

/// The terminal answers in force, with colours already parsed.
struct CarriedAnswers {
  static constexpr std::string_view json_name = "CarriedAnswers";
  std::string xtversion;
  std::optional<Colour> foreground;
  std::optional<Colour> background;
  std::optional<Colour> cursor;
  std::optional<std::vector<Colour>> palette;  // empty is not none
  std::optional<bool> dark;
  bool operator==(const CarriedAnswers&) const = default;
};
template <class F>
void describe(F& f, CarriedAnswers& r) {
  f.req("xtversion", r.xtversion);
  f.nullable("foreground", r.foreground);
  f.nullable("background", r.background);
  f.nullable("cursor", r.cursor);
  f.nullable("palette", r.palette);
  f.nullable("dark", r.dark);
}

/// The stall tracker of a working session.
struct CarriedStall {
  static constexpr std::string_view json_name = "CarriedStall";
  std::uint64_t working_for_seconds = 0;
  std::uint64_t window_for_seconds = 0;
  std::uint64_t streamed_bytes = 0;
  bool alerted = false;
  bool operator==(const CarriedStall&) const = default;
};
template <class F>
void describe(F& f, CarriedStall& r) {
  f.req("working_for_seconds", r.working_for_seconds);
  f.req("window_for_seconds", r.window_for_seconds);
  f.def("streamed_bytes", r.streamed_bytes);
  f.def("alerted", r.alerted);
}

/// A session's status clocks.
struct CarriedClocks {
  static constexpr std::string_view json_name = "CarriedClocks";
  std::optional<std::uint64_t> working_quiet_seconds;
  bool blocking_attention = false;
  std::optional<CarriedStall> stall;
  bool operator==(const CarriedClocks&) const = default;
};
template <class F>
void describe(F& f, CarriedClocks& r) {
  f.opt("working_quiet_seconds", r.working_quiet_seconds);
  f.def("blocking_attention", r.blocking_attention);
  f.opt("stall", r.stall);
}

/// One live session handed to the new image; the three `_len` values are
/// the byte lengths of its bodies after the header.
struct CarriedSession {
  static constexpr std::string_view json_name = "CarriedSession";
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  std::int32_t pid = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint64_t created_unix = 0;
  SessionStatus status;
  std::optional<std::string> title;
  std::optional<WorkstreamSpec> workstream;
  std::int32_t master_fd = -1;
  std::uint64_t ring_len = 0;
  std::uint64_t native_len = 0;
  std::optional<CarriedAnswers> answers;
  bool input_modes_unknown = false;
  bool paste_open = false;
  std::uint64_t pending_len = 0;
  bool ring_reconstructs_screen = false;
  std::optional<CarriedClocks> status_clocks;
  bool operator==(const CarriedSession&) const = default;
};
template <class F>
void describe(F& f, CarriedSession& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.req("cwd", r.cwd);
  f.req("command", r.command);
  f.req("pid", r.pid);
  f.req("rows", r.rows);
  f.req("cols", r.cols);
  f.req("created_unix", r.created_unix);
  f.req("status", r.status);
  f.nullable("title", r.title);
  f.nullable("workstream", r.workstream);
  f.req("master_fd", r.master_fd);
  f.req("ring_len", r.ring_len);
  f.def("native_len", r.native_len);
  f.nullable("answers", r.answers);
  f.def("input_modes_unknown", r.input_modes_unknown);
  f.def("paste_open", r.paste_open);
  f.def("pending_len", r.pending_len);
  f.def("ring_reconstructs_screen", r.ring_reconstructs_screen);
  f.opt("status_clocks", r.status_clocks);
}

/// One resource limit of the image that wrote the blob: the resource's
/// number (as getrlimit takes it) with its soft and hard values.
struct CarriedLimit {
  static constexpr std::string_view json_name = "CarriedLimit";
  std::int32_t resource = 0;
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  bool operator==(const CarriedLimit&) const = default;
};
template <class F>
void describe(F& f, CarriedLimit& r) {
  f.req("resource", r.resource);
  f.req("soft", r.soft);
  f.req("hard", r.hard);
}

/// The handoff header.
struct Blob {
  static constexpr std::string_view json_name = "Blob";
  std::uint32_t format = kHandoffFormat;
  std::string from_build;
  std::string host_id;
  std::int32_t listener_fd = -1;
  std::vector<CarriedSession> sessions;
  std::optional<View> view;
  /// The image that wrote the blob, open across the exec: a new image that
  /// cannot start gives the sessions back by running it.
  std::optional<std::int32_t> previous_image_fd;
  /// Written by an image that gave the sessions back: why it did not start.
  std::optional<std::string> given_back_because;
  /// The limits the image that wrote the blob ran with, which it runs with
  /// again when given the sessions back.
  std::optional<std::vector<CarriedLimit>> previous_limits;
  bool operator==(const Blob&) const = default;
};
template <class F>
void describe(F& f, Blob& r) {
  f.req("format", r.format);
  f.req("from_build", r.from_build);
  f.req("host_id", r.host_id);
  f.req("listener_fd", r.listener_fd);
  f.req("sessions", r.sessions);
  f.opt("view", r.view);
  f.opt("previous_image_fd", r.previous_image_fd);
  f.opt("given_back_because", r.given_back_because);
  f.opt("previous_limits", r.previous_limits);
}

/// The compact header text.
std::string serialize_blob_header(const Blob& blob);
/// Reads a header from JSON text (nesting limited to json::kMaxDepth). The
/// format number is not checked here; the blob reader compares it.
Result<Blob> deserialize_blob_header(std::string_view text);

}  // namespace plaxon::protocol
