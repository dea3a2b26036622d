// The records a successful parse of the client's command line yields: the
// root record `Cli` and one alternative of `Verb` per verb. Numbers are held
// as parsed values, never as typed, so that whatever writes them out (JSON
// requests to the app or the daemon) writes a canonical number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plaxon::client {

// Shared option groups.
struct Output {
  bool json = false;
};
// Reader::wait() fills the two fields independently, so `timeout` can be set while `wait` is
// false. The help of --timeout says that it implies --wait; code that uses the record has to test
// both fields to honour that.
struct Wait {
  bool wait = false;
  std::optional<std::uint64_t> timeout;  // milliseconds
};
// A new direction needs its word in add_placement() and a case in Reader::placement(), which
// otherwise reads it as Right.
enum class Direction { Right, Down };
// An empty field means the option was not given, which is distinct from an explicit `right` or a
// ratio of 0.
struct Placement {
  std::optional<Direction> direction;
  std::optional<double> ratio;  // 0 <= ratio < 1
};
// Filled by Reader::sim_device() from the options that add_sim_device() declares. An empty
// `device` leaves the choice of simulator to whoever carries out the command.
struct SimDevice {
  std::optional<std::string> device;
  Output output;
};

// tab
struct ListArgs {
  bool all = false;
  Output output;
};
struct WatchArgs {
  std::string state;  // empty when not given
  bool no_snapshot = false;
  Output output;
};
struct SpawnArgs {
  std::vector<std::string> words;
  std::optional<std::string> agent;
  Placement placement;
  Wait wait;
  Output output;
};
struct RunArgs {
  std::vector<std::string> words;
  Placement placement;
  Wait wait;
  Output output;
};
// An alternative of both TabVerb and ServerCommand, so a new field concerns `tab create` and
// `server create` alike. An empty `argv` stands for the login shell, and an empty `cwd` for the
// daemon's home directory, as the help in add_create_args() promises.
struct CreateArgs {
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  bool json = false;
  std::vector<std::string> argv;
};
// Shared by TabVerb and ServerCommand. `target` is kept as typed, since a link, an id, a prefix
// and a name all arrive in the same field. `cwd` and `argv` matter only when the terminal gets
// created.
struct AttachArgs {
  std::string target;
  std::optional<std::string> cwd;
  bool no_create = false;
  bool observe = false;
  bool grid_diff = false;
  std::vector<std::string> argv;
};
// AnswerArgs derives from this record, so a field added here appears in both. The variant keeps
// them apart by exact type, but a visitor overload taking `const SendArgs&` also accepts an
// AnswerArgs, so one that must tell them apart needs an overload for each.
struct SendArgs {
  std::vector<std::string> words;
  std::vector<std::string> keys;
  bool no_enter = false;
  Wait wait;
  Output output;
};
/// `tab answer`: the fields of `send`, a distinct alternative.
struct AnswerArgs : SendArgs {};
struct ReadArgs {
  std::string session;
  std::optional<std::uint64_t> lines;
  Output output;
};
struct CloseArgs {
  std::vector<std::string> sessions;
  Output output;
};
struct FocusArgs {
  std::string session;
  Output output;
};
using TabVerb = std::variant<ListArgs, WatchArgs, SpawnArgs, RunArgs, CreateArgs, AttachArgs, SendArgs, AnswerArgs,
                             ReadArgs, CloseArgs, FocusArgs>;

// open, view, notify
struct OpenArgs {
  std::optional<std::filesystem::path> dir;
};
struct ViewArgs {
  bool json = false;
};
// The verb is optional here, unlike in AgentArgs and SkillArgs, so the record can express `tab`
// with no sub-verb.
struct TabArgs {
  std::optional<TabVerb> verb;
};
struct NotifyArgs {
  std::vector<std::string> words;
  std::optional<std::string> title;
  Output output;
};

// agent, skill
enum class ReportedState { Working, Attention, Done, Idle };
// `conversation` holds the id itself, while the `_from` fields hold names of stdin fields in which
// a value is to be looked up. The initial Working is no default for the user: read_report() fails
// when no state was given.
struct ReportArgs {
  ReportedState state = ReportedState::Working;
  bool transcript = false;
  std::optional<std::string> conversation;
  std::optional<std::string> conversation_from;
  std::optional<std::string> tool_from;
  std::optional<std::string> prompt_title_from;
  bool reply = false;
};
// read_agent_install() fills this by position. Four bools follow one another, so reordering them
// here without changing that reader still compiles and silently swaps options. An empty `agent`
// list means no filter was given.
struct InstallArgs {
  std::vector<std::string> agent;
  bool no_hooks = false;
  bool no_skills = false;
  bool this_mac = false;
  bool json = false;
};
struct AgentUninstall {
  bool json = false;
};
using AgentVerb = std::variant<ReportArgs, InstallArgs, AgentUninstall>;
// A default-constructed AgentArgs already holds a ReportArgs, so the record cannot show a missing
// sub-verb. read_sub_row() reports that case before a record is built.
struct AgentArgs {
  AgentVerb verb;
};
struct SkillShow {
  bool this_mac = false;
};
// Filled by position in read_skill_install(), so the order of the two bools has to match there.
struct SkillInstallArgs {
  std::vector<std::string> agent;
  bool this_mac = false;
  bool json = false;
};
struct SkillUninstall {
  bool json = false;
};
using SkillVerb = std::variant<SkillShow, SkillInstallArgs, SkillUninstall>;
struct SkillArgs {
  SkillVerb verb;
};

