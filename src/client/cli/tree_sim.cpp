// The `sim` verb and its 18 sub-verbs, one row each: its tree and the
// reader of its record. Every sub-verb carries --device and --json; the
// ranges named in help texts are checked by the verb's code, not here.
#include "client/cli/read_records.hpp"
#include "client/cli/reader.hpp"
#include "client/cli/sub_rows.hpp"
#include "client/cli/tree_parts.hpp"

namespace plaxon::client::tree {
namespace {

// Adjacent literals are joined with nothing between them, so each line needs its own \n and the
// indentation of the sample commands is part of the text. The device selection order and the boot
// behaviour described here are carried out elsewhere; a change there must be repeated here by
// hand.
constexpr const char* kSimLongHelp =
    "Drive the iOS Simulator shown in plaxon's Simulator pane, so that an agent can\n"
    "run and check an iOS app the way the person watching would.\n"
    "\n"
    "Coordinates are device points from the top-left of the screen as shown, also\n"
    "after a rotation: the unit in which `inspect` reports frames, so tap the\n"
    "centre of a printed frame. Read the screen with `inspect` before tapping\n"
    "anything not yet located; use `screenshot` for colour, images and layout.\n"
    "\n"
    "Run `attach` first, before building: the person watches from the first frame,\n"
    "and a shut-down device boots while the build compiles. `attach` answers as\n"
    "soon as the device is drawing (a few seconds), not once it has booted; the\n"
    "next command waits for the boot to finish (half a minute, minutes on a first\n"
    "boot).\n"
    "\n"
    "  plaxon sim attach --device \"iPhone 17\"\n"
    "  xcodebuild -scheme MyApp -destination 'platform=iOS Simulator,name=iPhone 17' \\\n"
    "      -derivedDataPath build build\n"
    "  plaxon sim launch build/Build/Products/Debug-iphonesimulator/MyApp.app\n"
    "  plaxon sim inspect\n"
    "  plaxon sim tap --label \"Continue\"\n"
    "  plaxon sim swipe 200 700 200 200\n"
    "  plaxon sim text \"me@example.com\"\n"
    "  plaxon sim key return\n"
    "  plaxon sim screenshot --out /tmp/screen.png\n"
    "\n"
    "With no --device, a command uses the first of these that is booted: the\n"
    "device this tab used last; the device the pane shows, unless another tab is\n"
    "driving it; a device no other tab is driving; any device. When nothing is\n"
    "booted, name one with `attach --device`. Build in the shell. `logs` reads the\n"
    "app's log and `crash-report` its last crash. Needs a Mac with Apple silicon\n"
    "and macOS 15 or later.";

// The first line has the same wording as the short description in sim_inspect. The two are
// separate literals, so change them together.
constexpr const char* kInspectLongHelp =
    "Print the frontmost app's accessibility tree, the element at X Y, or the first element matching --marker\n"
    "\n"
    "The tree is printed one element per line: its type, label, value (or an empty\n"
    "field's placeholder), identifier, then its frame as \"x,y width x height\" in\n"
    "device points. Elements that say nothing are folded away; elements wholly off\n"
    "the screen are counted, not printed.\n"
    "\n"
    "With X Y it prints the element drawn at that point, the one a tap there would\n"
    "find, which tells what covers what.\n"
    "\n"
    "With --marker it prints the first element in tree order whose label (or the\n"
    "--match attribute: value, role or id) contains the text. A title can match\n"
    "before the button that shares it, so check the type; when the reply names a\n"
    "modal, stay inside it.\n"
    "\n"
    "--json prints the simulator tool's full accessibility document instead.";

// The common start of every sim sub-verb. The shared device options are added before the caller
// adds its own arguments, and the readers below take them back with sim_device(). A command built
// without this helper would lack the options its reader asks for.
CommandDef sim_sub(std::string word, std::string about) {
  CommandDef c(std::move(word));
  add_sim_device(c);
  c.set_about(std::move(about));
  return c;
}

// A positional coordinate. It is optional unless the caller adds make_required(), as `swipe` does
// and `inspect` and `tap` do not.
ArgDef number(std::string id, std::string value_name) {
  return positional(std::move(id), std::move(value_name), ValueKind::Number);
}

// Keeps the id and spelling the same for `launch`, `logs` and `crash-report`, whose readers all
// look up "bundle_id". The help is a parameter because the default differs: `launch` takes it from
// the Info.plist, `logs` from the last launched app.
ArgDef bundle_id(std::string help) { return option("bundle_id", "bundle-id", "ID", ValueKind::Text, std::move(help)); }

CommandDef sim_list() { return sim_sub("list", "List simulators; `*` marks the one the Simulator pane shows"); }

CommandDef sim_attach() {
  return sim_sub("attach", "Open the Simulator pane on a device; boots it if needed. Run before building");
}

CommandDef sim_detach() {
  return sim_sub("detach", "Close the pane's live view of the device. The device keeps running");
}

// Only the bundle path is required. Without `--bundle-id` the record carries no identifier, and
// the code that launches the app has to find it in the Info.plist.
CommandDef sim_launch() {
  CommandDef launch = sim_sub("launch", "Install a built .app and launch it, replacing a running copy");
  launch.arg(
      positional("app", "APP", ValueKind::Path, "The .app bundle, e.g. DerivedData/…/Debug-iphonesimulator/MyApp.app")
          .make_required());
  launch.arg(bundle_id("The bundle identifier (default: read from the app's Info.plist)"));
  return launch;
}

CommandDef sim_open_url() {
  CommandDef open_url = sim_sub("open-url", "Open a URL or deep link (myapp://…, https://…)");
  open_url.arg(positional("url", "URL", ValueKind::Text).make_required());
  return open_url;
}

// `--out` has no declared default, so SimScreenshot can arrive without a path, and the temporary
// file is then chosen by the code that saves the picture.
CommandDef sim_screenshot() {
  CommandDef screenshot = sim_sub("screenshot", "Save the screen as a PNG and print its path");
  screenshot.arg(option("out", "out", "PATH", ValueKind::Path,
                        "Where to write the PNG (default: a new file in the temp directory)"));
  return screenshot;
}

// Accepts three forms: no target for the whole tree, X Y for one point, or `--marker` for a
// search. Positionals fill in order, so Y can never be present without X. That is why the rules
// sit on X alone: `inspect 200` is rejected for the missing Y, and a marker that conflicts with X
// also excludes Y.
CommandDef sim_inspect() {
  CommandDef inspect = sim_sub("inspect",
                               "Print the frontmost app's accessibility tree, the element at X Y, or the first "
                               "element matching --marker");
  inspect.arg(number("x", "X").requires_arg("y"));
  inspect.arg(number("y", "Y"));
  inspect.arg(option("marker", "marker", "TEXT", ValueKind::Text,
                     "Print only the first element whose --match attribute contains this (case-sensitive), with "
                     "its descendants")
                  .conflicts_with("x"));
  // Meaningless without a marker, hence requires_arg. No default is declared, so a search without
  // `--match` reaches the record with the attribute unset, and the label comparison described in
  // the long help is applied later.
  inspect.arg(option("match", "match", "ATTRIBUTE", ValueKind::Words, "What --marker is compared with")
                  .with_words({"label", "value", "role", "id"})
                  .requires_arg("marker"));
  inspect.set_long_about(kInspectLongHelp);
  return inspect;
}

// The target is either X Y or `--label`, and the conflict on X keeps them apart, since Y cannot be
// given without X. Neither is marked required, so code that receives SimTap must also expect a
// record with no target. `--duration` can go with either form.
CommandDef sim_tap() {
  CommandDef tap = sim_sub("tap", "Tap at X Y (device points), or the element whose label contains --label");
  tap.arg(number("x", "X").requires_arg("y").conflicts_with("label"));
  tap.arg(number("y", "Y"));
  tap.arg(option("label", "label", "TEXT", ValueKind::Text,
                 "Tap the first element whose label contains this (case-sensitive)"));
  tap.arg(option("duration", "duration", "SECONDS", ValueKind::Number,
                 "Hold for this many seconds; over 0.5 is a long press"));
  return tap;
}

// All four coordinates are required and are filled in the order typed. `swipe 200 700 200 200`
// drags from (200, 700) to (200, 200), which is 500 points upward because y counts from the top of
// the screen.
CommandDef sim_swipe() {
  CommandDef swipe = sim_sub("swipe",
                             "Drag from X Y to X2 Y2 (device points). Starting within 4 points of an edge is the "
                             "system edge gesture: back, notifications, Home, Control Center");
  swipe.arg(number("x", "X").make_required());
  swipe.arg(number("y", "Y").make_required());
  swipe.arg(number("x2", "X2").make_required());
  swipe.arg(number("y2", "Y2").make_required());
  // The 0.3 appears only in the help text. No default is declared, so SimSwipe carries an unset
  // duration when the option is left out.
  swipe.arg(option("duration", "duration", "SECONDS", ValueKind::Number,
                   "How long the drag takes, in seconds (default 0.3)"));
  return swipe;
}

// The JSON is kept as plain text: neither this declaration nor read_sim_points parses it, so
// malformed samples and delays out of range are not noticed at this stage. In the sample, the
// finger lands at y 600 with no delay and is at y 300 after 16 ms.
CommandDef sim_touch_path() {
  CommandDef touch_path = sim_sub(
      "touch-path",
      "One finger along a path: --points '[{\"x\":200,\"y\":600,\"dt_ms\":0},{\"x\":200,\"y\":300,\"dt_ms\":16},…]'");
  touch_path.arg(option("points", "points", "JSON", ValueKind::Text,
                        "JSON samples; dt_ms (0–1000) is the delay before each, 30 s in all")
                     .make_required());
  return touch_path;
}

// Uses the same id, "points", as `touch-path`, so one reader template serves both. Only the shape
// of the samples differs, with two coordinate pairs in each.
CommandDef sim_touch2_path() {
  CommandDef touch2_path =
      sim_sub("touch2-path",
              "Two fingers, for pinch and rotate: --points '[{\"x1\":…,\"y1\":…,\"x2\":…,\"y2\":…,\"dt_ms\":16},…]'");
  touch2_path.arg(option("points", "points", "JSON", ValueKind::Text, "").make_required());
  return touch2_path;
}

// Takes one or more words, so the text needs no quotes: `sim text hello world` arrives as the list
// "hello", "world". Joining them is left to the code that types the text.
CommandDef sim_text() {
  CommandDef text = sim_sub("text", "Type text into the focused field — any language; non-US text is pasted");
  text.arg(positional("words", "TEXT", ValueKind::Text).make_many().make_required());
  return text;
}

// The name must be one of these words. Pairs such as `escape` and `esc` are separate entries, and
// read_sim_key passes on the word as typed, so the code that presses the key has to know both
// spellings.
CommandDef sim_key() {
  CommandDef key = sim_sub("key", "Press a key, or an editing command");
  key.arg(
      positional("name", "NAME", ValueKind::Words)
          .with_words({"return",    "enter",      "tab",  "delete", "backspace", "forward-delete", "escape", "esc",
                       "space",     "up",         "down", "left",   "right",     "home",           "end",    "page-up",
                       "page-down", "select-all", "copy", "cut",    "paste",     "undo",           "redo"})
          .make_required());
  // The kind checks only for a 32-bit unsigned number, so a count of 0 or 50 still gets through to
  // the record.
  key.arg(option("count", "count", "N", ValueKind::UInt32, "Press it this many times (1–20)"));
  return key;
}

CommandDef sim_button() {
  CommandDef button = sim_sub("button", "Press a hardware button");
  button.arg(positional("name", "NAME", ValueKind::Words)
                 .with_words({"home", "lock", "side", "siri", "volume-up", "volume-down", "apple-pay"})
                 .make_required());
  return button;
}

// Either a relative turn or an absolute orientation, never both. Each is optional by itself, and
// SimRotate keeps them as two separate fields, so the receiver has to look at which one is set.
CommandDef sim_rotate() {
  CommandDef rotate = sim_sub("rotate", "Turn the device a quarter left or right, or to --orientation");
  rotate.arg(positional("direction", "DIRECTION", ValueKind::Words)
                 .with_words({"left", "right"})
                 .conflicts_with("orientation"));
  rotate.arg(option("orientation", "orientation", "ORIENTATION", ValueKind::Words, "")
                 .with_words({"portrait", "landscapeLeft", "landscapeRight", "portraitUpsideDown"}));
  return rotate;
}

// The 100 lines and 5 minutes in the description are not declared as defaults. Options left out
// stay unset in SimLogs, and the code that reads the log applies those limits.
CommandDef sim_logs() {
  CommandDef logs = sim_sub("logs", "Print an app's log: the last 100 lines of the last 5 minutes by default");
  logs.arg(bundle_id("The app (default: the one `launch` last started on the device)"));
  logs.arg(option("tail", "tail", "N", ValueKind::UInt32, "How many lines, newest last (1–1000)"));
  logs.arg(option("minutes", "minutes", "MINUTES", ValueKind::UInt32, "How far back to look, in minutes"));
  // The cursor is opaque text here: it is copied from the `next:` of an earlier read and passed on
  // without being interpreted.
  logs.arg(option("since", "since", "CURSOR", ValueKind::Text,
                  "Only lines after this cursor — the `next:` a previous read printed"));
  logs.arg(option("level", "level", "LEVEL", ValueKind::Words, "The least severe level to show")
               .with_words({"debug", "info", "default", "error", "fault"}));
  logs.arg(option("filter", "filter", "TEXT", ValueKind::Text, "Only lines containing this (case-insensitive)"));
  return logs;
}

// The identifier is optional here too, so SimCrashReport may arrive without an app named.
CommandDef sim_crash_report() {
  CommandDef crash =
      sim_sub("crash-report", "Summarise the app's latest crash on this device: exception, reason, crashed thread");
  crash.arg(bundle_id(""));
  return crash;
}

// The state is a required word, not a switch, so a bare `sim keyboard` is rejected and does not
// toggle anything.
CommandDef sim_keyboard() {
  CommandDef keyboard = sim_sub("keyboard", "Show or hide the on-screen keyboard (hiding connects the Mac's keyboard)");
  keyboard.arg(positional("state", "STATE", ValueKind::Words).with_words({"show", "hide"}).make_required());
  return keyboard;
}

using read::Read;

// Works as finish_server does for the `server` readers: the record is already complete when this
// runs, so a failure in any of its lookups is seen here and replaces the record.
template <class T>
Read<T> finish_sim(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

// A sub-verb with the device options alone.
template <class T>
Read<T> read_sim_device_only(const Matches& m) {
  // T can be any record whose only content is the SimDevice. A record with more fields may still
  // compile with them left at their defaults, so a sub-verb that gains an argument must be given
  // its own reader.
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, T{d});
}

// Sets the pattern for the sim readers: the device comes first, then the sub-verb's own values in
// the order of the record's fields. Values wrapped in required() match the arguments marked
// make_required() in the tree; the others may be absent.
Read<SimLaunch> read_sim_launch(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimLaunch{d, r.required(r.path("app"), "app"), r.text("bundle_id")});
}

Read<SimOpenUrl> read_sim_open_url(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimOpenUrl{d, r.required(r.text("url"), "url")});
}

