// Events: the unsolicited messages of "E" frames. The daemon sends session,
// resource and search events; clients send input events and their
// terminal's answers. The "ev" key names the event; any other word reads as
// Unknown, written back as {"ev":"unknown"}.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/codec.hpp"
#include "protocol/messages_fwd.hpp"
#include "protocol/session_records.hpp"
#include "protocol/view_records.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::protocol {

/// The action of a key or mouse event.
enum class InputAction : std::uint8_t { press, release, repeat, motion };
// An unqualified call with an InputAction argument finds this overload by argument-dependent
// lookup, even from another namespace, so it has to stay in the namespace of the enum.
std::span<const std::string_view> json_words(InputAction);

namespace event {

// Session events, daemon to client.

struct Ready {
  // The word under "ev" that selects this type. It is static, so it takes no room in the object
  // and no part in operator==.
  static constexpr std::string_view tag = "ready";
  std::string session;
  bool operator==(const Ready&) const = default;
};
// F is a template parameter so that one key list serves whichever visitor the JSON codec passes,
// and `r` is not const so that a visitor can fill the fields. The order of the calls is the order
// of the keys, which event_to_json() promises to keep fixed; the other describe() functions here
// work the same way. Adding a struct member without a call here leaves it out of the JSON, though
// operator== still compares it.
template <class F>
void describe(F& f, Ready& r) {
  f.req("session", r.session);
}

// Inside namespace event this name hides the `Status` that functions such as FrameReader::commit()
// return. Code placed here that needs that one must qualify it.
struct Status {
  static constexpr std::string_view tag = "status";
  std::string session;
  SessionStatus status;
  // None and an empty string are different values here and compare unequal, so don't use "" to
  // mean absent. The same holds for the other optional strings.
  std::optional<std::string> source;
  bool turn_ended = false;
  bool blocking = false;
  std::optional<std::string> title;
  std::optional<std::string> transcript_path;
  std::optional<std::string> conversation_id;
  std::optional<std::string> tool;
  std::optional<std::string> prompt_title;
  bool operator==(const Status&) const = default;
};
template <class F>
void describe(F& f, Status& r) {
  f.req("session", r.session);
  f.req("status", r.status);
  f.opt("source", r.source);
  f.def_omit("turn_ended", r.turn_ended);
  // `blocking` goes through def here but through def_omit in StatusChanged, while `turn_ended`
  // uses def_omit in both. The two lists look alike but are separate formats, so don't fold them
  // into a shared helper without keeping that difference.
  f.def("blocking", r.blocking);
  f.opt("title", r.title);
  f.opt("transcript_path", r.transcript_path);
  f.opt("conversation_id", r.conversation_id);
  f.opt("tool", r.tool);
  f.opt("prompt_title", r.prompt_title);
}

// The session is identified by name only. StatusChanged has its own pair of stalled_ fields for
// the same two counters, optional there and required here.
struct Stalled {
  static constexpr std::string_view tag = "stalled";
  std::string session;
  std::uint64_t working_seconds = 0;
  std::uint64_t transcript_lines_grown = 0;
  bool operator==(const Stalled&) const = default;
};
template <class F>
void describe(F& f, Stalled& r) {
  f.req("session", r.session);
  f.req("working_seconds", r.working_seconds);
  f.req("transcript_lines_grown", r.transcript_lines_grown);
}

struct WriterChanged {
  static constexpr std::string_view tag = "writer_changed";
  std::string session;
  std::optional<std::string> writer;  // none: nobody holds the write token
  bool operator==(const WriterChanged&) const = default;
};
template <class F>
void describe(F& f, WriterChanged& r) {
  f.req("session", r.session);
  f.opt("writer", r.writer);
}

// Has the same leading keys as VtResize but is a separate alternative, so code handling one does
// not see the other.
struct Resized {
  static constexpr std::string_view tag = "resized";
  std::string session;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const Resized&) const = default;
};
template <class F>
void describe(F& f, Resized& r) {
  f.req("session", r.session);
  f.req("rows", r.rows);
  f.req("cols", r.cols);
}

/// A resize marker in the terminal stream.
struct VtResize {
  static constexpr std::string_view tag = "vt_resize";
  std::string session;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool reflow = false;
  bool operator==(const VtResize&) const = default;
};
template <class F>
void describe(F& f, VtResize& r) {
  f.req("session", r.session);
  f.req("rows", r.rows);
  f.req("cols", r.cols);
  // Required, unlike most other flags here, which have a default. A sender has to state it even
  // when it is false.
  f.req("reflow", r.reflow);
}

