// Reading the terminal records `tab` and `server` share; `tab` itself is
// read by its rows (tree_tab.cpp).
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"

namespace plaxon::client::read {
namespace {

template <class T>
Read<T> finish_read(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

}  // namespace

Read<CreateArgs> create_args(const Matches& m) {
  Reader r(m);
  return finish_read(r, CreateArgs{r.text("name"), r.text("cwd"), r.flag("json"), r.list("argv")});
}

Read<AttachArgs> attach_args(const Matches& m) {
  Reader r(m);
  AttachArgs a;
  a.target = r.required(r.text("target"), "target");
  a.cwd = r.text("cwd");
  a.no_create = r.flag("no_create");
  a.observe = r.flag("observe");
  a.grid_diff = r.flag("grid_diff");
  a.argv = r.list("argv");
  return finish_read(r, std::move(a));
}

}  // namespace plaxon::client::read