Read<SimScreenshot> read_sim_screenshot(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimScreenshot{d, r.path("out")});
}

// Point and marker both get a field, and the tree's conflict rule ensures that at most one of them
// is set. With neither set, the whole tree is wanted.
Read<SimInspect> read_sim_inspect(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimInspect{d, r.number("x"), r.number("y"), r.text("marker"), r.text("match")});
}

Read<SimTap> read_sim_tap(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimTap{d, r.number("x"), r.number("y"), r.text("label"), r.number("duration")});
}

// The coordinates are four numbers in a row, so a swapped pair would compile and change the
// direction of the drag. Keep the order x, y, x2, y2.
Read<SimSwipe> read_sim_swipe(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(
      r, SimSwipe{d, r.required(r.number("x"), "x"), r.required(r.number("y"), "y"), r.required(r.number("x2"), "x2"),
                  r.required(r.number("y2"), "y2"), r.number("duration")});
}

// Shared by SimTouchPath and SimTouch2Path, which both hold a device followed by the raw JSON. The
// record type in the row is what later tells one finger from two.
template <class T>
Read<T> read_sim_points(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, T{d, r.required(r.text("points"), "points")});
}

// The list is not wrapped in required(); that at least one word is present rests on
// make_required() in sim_text.
Read<SimText> read_sim_text(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimText{d, r.list("words")});
}

