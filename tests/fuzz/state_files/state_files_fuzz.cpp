// What the daemon reads back at start-up and across a handoff: the saved
// view, the roster and the tombstones (JSON text), and the handoff blob
// (read from a file). Whatever reads writes back bytes that read to the
// same record and write the same bytes again; a blob's bodies keep their
// lengths and bytes through a write and a read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "handoff/blob.hpp"
#include "json/codec.hpp"
#include "protocol/session_records.hpp"
#include "protocol/view_records.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

void view(std::string_view text) {
  auto read = protocol::deserialize_view(text);
  if (!read) return;
  const std::string written = protocol::view_file_text(*read);
  auto again = protocol::deserialize_view(written);
  check(again.has_value(), "a written view reads");
  check(protocol::view_file_text(*again) == written, "a view writes the same text twice");
}

template <class T>
void list(std::string_view text, const char* what) {
  auto read = json::from_text<std::vector<T>>(text);
  if (!read) return;
  const std::string written = json::to_text(*read, true);
  auto again = json::from_text<std::vector<T>>(written);
  check(again.has_value(), what);
  check(json::to_text(*again, true) == written, what);
}

int file_with(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("blob", MFD_CLOEXEC);
  check(fd >= 0, "memfd");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0, "memfd write");
    done += static_cast<std::size_t>(n);
  }
  check(::lseek(fd, 0, SEEK_SET) == 0, "memfd seek");
  return fd;
}

void blob(std::span<const std::uint8_t> bytes) {
  auto read = handoff::read_handoff_blob(file_with(bytes));
  if (!read) return;
  check(read->bodies.size() == read->blob.sessions.size(), "one body per session");
  std::vector<handoff::SessionBodies> bodies;
  for (const auto& b : read->bodies) bodies.push_back({{b.ring}, b.native, {b.pending}});
  protocol::Blob header = read->blob;
  const int out = ::memfd_create("blob", MFD_CLOEXEC);
  check(out >= 0, "memfd");
  check(handoff::write_handoff_blob(out, header, bodies).has_value(), "a blob that reads writes");
  check(::lseek(out, 0, SEEK_SET) == 0, "memfd seek");
  auto again = handoff::read_handoff_blob(out);
  check(again.has_value(), "a written blob reads");
  check(again->blob == header, "the header reads back");
  check(again->bodies.size() == read->bodies.size(), "the bodies read back");
  for (std::size_t i = 0; i < read->bodies.size(); ++i) {
    check(again->bodies[i].ring == read->bodies[i].ring, "rings read back");
    check(again->bodies[i].native == read->bodies[i].native, "native snapshots read back");
    check(again->bodies[i].pending == read->bodies[i].pending, "pending input reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  view(text);
  list<protocol::RosterEntry>(text, "a roster writes and reads the same");
  list<protocol::Tombstone>(text, "tombstones write and read the same");
  blob({data, size});
  return 0;
}