// sim; word-list values are kept as the word.
struct SimList {
  SimDevice device;
};
struct SimAttach {
  SimDevice device;
};
struct SimDetach {
  SimDevice device;
};
struct SimLaunch {
  SimDevice device;
  std::filesystem::path app;
  std::optional<std::string> bundle_id;
};
struct SimOpenUrl {
  SimDevice device;
  std::string url;
};
struct SimScreenshot {
  SimDevice device;
  std::optional<std::filesystem::path> out;
};
// Each coordinate is optional on its own; the type does not tie x to y.
struct SimInspect {
  SimDevice device;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> marker;
  std::optional<std::string> match;
};
struct SimTap {
  SimDevice device;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> label;
  std::optional<double> duration;
};
// Plain doubles cannot show a missing coordinate, and 0 is also a possible value, so presence has
// to be settled before this record is filled.
struct SimSwipe {
  SimDevice device;
  double x = 0, y = 0, x2 = 0, y2 = 0;
  std::optional<double> duration;
};
// `points` stays one unparsed string; whoever uses the record has to split it into coordinates.
struct SimTouchPath {
  SimDevice device;
  std::string points;
};
struct SimTouch2Path {
  SimDevice device;
  std::string points;
};
struct SimText {
  SimDevice device;
  std::vector<std::string> words;
};
struct SimKey {
  SimDevice device;
  std::string name;
  std::optional<std::uint32_t> count;
};
struct SimButton {
  SimDevice device;
  std::string name;
};
struct SimRotate {
  SimDevice device;
  std::optional<std::string> direction;
  std::optional<std::string> orientation;
};
struct SimLogs {
  SimDevice device;
  std::optional<std::string> bundle_id;
  std::optional<std::uint32_t> tail;
  std::optional<std::uint32_t> minutes;
  std::optional<std::string> since;
  std::optional<std::string> level;
  std::optional<std::string> filter;
};
struct SimCrashReport {
  SimDevice device;
  std::optional<std::string> bundle_id;
};
struct SimKeyboard {
  SimDevice device;
  std::string state;
};
using SimCommand = std::variant<SimList, SimAttach, SimDetach, SimLaunch, SimOpenUrl, SimScreenshot, SimInspect, SimTap,
                                SimSwipe, SimTouchPath, SimTouch2Path, SimText, SimKey, SimButton, SimRotate, SimLogs,
                                SimCrashReport, SimKeyboard>;
struct SimArgs {
  SimCommand command;
};

// server
struct ServerStatus {
  bool json = false;
};
struct ServerLogs {
  bool path = false;
  bool follow = false;
  std::uint64_t lines = 200;  // 0: the whole file
};
struct ServerStop {
  bool force = false;
  bool json = false;
};
struct ServerDeploy {
  bool force = false;
  bool stage_only = false;
  bool handoff_only = false;
  bool json = false;
  std::optional<std::filesystem::path> bin;
  std::optional<std::string> target;
};
struct TailscaleOn {
  std::optional<std::string> hostname;
  std::optional<std::filesystem::path> auth_key_file;  // "-": standard input
  bool no_wait = false;
};
// Empty records still serve a purpose: the type held by TailscaleCommand is itself the choice of
// sub-verb.
struct TailscaleOff {};
struct TailscaleLogout {};
struct TailscaleStatus {
  bool json = false;
};
using TailscaleCommand = std::variant<TailscaleOn, TailscaleOff, TailscaleLogout, TailscaleStatus>;
struct ServerTailscale {
  TailscaleCommand command;
};
struct ServiceInstall {};
struct ServiceUninstall {};
struct ServiceStatus {};
using ServiceCommand = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus>;
struct ServerService {
  ServiceCommand command;
};
struct ServerHandoff {
  std::optional<std::filesystem::path> binary;
  bool json = false;
};
struct ServerList {
  bool json = false;
};
struct ServerKill {
  std::string target;
  bool json = false;
};
struct ServerSend {
  std::string target;
  std::vector<std::string> text;
  bool no_enter = false;
  bool json = false;
};
// An absent `since` stays distinct from an explicit 0.
struct ServerWatch {
  std::string root;
  std::optional<std::uint64_t> since;
};
using ServerCommand =
    std::variant<ServerStatus, ServerLogs, ServerStop, ServerDeploy, ServerTailscale, ServerService, ServerHandoff,
                 ServerList, CreateArgs, AttachArgs, ServerKill, ServerSend, ServerWatch>;
struct ServerArgs {
  std::optional<std::string> host;  // the server's own hidden --host
  ServerCommand command;
};

// pair, update, stdio, version, whoami, completion
struct PairArgs {
  bool json = false;
  bool qr = false;
  bool rotate = false;
  bool wss_off = false;
  std::optional<std::string> url;
};
// An empty `version` asks for the newest release. The command declares `check` and `version` as
// conflicting, but the record itself could hold both.
struct UpdateArgs {
  std::optional<std::string> version;
  bool check = false;
};
struct StdioArgs {};
struct VersionArgs {
  bool json = false;
};
struct WhoamiArgs {
  bool json = false;
};
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };
struct CompletionArgs {
  Shell shell = Shell::Bash;
};

/// A first word that names no verb, followed by every later word as typed.
struct External {
  std::vector<std::string> words;
};

using Verb = std::variant<OpenArgs, ViewArgs, TabArgs, NotifyArgs, AgentArgs, SkillArgs, SimArgs, PairArgs, ServerArgs,
                          UpdateArgs, StdioArgs, VersionArgs, WhoamiArgs, CompletionArgs, External>;

// The host here and ServerArgs::host come from different positions on the line and are kept apart,
// so code that picks a host must decide between them.
struct Cli {
  std::optional<std::string> host;  // root -H/--host, only before the verb
  std::optional<Verb> command;      // absent: no verb word
};

std::string_view word_of(Direction d);
std::string_view word_of(ReportedState s);
std::string_view word_of(Shell s);

}  // namespace plaxon::client