Read<SimKey> read_sim_key(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimKey{d, r.required(r.text("name"), "name"), r.unsigned32("count")});
}

Read<SimButton> read_sim_button(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimButton{d, r.required(r.text("name"), "name")});
}

Read<SimRotate> read_sim_rotate(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimRotate{d, r.text("direction"), r.text("orientation")});
}

// Everything besides the device is optional. The first and the last three values are text, so a
// swap among the neighbouring `since`, `level` and `filter` would go unnoticed by the compiler.
Read<SimLogs> read_sim_logs(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimLogs{d, r.text("bundle_id"), r.unsigned32("tail"), r.unsigned32("minutes"), r.text("since"),
                               r.text("level"), r.text("filter")});
}

Read<SimCrashReport> read_sim_crash_report(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimCrashReport{d, r.text("bundle_id")});
}

Read<SimKeyboard> read_sim_keyboard(const Matches& m) {
  Reader r(m);
  SimDevice d = r.sim_device();
  return finish_sim(r, SimKeyboard{d, r.required(r.text("state"), "state")});
}

// Fixes the command type so that rows name only the record and its reader. The type of F depends
// on T, so a reader that returns a different record does not compile.
template <class T, Read<T> (*F)(const Matches&)>
constexpr SubRow<SimCommand> sim_row(CommandDef (*tree)()) {
  return sub_row<SimCommand, T, F>(tree);
}

