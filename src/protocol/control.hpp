// Control messages: one tagged union for the requests that clients send and
// the replies and notices that the daemon sends, carried as compact JSON in
// "C" frames. The "op" key names the message; any op word outside the table
// reads as Unknown, which is written back as {"op":"unknown"}.
//
// Each alternative names its writer (`sender`, a request when a client
// writes it), so which op numbers are requests is read from the types.
//
// This header is heavy (one alternative per op): include it where messages
// are built or handled, not from widely used headers. control_words.hpp has the
// capability and error-code words alone.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "protocol/control_replies.hpp"
#include "protocol/control_requests.hpp"
#include "protocol/control_words.hpp"
#include "protocol/messages_fwd.hpp"

namespace plaxon::protocol {

namespace control {

/// Any op word that is not in the table; its other keys are ignored.
struct Unknown {
  static constexpr std::string_view tag = "unknown";
  static constexpr bool catch_all = true;
  bool operator==(const Unknown&) const = default;
};

}  // namespace control

struct Control {
  // The order is the op table's: the index of an alternative is its number.
  using Message = std::variant<
      control::Hello, control::HelloOk, control::HelloErr, control::Create, control::List, control::Kill, control::Send,
      control::Attach, control::Detach, control::RequestSnapshot, control::ClaimWriter, control::Subscribe,
      control::SubscribeResource, control::UnsubscribeResource, control::FsList, control::FsRead, control::UploadOpen,
      control::FsSearch, control::Handoff, control::Cancel, control::GitDiff, control::GitLog, control::GitShow,
      control::GitBranches, control::GitCompare, control::FsMatch, control::UploadCommit, control::UploadAbort,
      control::Wait, control::SetStatus, control::InstallAgents, control::ProbeAgents, control::View,
      control::ProjectAdd, control::ProjectRemove, control::PaneClose, control::ViewImport, control::ProjectSet,
      control::GroupNew, control::PaneSplit, control::PaneMove, control::PaneFocus, control::PaneZoom,
      control::GroupArrange, control::Tty, control::TtyDrained, control::Ok, control::Created, control::ViewState,
      control::ProjectAdded, control::Imported, control::GroupCreated, control::Revised, control::Sessions,
      control::Attached, control::Subscribed, control::FsListed, control::FsFile, control::FsSearched,
      control::GitDiffResult, control::GitLogResult, control::GitShowResult, control::GitBranchesResult,
      control::GitCompareResult, control::FsMatched, control::UploadOpened, control::UploadAck,
      control::UploadCommitted, control::AgentsProbed, control::AgentsInstalled, control::Exited, control::WaitResult,
      control::ResizeClaim, control::TtyClosed, control::TtyKeys, control::TtyDrain, control::Error, control::Unknown>;

  Message msg;

  Control() = default;
  template <class M>
  requires std::is_constructible_v<Message, M&&> &&(!std::is_same_v<std::decay_t<M>, Control>)Control(M&& m)
      : msg(std::forward<M>(m)) {}

  template <class M>
  bool is() const {
    return std::holds_alternative<M>(msg);
  }
  template <class M>
  const M* get_if() const {
    return std::get_if<M>(&msg);
  }
  template <class M>
  M* get_if() {
    return std::get_if<M>(&msg);
  }

  bool operator==(const Control&) const = default;
};

/// Number of op words in the table; also the index of control::Unknown,
/// the last alternative.
inline constexpr std::size_t kControlOps = std::variant_size_v<Control::Message> - 1;
static_assert(std::variant_alternative_t<kControlOps, Control::Message>::catch_all);

namespace control {

/// A message of the op table: its op word and its writer.
template <class M>
concept OpMessage = requires {
  { M::tag } -> std::convertible_to<std::string_view>;
  { M::sender } -> std::convertible_to<Sender>;
};

}  // namespace control

namespace control_detail {

template <std::size_t... I>
constexpr std::array<bool, sizeof...(I)> request_ops(std::index_sequence<I...>) {
  static_assert((control::OpMessage<std::variant_alternative_t<I, Control::Message>> && ...),
                "every op's message names its tag and its sender");
  return {(std::variant_alternative_t<I, Control::Message>::sender == control::Sender::client)...};
}
inline constexpr auto kRequestOps = request_ops(std::make_index_sequence<kControlOps>{});

}  // namespace control_detail

/// Whether op number `op` is a request: its message is written by a client.
constexpr bool is_request_op(std::size_t op) { return op < kControlOps && control_detail::kRequestOps[op]; }

/// The op word's number in the table (below kControlOps), or kControlOps
/// for a word that is not in it. Exact and case-sensitive.
std::size_t match_control_op(std::string_view op);
/// The op word of a message ("unknown" for the catch-all).
std::string_view op_word(const Control& message);
/// The request number of a request; none for "hello", replies and notices.
std::optional<std::uint64_t> request_seq(const Control& message);

/// The error reply built from its four values.
Control make_error_reply(std::optional<std::uint64_t> re, ErrorCode code, std::string message, bool retryable);

/// Appends the message to a writer (as one value).
void serialize_control(json::Writer& w, const Control& message);
/// Reads one message; exactly one JSON value, nesting at most 127 deep.
/// Members the message's op does not read are checked as JSON but not
/// built. Within `limits` (see frame.hpp); a message past them is refused
/// with an error for which json::is_too_large() holds.
Result<Control> decode_control_json(std::string_view payload, const DecodeLimits& limits = {});
/// As decode_control_json, with a "sessions" reply's tombstones left out:
/// a reader that wants the live sessions only need not build the records of
/// up to 100 ended ones.
Result<Control> decode_control_json_without_tombstones(std::string_view payload);
/// Reads only "op" and "seq", from an object or from an array [op] or
/// [op, seq]; every other key is skipped.
Result<Tagged> peek_control_op(std::string_view payload, const DecodeLimits& limits = {});

}  // namespace plaxon::protocol
