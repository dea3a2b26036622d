#include "protocol/control_codec.hpp"

namespace plaxon::protocol::control_codec {

const Table& request_entries() {
  static constexpr Table table = make_table<true>(std::make_index_sequence<kControlOps>{});
  return table;
}

}  // namespace plaxon::protocol::control_codec
