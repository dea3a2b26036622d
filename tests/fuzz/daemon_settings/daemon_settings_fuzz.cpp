// Settings the daemon reads from files a user or an installer controls: an
// agent manifest (JSON, with status patterns compiled as regular
// expressions) and the listener address of "wss.bind". A manifest that
// reads gives the same entry every time, with UTF-8 texts and an id; an
// address that parses is loopback and parses back from its own text. Host
// names never reach the system resolver here.
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "agent/manifest/catalog.hpp"
#include "base/utf8.hpp"
#include "remote/address.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

Result<std::vector<remote::WssAddress>> no_resolver(std::string_view host_port) {
  return fail("cannot resolve {}: not in the fuzzer", std::string(host_port));
}

void manifest(std::string_view text) {
  auto entry = agent::read_agent_manifest(text);
  if (!entry) return;  // the error only goes to the daemon's log
  check(!entry->id.empty() && utf8::valid(entry->id) && utf8::valid(entry->name), "an entry's id and name");
  auto again = agent::read_agent_manifest(text);
  check(again.has_value() && *again == *entry, "a manifest reads the same twice");
}

void address(std::string_view text) {
  auto addr = remote::parse_wss_addr(text, no_resolver);
  if (!addr) return;
  check(addr->is_loopback(), "a listener address is loopback");
  auto again = remote::parse_wss_addr(addr->to_string(), no_resolver);
  check(again.has_value() && *again == *addr, "an address parses back from its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  manifest(text);
  if (size <= 4096) address(text);
  return 0;
}
