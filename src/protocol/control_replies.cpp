/*
 * Instantiates the codec entries for what the daemon writes, indexed by op number; request ops get
 * empty entries.
 */
#include "protocol/control_codec.hpp"

namespace plaxon::protocol::control_codec {

const Table& reply_entries() {
  static constexpr Table table = make_table<false>(std::make_index_sequence<kControlOps>{});
  return table;
}

}  // namespace plaxon::protocol::control_codec