// Shares `epoch` and `offset` with StreamResumed, but the counters after them differ: `markers`
// here, `live` and `live_markers` there.
struct StreamPosition {
  static constexpr std::string_view tag = "stream_position";
  std::string session;
  std::uint64_t epoch = 0;
  std::uint64_t offset = 0;
  std::uint64_t markers = 0;
  bool operator==(const StreamPosition&) const = default;
};
template <class F>
void describe(F& f, StreamPosition& r) {
  f.req("session", r.session);
  f.req("epoch", r.epoch);
  f.req("offset", r.offset);
  f.req("markers", r.markers);
}

struct StreamResumed {
  static constexpr std::string_view tag = "stream_resumed";
  std::string session;
  std::uint64_t epoch = 0;
  std::uint64_t offset = 0;
  std::uint64_t live = 0;
  std::uint64_t live_markers = 0;
  bool operator==(const StreamResumed&) const = default;
};
template <class F>
void describe(F& f, StreamResumed& r) {
  f.req("session", r.session);
  f.req("epoch", r.epoch);
  f.req("offset", r.offset);
  f.req("live", r.live);
  f.req("live_markers", r.live_markers);
}

struct SessionExited {
  static constexpr std::string_view tag = "session_exited";
  std::string session;
  // Under the key "status" this event has a signed number, while Status and StatusChanged have a
  // SessionStatus. The meaning of the key therefore depends on "ev". The initial 0 is not the "not
  // collected" value; whoever builds the event must set -1 explicitly.
  std::int32_t status = 0;  // -1 when no exit status could be collected
  std::optional<SessionInfo> info;
  bool operator==(const SessionExited&) const = default;
};
template <class F>
void describe(F& f, SessionExited& r) {
  f.req("session", r.session);
  f.req("status", r.status);
  f.opt("info", r.info);
}

// Has the same members as VtStale, yet the two are distinct types in the variant, so only the tag
// tells them apart in JSON. `reason` is free text, not a fixed set of words.
struct Resynced {
  static constexpr std::string_view tag = "resynced";
  std::string session;
  std::string reason;
  bool operator==(const Resynced&) const = default;
};
template <class F>
void describe(F& f, Resynced& r) {
  f.req("session", r.session);
  f.req("reason", r.reason);
}

struct VtStale {
  static constexpr std::string_view tag = "vt_stale";
  std::string session;
  std::string reason;
  bool operator==(const VtStale&) const = default;
};
template <class F>
void describe(F& f, VtStale& r) {
  f.req("session", r.session);
  f.req("reason", r.reason);
}

// Resource events and search results, daemon to client.

struct FsChanged {
  static constexpr std::string_view tag = "fs_changed";
  std::string resource;
  std::uint64_t seq = 0;
  std::vector<std::string> paths;
  bool full_rescan = false;
  bool git_meta = false;
  bool operator==(const FsChanged&) const = default;
};
template <class F>
void describe(F& f, FsChanged& r) {
  f.req("resource", r.resource);
  f.req("seq", r.seq);
  f.def("paths", r.paths);
  f.def("full_rescan", r.full_rescan);
  f.def("git_meta", r.git_meta);
}

// Results are tied to their query by `request`, not by a resource and seq pair as in the events
// around it.
struct SearchResults {
  static constexpr std::string_view tag = "search_results";
  std::uint64_t request = 0;  // the search request's seq
  std::vector<SearchMatch> matches;
  bool operator==(const SearchResults&) const = default;
};
template <class F>
void describe(F& f, SearchResults& r) {
  f.req("request", r.request);
  // Required even when nothing matched, whereas FsChanged and GitChanged describe their lists with
  // def or def_omit.
  f.req("matches", r.matches);
}

// The resource-bound counterpart of Status: it adds `resource` and `seq` and the stalled counters,
// and has no transcript path, conversation id, tool or prompt title. A field added to one is not
// carried over to the other by itself.
struct StatusChanged {
  static constexpr std::string_view tag = "status_changed";
  std::string resource;
  std::uint64_t seq = 0;
  std::string session;
  SessionStatus status;
  std::optional<std::string> source;
  bool turn_ended = false;
  bool blocking = false;
  std::optional<std::string> title;
  // Optional so that "no stall reported" stays distinct from a stall of 0 seconds.
  std::optional<std::uint64_t> stalled_working_seconds;
  std::optional<std::uint64_t> stalled_transcript_lines_grown;
  bool operator==(const StatusChanged&) const = default;
};
template <class F>
void describe(F& f, StatusChanged& r) {
  f.req("resource", r.resource);
  f.req("seq", r.seq);
  f.req("session", r.session);
  f.req("status", r.status);
  f.opt("source", r.source);
  f.def_omit("turn_ended", r.turn_ended);
  f.def_omit("blocking", r.blocking);
  f.opt("title", r.title);
  f.opt("stalled_working_seconds", r.stalled_working_seconds);
  f.opt("stalled_transcript_lines_grown", r.stalled_transcript_lines_grown);
}

