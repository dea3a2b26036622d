// Reading `tab` and the terminal records it shares with `server`.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"

namespace plaxon::client::read {
namespace {

template <class T>
Read<T> finish_read(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

void fill_send(Reader& r, SendArgs& a) {
  a.words = r.list("words");
  a.keys = r.list("keys");
  a.no_enter = r.flag("no_enter");
  a.wait = r.wait();
  a.output = r.output();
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

Read<TabArgs> tab(const Matches& m) {
  if (!m.sub) return TabArgs{};
  const Matches& s = *m.sub;
  const std::string& w = m.subcommand;
  auto lift = [](auto result) -> Read<TabArgs> {
    if (!result) return std::unexpected(result.error());
    return TabArgs{TabVerb(std::move(*result))};
  };
  if (w == "create") return lift(create_args(s));
  if (w == "attach") return lift(attach_args(s));

  Reader r(s);
  TabVerb v;
  if (w == "list") {
    v = ListArgs{r.flag("all"), r.output()};
  } else if (w == "watch") {
    v = WatchArgs{r.text_or_default("state"), r.flag("no_snapshot"), r.output()};
  } else if (w == "spawn") {
    v = SpawnArgs{r.list("words"), r.text("agent"), r.placement(), r.wait(), r.output()};
  } else if (w == "run") {
    v = RunArgs{r.list("words"), r.placement(), r.wait(), r.output()};
  } else if (w == "send") {
    SendArgs a;
    fill_send(r, a);
    v = std::move(a);
  } else if (w == "answer") {
    AnswerArgs a;
    fill_send(r, a);
    v = std::move(a);
  } else if (w == "read") {
    v = ReadArgs{r.required(r.text("session"), "session"), r.unsigned64("lines"), r.output()};
  } else if (w == "close") {
    v = CloseArgs{r.list("sessions"), r.output()};
  } else if (w == "focus") {
    v = FocusArgs{r.required(r.text("session"), "session"), r.output()};
  } else {
    return std::unexpected(unrecognized(w));
  }
  return finish_read(r, TabArgs{std::move(v)});
}

}  // namespace plaxon::client::read
