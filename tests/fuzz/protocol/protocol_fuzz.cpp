// Feeds arbitrary bytes to the frame reader and to every payload decoder.
// A payload that decodes must encode back to a payload that decodes to the
// same record.
#include <cstdlib>

#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payload.hpp"

namespace {

using namespace plaxon::protocol;

// Aborts rather than using assert, so the check also holds in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

void frames(std::span<const std::uint8_t> stream) {
  // Each pass gives a fresh reader what is left and drops the bytes it used, so several frames in
  // one input are all decoded. A refusal or an unfinished frame ends the walk.
  while (!stream.empty()) {
    FrameReader reader;
    auto used = reader.feed(stream);
    if (!used || !reader.complete()) return;
    stream = stream.subspan(*used);
    (void)decode_frame(reader.take());
  }
}

/// `encoded` decodes back to `record`.
template <class T, class Decode>
void round_trips(const T& record, const plaxon::Result<Bytes>& encoded, Decode decode) {
  check(encoded.has_value());
  auto back = decode(*encoded);
  check(back.has_value() && *back == record);
}

void payloads(std::span<const std::uint8_t> p) {
  const Bytes original(p.begin(), p.end());
  if (auto s = decode_snapshot_payload(p)) round_trips(*s, encode_snapshot_payload(*s), decode_snapshot_payload);
  if (auto g = decode_grid_diff_payload(p)) round_trips(*g, encode_grid_diff_payload(*g), decode_grid_diff_payload);
  // The encoder takes rows while the decoded record holds one flat run of cells, so the run is cut
  // every cols cells: with 80 columns, row 1 is cells 80 to 159.
  if (auto h = decode_history_payload(p)) {
    std::vector<std::vector<Cell>> rows;
    for (std::size_t r = 0; r < h->rows; ++r)
      rows.emplace_back(h->cells.begin() + r * h->cols, h->cells.begin() + (r + 1) * h->cols);
    round_trips(*h, encode_history_payload(h->cols, h->offset, rows), decode_history_payload);
  }
  // Chunks are held to more than a round trip: encoding must give back the input byte for byte, so
  // a chunk has only one accepted encoding.
  if (auto f = decode_file_chunk(p)) check(encode_file_chunk(f->seq, f->offset, f->last, f->data) == original);
  if (auto u = decode_upload_chunk(p)) {
    auto again = encode_upload_chunk(u->upload_id, u->offset, u->data);
    check(again.has_value() && *again == original);
  }
  (void)decode_viewport(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  frames(input);
  // The payload decoders get the same raw input, so they are reached without a valid frame around
  // it.
  payloads(input);
  return 0;
}