struct GitChanged {
  static constexpr std::string_view tag = "git_changed";
  std::string resource;
  std::uint64_t seq = 0;
  std::vector<GitStatusEntry> updated_statuses;
  std::vector<std::string> removed_paths;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  // Both counts come or go together, and position gives the meaning: [2, 5] is 2 ahead and 5
  // behind. None differs from [0, 0].
  std::optional<std::array<std::uint32_t, 2>> ahead_behind;  // [ahead, behind]
  std::vector<std::string> conflicts;
  std::optional<std::uint64_t> total;
  bool operator==(const GitChanged&) const = default;
};
template <class F>
void describe(F& f, GitChanged& r) {
  f.req("resource", r.resource);
  f.req("seq", r.seq);
  f.def("updated_statuses", r.updated_statuses);
  f.def("removed_paths", r.removed_paths);
  f.opt("branch", r.branch);
  f.opt("head", r.head);
  f.opt("ahead_behind", r.ahead_behind);
  // `conflicts` uses def_omit while the two lists above use def, so the three are not
  // interchangeable in the JSON.
  f.def_omit("conflicts", r.conflicts);
  f.opt("total", r.total);
}

struct ViewChanged {
  static constexpr std::string_view tag = "view_changed";
  std::string resource;
  std::uint64_t seq = 0;
  View view;
  bool operator==(const ViewChanged&) const = default;
};
template <class F>
void describe(F& f, ViewChanged& r) {
  f.req("resource", r.resource);
  f.req("seq", r.seq);
  f.req("view", r.view);
}

// Repeats the branch and head fields of GitChanged without its statuses, paths and counts.
struct HeadChanged {
  static constexpr std::string_view tag = "head_changed";
  std::string resource;
  std::uint64_t seq = 0;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  bool operator==(const HeadChanged&) const = default;
};
template <class F>
void describe(F& f, HeadChanged& r) {
  f.req("resource", r.resource);
  f.req("seq", r.seq);
  f.opt("branch", r.branch);
  f.opt("head", r.head);
}

/// The set of sessions changed; `action` is "created", "updated" or "removed".
struct Roster {
  static constexpr std::string_view tag = "roster";
  std::string session;
  // Held as plain text rather than an enum, so the type itself accepts any word. A reader has to
  // compare it with the three words and decide what to do with others.
  std::string action;
  std::optional<SessionInfo> info;
  bool operator==(const Roster&) const = default;
};
template <class F>
void describe(F& f, Roster& r) {
  f.req("session", r.session);
  f.req("action", r.action);
  f.opt("info", r.info);
}

// Input events, client to daemon.

struct Key {
  static constexpr std::string_view tag = "key";
  // InputAction is shared with Mouse, so the type alone does not stop a Key from carrying `motion`
  // or a Mouse from carrying `repeat`.
  InputAction action = InputAction::press;
  std::string key;  // physical key name; unknown names are read and ignored later
  std::uint16_t mods = 0;
  std::uint16_t consumed_mods = 0;
  std::optional<std::string> text;
  std::uint32_t unshifted = 0;
  bool composing = false;
  bool operator==(const Key&) const = default;
};
template <class F>
void describe(F& f, Key& r) {
  f.req("action", r.action);
  f.req("key", r.key);
  f.def("mods", r.mods);
  f.def("consumed_mods", r.consumed_mods);
  f.opt("text", r.text);
  f.def("unshifted", r.unshifted);
  f.def_omit("composing", r.composing);
}

struct Paste {
  static constexpr std::string_view tag = "paste";
  std::string text;
  // A paste cut into three parts carries true, true, false. The default of false makes a paste
  // sent in one part complete by itself.
  bool more = false;  // further parts of the same paste follow
  bool operator==(const Paste&) const = default;
};
template <class F>
void describe(F& f, Paste& r) {
  f.req("text", r.text);
  f.def_omit("more", r.more);
}

struct Mouse {
  static constexpr std::string_view tag = "mouse";
  InputAction action = InputAction::press;
  // None is not the same as button 0, so test whether it is present before reading the number.
  std::optional<std::uint8_t> button;  // none for pure movement
  std::uint16_t mods = 0;
  // Coordinates are floats, and the defaulted operator== compares them exactly. An event holding a
  // NaN is unequal even to itself.
  float x = 0;
  float y = 0;
  std::uint32_t cell_width = 0;
  std::uint32_t cell_height = 0;
  bool buttons_held = false;
  bool operator==(const Mouse&) const = default;
};
template <class F>
void describe(F& f, Mouse& r) {
  f.req("action", r.action);
  f.opt("button", r.button);
  f.def("mods", r.mods);
  f.req("x", r.x);
  f.req("y", r.y);
  f.req("cell_width", r.cell_width);
  f.req("cell_height", r.cell_height);
  f.def("buttons_held", r.buttons_held);
}