// The compiler checks the reader against the record but not the tree function, since all of those
// have the same type. Pairing SimTap with &sim_swipe would build, and the reader would then look
// up ids that the command never declared.
constexpr SubRow<SimCommand> kSimVerbs[] = {
    sim_row<SimList, &read_sim_device_only<SimList>>(&sim_list),
    sim_row<SimAttach, &read_sim_device_only<SimAttach>>(&sim_attach),
    sim_row<SimDetach, &read_sim_device_only<SimDetach>>(&sim_detach),
    sim_row<SimLaunch, &read_sim_launch>(&sim_launch),
    sim_row<SimOpenUrl, &read_sim_open_url>(&sim_open_url),
    sim_row<SimScreenshot, &read_sim_screenshot>(&sim_screenshot),
    sim_row<SimInspect, &read_sim_inspect>(&sim_inspect),
    sim_row<SimTap, &read_sim_tap>(&sim_tap),
    sim_row<SimSwipe, &read_sim_swipe>(&sim_swipe),
    sim_row<SimTouchPath, &read_sim_points<SimTouchPath>>(&sim_touch_path),
    sim_row<SimTouch2Path, &read_sim_points<SimTouch2Path>>(&sim_touch2_path),
    sim_row<SimText, &read_sim_text>(&sim_text),
    sim_row<SimKey, &read_sim_key>(&sim_key),
    sim_row<SimButton, &read_sim_button>(&sim_button),
    sim_row<SimRotate, &read_sim_rotate>(&sim_rotate),
    sim_row<SimLogs, &read_sim_logs>(&sim_logs),
    sim_row<SimCrashReport, &read_sim_crash_report>(&sim_crash_report),
    sim_row<SimKeyboard, &read_sim_keyboard>(&sim_keyboard),
};
// A record added to SimCommand without a row here fails at compile time.
static_assert(sub_rows_cover(kSimVerbs), "every sim record needs exactly one row");

}  // namespace

// Turns the table into sub-verbs and demands one of them. `sim` declares no options of its own;
// the device options belong to each sub-verb, so they are typed after its word, as in `sim attach
// --device "iPhone 17"`.
CommandDef build_sim_command() {
  CommandDef sim("sim");
  add_sub_rows<SimCommand>(sim, kSimVerbs);
  sim.set_about("Drive the iOS Simulator shown in the Simulator pane — look, tap, type")
      .set_long_about(kSimLongHelp)
      .require_subcommand();
  return sim;
}

}  // namespace plaxon::client::tree

namespace plaxon::client::read {

// Since `sim` has no options at its own level, there is nothing to read before the table picks the
// sub-verb's reader, unlike read::server with its host. It shares this source file with kSimVerbs
// because that table sits in an unnamed namespace. A failure in the sub-verb's reader is returned
// as it is.
Read<SimArgs> sim(const Matches& m) {
  auto command = read_sub_row<SimCommand>(m, tree::kSimVerbs);
  if (!command) return std::unexpected(std::move(command.error()));
  return SimArgs{std::move(*command)};
}

}  // namespace plaxon::client::read
