// Internal to the control codec: per-alternative readers and writers of the
// Control union, split over two translation units (requests and replies)
// so that the union's record codecs compile in parallel.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "protocol/control.hpp"

namespace plaxon::protocol::control_codec {

struct Entry {
  /// Reads the alternative's keys from the message object into `out`.
  void (*read)(const json::Object& members, Control& out, json::Decoder& d) = nullptr;
  /// Writes the alternative's keys (not "op") into the open object.
  void (*write)(json::Writer& w, const Control& message) = nullptr;
  /// Appends the keys the alternative reads; false when it reads others too.
  bool (*keys)(std::vector<std::string_view>& keys) = nullptr;
};
using Table = std::array<Entry, kControlOps>;

/// The entries of the requests (the others empty), and of the replies.
const Table& request_entries();
const Table& reply_entries();

template <std::size_t I>
void read_alternative(const json::Object& members, Control& out, json::Decoder& d) {
  json::detail::read_fields(members, out.msg.template emplace<I>(), d);
}

template <std::size_t I>
void write_alternative(json::Writer& w, const Control& message) {
  json::detail::write_fields(w, std::get<I>(message.msg));
}

template <std::size_t I>
bool alternative_keys(std::vector<std::string_view>& keys) {
  return json::record_keys<std::variant_alternative_t<I, Control::Message>>(keys);
}

template <bool Requests, std::size_t I>
constexpr Entry entry_at() {
  if constexpr (is_request_op(I) == Requests)
    return {&read_alternative<I>, &write_alternative<I>, &alternative_keys<I>};
  else
    return {};
}

template <bool Requests, std::size_t... I>
constexpr Table make_table(std::index_sequence<I...>) {
  return {entry_at<Requests, I>()...};
}

}  // namespace plaxon::protocol::control_codec