struct Wheel {
  static constexpr std::string_view tag = "wheel";
  // Signed, so one type covers both directions on each axis, and a single event can carry movement
  // on both.
  std::int32_t rows = 0;
  std::int32_t columns = 0;
  std::uint16_t mods = 0;
  float x = 0;
  float y = 0;
  std::uint32_t cell_width = 0;
  std::uint32_t cell_height = 0;
  bool operator==(const Wheel&) const = default;
};
template <class F>
void describe(F& f, Wheel& r) {
  f.def("rows", r.rows);
  f.def("columns", r.columns);
  f.def("mods", r.mods);
  f.req("x", r.x);
  f.req("y", r.y);
  f.req("cell_width", r.cell_width);
  f.req("cell_height", r.cell_height);
}

struct Focus {
  static constexpr std::string_view tag = "focus";
  bool focused = false;
  bool operator==(const Focus&) const = default;
};
template <class F>
void describe(F& f, Focus& r) {
  f.req("focused", r.focused);
}

/// The client's terminal answers; the AnswersSpec keys stand beside "ev".
struct Answers {
  static constexpr std::string_view tag = "answers";
  AnswersSpec answers;
  bool operator==(const Answers&) const = default;
};
template <class F>
void describe(F& f, Answers& r) {
  // flatten puts the keys of AnswersSpec on the same level as "ev" instead of under an "answers"
  // key. AnswersSpec must therefore never gain a key named "ev".
  f.flatten(r.answers);
}

/// Any "ev" word that is not in the table; its other keys are ignored.
struct Unknown {
  static constexpr std::string_view tag = "unknown";
  // Marks the alternative that stands for words outside the table. It has no fields and no
  // describe(), so the word that was read is lost: {"ev":"foo","x":1} is written back as
  // {"ev":"unknown"}, and two Unknown events always compare equal.
  static constexpr bool catch_all = true;
  bool operator==(const Unknown&) const = default;
};

}  // namespace event

// Wraps the variant in a named type, which a header can declare without knowing the alternatives.
struct Event {
  using Message =
      std::variant<event::Ready, event::Status, event::Stalled, event::WriterChanged, event::Resized, event::VtResize,
                   event::StreamPosition, event::StreamResumed, event::SessionExited, event::Resynced, event::VtStale,
                   event::FsChanged, event::SearchResults, event::StatusChanged, event::GitChanged, event::ViewChanged,
                   event::HeadChanged, event::Roster, event::Key, event::Paste, event::Mouse, event::Wheel,
                   event::Focus, event::Answers, event::Unknown>;

  // The alternatives must stay in step with the tag numbers: event::Unknown is last because
  // kEventTags is also its index.
  Message msg;

  // Holds the first alternative, a Ready with an empty session, and not Unknown.
  Event() = default;
  template <class M>
  requires std::is_constructible_v<Message, M&&> &&(!std::is_same_v<std::decay_t<M>, Event>)Event(M&& m)
      : msg(std::forward<M>(m)) {}

  // The constructor above is implicit, so a function taking an Event accepts a plain event::Paste.
  // It excludes Event itself so that copies and moves go to the copy and move constructors. `M`
  // here must be one of the alternatives, or the call does not compile.
  template <class M>
  bool is() const {
    return std::holds_alternative<M>(msg);
  }
  // Null when another alternative is held. The pointer refers into this event, so it is valid only
  // until `msg` changes alternative or the event is destroyed.
  template <class M>
  const M* get_if() const {
    return std::get_if<M>(&msg);
  }
  template <class M>
  M* get_if() {
    return std::get_if<M>(&msg);
  }

  bool operator==(const Event&) const = default;
};

/// Number of event tags; also the index of event::Unknown.
inline constexpr std::size_t kEventTags = 24;
// 24 tagged types plus Unknown make 25 alternatives. Adding an event means raising kEventTags as
// well; the check covers the count, not the order.
static_assert(std::variant_size_v<Event::Message> == kEventTags + 1);

/// The tag's number (0 to 23), or kEventTags for any other word.
std::size_t match_event_tag(std::string_view tag);
/// The "ev" word of an event ("unknown" for the catch-all).
std::string_view event_tag(const Event& event);

/// Compact JSON, "ev" first, then the event's keys in their fixed order.
std::string event_to_json(const Event& event);
/// Appends the event to a writer (as one value).
void serialize_event(json::Writer& w, const Event& event);
/// Reads one event; exactly one JSON value, nesting at most 127 deep.
Result<Event> decode_event_json(std::string_view payload, const DecodeLimits& limits = {});

}  // namespace plaxon::protocol
