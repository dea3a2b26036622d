// Command lines that parse, against the records they yield.
#include <set>

#include <gtest/gtest.h>

#include "client/cli/reader.hpp"
#include "client/cli/verb_rows.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {

using testing::parse;
using testing::verb_of;
using Words = std::vector<std::string>;

// A first word that is no built-in verb turns the line into external words, and from there on
// nothing is read as an option: -H, --json and even -- stay in the list. A leading -- has the same
// effect on a word that is a verb, so "-- tab" yields the external word tab, with the -- itself
// dropped.
TEST(RootParse, NoVerbHostAndExternalWords) {
  auto bare = parse({});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->host);
  EXPECT_FALSE(bare->command);

  auto host_only = parse({"-H", "mybox"});
  ASSERT_TRUE(host_only);
  EXPECT_EQ(host_only->host, "mybox");
  EXPECT_FALSE(host_only->command);

  struct Case {
    // An initializer_list does not own its strings. Brace-initialising the array in place keeps
    // the backing arrays alive as long as cases; copying these rows into a container that outlives
    // it would leave them dangling.
    std::initializer_list<std::string> line;
    Words external;
  } cases[] = {
      {{"."}, {"."}},
      {{"tabb", "--json", "-H", "x"}, {"tabb", "--json", "-H", "x"}},
      {{"./x", "--", "-V"}, {"./x", "--", "-V"}},
      {{"--", "tab"}, {"tab"}},
  };
  // verb_of records a failure and returns an empty record when the line yields another verb, so
  // one bad row does not stop the rest.
  for (const auto& c : cases) EXPECT_EQ(verb_of<External>(c.line).words, c.external);
}

TEST(RootParse, HostIsARootOptionOnlyBeforeTheVerb) {
  // The --host ahead of tab goes to the root record. After the -- that follows t1, -H and y are
  // plain words, and the -- is dropped, which leaves t1, -H, y for send.
  auto cli = parse({"--host=mybox", "tab", "send", "t1", "--", "-H", "y"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->host, "mybox");
  // std::get throws when the variant holds another record, which gtest reports as a failure of
  // this test.
  auto send = std::get<SendArgs>(*std::get<TabArgs>(*cli->command).verb);
  EXPECT_EQ(send.words, (Words{"t1", "-H", "y"}));

  // The hidden stdio verb parses though help lists it nowhere.
  EXPECT_TRUE(parse({"stdio"}).has_value());
}

TEST(TabParse, SubVerbsAliasesAndAbsentVerb) {
  // A bare tab is a valid line: the record comes back with its verb unset, so code that uses it
  // must test the optional before reading it.
  EXPECT_FALSE(verb_of<TabArgs>({"tab"}).verb);
  // Comparing variant indexes shows that the alias and the full word pick the same record type,
  // without naming that type here.
  EXPECT_EQ(verb_of<TabArgs>({"tab", "ls"}).verb->index(), verb_of<TabArgs>({"tab", "list"}).verb->index());
  auto close = verb_of<TabArgs>({"tab", "kill", "a", "b"}).verb;
  ASSERT_TRUE(std::holds_alternative<CloseArgs>(*close));
  EXPECT_EQ(std::get<CloseArgs>(*close).sessions, (Words{"a", "b"}));
  // The tab and the reply land in one list, so the reader of the record has to split the first
  // word from the rest.
  auto answer = verb_of<TabArgs>({"tab", "answer", "t1", "yes"}).verb;
  ASSERT_TRUE(std::holds_alternative<AnswerArgs>(*answer));
  EXPECT_EQ(std::get<AnswerArgs>(*answer).words, (Words{"t1", "yes"}));
}

TEST(TabParse, PositionalListsMixWithOptions) {
  // The record is taken out by value because verb_of returns a temporary that dies at the end of
  // the statement; a const reference bound here would dangle.
  auto spawn = std::get<SpawnArgs>(*verb_of<TabArgs>({"tab", "spawn", "fix", "the", "build", "--agent", "codex"}).verb);
  EXPECT_EQ(spawn.words, (Words{"fix", "the", "build"}));
  EXPECT_EQ(spawn.agent, "codex");

  // Each --key takes exactly the next word and may come before, between or after the positionals.
  // Here escape and up go to keys in the order typed, and what is left, t1 and hi, forms words.
  auto send = std::get<SendArgs>(
      *verb_of<TabArgs>({"tab", "send", "--key", "escape", "t1", "--key", "up", "hi", "--no-enter", "--json"}).verb);
  EXPECT_EQ(send.words, (Words{"t1", "hi"}));
  EXPECT_EQ(send.keys, (Words{"escape", "up"}));
  EXPECT_TRUE(send.no_enter);
  EXPECT_TRUE(send.output.json);
  EXPECT_FALSE(send.wait.wait);

  auto watch = std::get<WatchArgs>(*verb_of<TabArgs>({"tab", "watch"}).verb);
  EXPECT_EQ(watch.state, "");
  auto read = std::get<ReadArgs>(*verb_of<TabArgs>({"tab", "read", "build", "--lines", "+20"}).verb);
  EXPECT_EQ(read.session, "build");
  // A leading plus sign is accepted in an unsigned number, so +20 is read as 20.
  EXPECT_EQ(read.lines, 20u);
}

// Numbers reach the record as values, so whatever writes them out writes a
// canonical number, never the digits as typed.
TEST(TabParse, WaitAndPlacementHoldParsedNumbers) {
  // The expected values are optional so that an option left out differs from one given as zero:
  // "--timeout 0" must yield 0 and "--ratio 0.0" must yield 0.0, while a missing option yields no
  // value.
  struct Case {
    std::initializer_list<std::string> line;
    std::optional<std::uint64_t> timeout;
    std::optional<double> ratio;
    std::optional<Direction> direction;
  } cases[] = {
      {{"tab", "run", "x", "--timeout", "0300"}, 300, {}, {}},
      {{"tab", "run", "x", "--timeout", "0"}, 0, {}, {}},
      {{"tab", "run", "x", "--timeout=18446744073709551615"}, 18446744073709551615ull, {}, {}},
      {{"tab", "run", "x", "--ratio", "0.250", "--direction", "down"}, {}, 0.25, Direction::Down},
      {{"tab", "run", "x", "--ratio", "0.0"}, {}, 0.0, {}},
  };
  for (const auto& c : cases) {
    auto run = std::get<RunArgs>(*verb_of<TabArgs>(c.line).verb);
    // Leading zeros do not switch to octal: 0300 is 300, not 192. The largest row is 2^64 - 1, the
    // top of the 64-bit field, so a parser that went through a signed or floating type would fail
    // here.
    EXPECT_EQ(run.wait.timeout, c.timeout);
    // Exact comparison is sound for these rows, since 0.25 and 0.0 have exact binary forms.
    EXPECT_EQ(run.placement.ratio, c.ratio);
    EXPECT_EQ(run.placement.direction, c.direction);
  }
}

TEST(TabParse, CreateAndAttachTakeProgramOnlyAfterDashDash) {
  // The first -- ends the options of create. A second one belongs to the program, so argv keeps
  // it: npm, start, --, --watch.
  auto create = std::get<CreateArgs>(
      *verb_of<TabArgs>({"tab", "create", "--name", "api", "--", "npm", "start", "--", "--watch"}).verb);
  EXPECT_EQ(create.name, "api");
  EXPECT_EQ(create.argv, (Words{"npm", "start", "--", "--watch"}));
  // The word before the -- is the target and the word after it starts the program, so htop cannot
  // be mistaken for a second target.
  auto attach = std::get<AttachArgs>(*verb_of<TabArgs>({"tab", "attach", "work", "--grid-diff", "--", "htop"}).verb);
  EXPECT_EQ(attach.target, "work");
  EXPECT_TRUE(attach.grid_diff);
  EXPECT_EQ(attach.argv, (Words{"htop"}));
}

TEST(VerbParse, ProjectAgentPairingAndMachineVerbs) {
  EXPECT_FALSE(verb_of<OpenArgs>({"open"}).dir);
  // The tilde is kept as typed; parsing does no home expansion, so whoever uses the path receives
  // "~/src" literally.
  EXPECT_EQ(verb_of<OpenArgs>({"open", "~/src"}).dir, std::filesystem::path("~/src"));
  auto notify = verb_of<NotifyArgs>({"notify", "build", "finished", "--title", "CI"});
  EXPECT_EQ(notify.words, (Words{"build", "finished"}));
  EXPECT_EQ(notify.title, "CI");

  auto report = std::get<ReportArgs>(verb_of<AgentArgs>({"agent", "report", "done", "--transcript", "--reply"}).verb);
  EXPECT_EQ(report.state, ReportedState::Done);
  EXPECT_TRUE(report.transcript && report.reply);
  auto install =
      std::get<InstallArgs>(verb_of<AgentArgs>({"agent", "install", "--agent", "codex", "--agent", "pi"}).verb);
  // A repeated option adds to the list in the order given. With no --agent at all, as in the next
  // check, the list is empty and the line still parses.
  EXPECT_EQ(install.agent, (Words{"codex", "pi"}));
  EXPECT_TRUE(std::get<InstallArgs>(verb_of<AgentArgs>({"agent", "install"}).verb).agent.empty());
  EXPECT_TRUE(std::get<SkillShow>(verb_of<SkillArgs>({"skill", "show", "--this-mac"}).verb).this_mac);

  // The version text is not checked while parsing, so a malformed one gets through to the code
  // that uses the record.
  EXPECT_EQ(verb_of<UpdateArgs>({"update", "--version", "not-a-version"}).version, "not-a-version");
  EXPECT_EQ(verb_of<CompletionArgs>({"completion", "zsh"}).shell, Shell::Zsh);
  auto pair = verb_of<PairArgs>({"pair", "--qr", "--url", "https://box.example/plaxon"});
  EXPECT_TRUE(pair.qr);
  EXPECT_EQ(pair.url, "https://box.example/plaxon");
}

// A row whose tree carries another name would leave its verb unreachable.
TEST(VerbRows, EachRowNamesItsTreeAndReadsItsOwnRecord) {
  std::set<std::string_view> words;
  // Both directions matter: the word in the row must equal the name in its tree, and no two rows
  // may share a word.
  for (const VerbRow& row : verb_rows()) {
    EXPECT_EQ(row.tree().name, row.word);
    // insert returns false in second for a word already in the set, so a duplicate fails and is
    // printed.
    EXPECT_TRUE(words.insert(row.word).second) << row.word;
  }
  EXPECT_TRUE(verb_of<ViewArgs>({"view", "--json"}).json);
  EXPECT_TRUE(verb_of<VersionArgs>({"version", "--json"}).json);
  EXPECT_FALSE(verb_of<WhoamiArgs>({"whoami"}).json);
  // The result is dropped on purpose: verb_of itself fails the test if the line does not parse or
  // yields another record.
  verb_of<StdioArgs>({"stdio"});
}

TEST(SimParse, NumbersWordsAndOptionalPairs) {
  // The four numbers fill the start point and then the end point, so 1e2 is x = 100 and 300 is y2.
  // Exponents and fractions are both allowed.
  auto swipe = std::get<SimSwipe>(verb_of<SimArgs>({"sim", "swipe", "1e2", "20", "0.5", "300"}).command);
  EXPECT_EQ(swipe.x, 100.0);
  EXPECT_EQ(swipe.y2, 300.0);
  // Behind the --, -5 is a positional value instead of a group of short options, and reaches y as
  // -5.0.
  auto negative = std::get<SimSwipe>(verb_of<SimArgs>({"sim", "swipe", "--", "10", "-5", "30", "40"}).command);
  EXPECT_EQ(negative.y, -5.0);

  auto tap = std::get<SimTap>(verb_of<SimArgs>({"sim", "tap"}).command);
  // The check fails as soon as one of the three is set, so a bare tap parses without a point or a
  // label, and the user of the record must handle that case.
  EXPECT_FALSE(tap.x || tap.y || tap.label);
  auto rotate = std::get<SimRotate>(verb_of<SimArgs>({"sim", "rotate"}).command);
  EXPECT_FALSE(rotate.direction || rotate.orientation);

  // The key name is stored as typed; esc is not rewritten to a longer name at this stage.
  EXPECT_EQ(std::get<SimKey>(verb_of<SimArgs>({"sim", "key", "esc"}).command).name, "esc");
  auto key = std::get<SimKey>(verb_of<SimArgs>({"sim", "key", "return", "--count", "50"}).command);
  EXPECT_EQ(key.count, 50u);
  auto text = std::get<SimText>(verb_of<SimArgs>({"sim", "text", "hello", "world"}).command);
  EXPECT_EQ(text.words, (Words{"hello", "world"}));

  // The device name is a single argument containing a space, so it must arrive whole and not be
  // split into words.
  auto list = std::get<SimList>(verb_of<SimArgs>({"sim", "list", "--device", "iPhone 17", "--json"}).command);
  EXPECT_EQ(list.device.device, "iPhone 17");
  EXPECT_TRUE(list.device.output.json);
  auto inspect =
      std::get<SimInspect>(verb_of<SimArgs>({"sim", "inspect", "--marker", "OK", "--match", "role"}).command);
  EXPECT_EQ(inspect.match, "role");
}

TEST(ServerParse, SubVerbsDefaultsAndTheServerOwnHost) {
  EXPECT_EQ(verb_of<ServerArgs>({"server", "ls", "--json"}).command.index(),
            verb_of<ServerArgs>({"server", "list", "--json"}).command.index());

  // Without -n the record already holds 200 lines, so an explicit zero has to be told apart from
  // the default, as the next line checks.
  auto logs = std::get<ServerLogs>(verb_of<ServerArgs>({"server", "logs"}).command);
  EXPECT_EQ(logs.lines, 200u);
  // In the cluster -fn0, f takes no value and n takes the rest of the word, so this sets follow
  // and asks for 0 lines.
  auto clustered = std::get<ServerLogs>(verb_of<ServerArgs>({"server", "logs", "-fn0"}).command);
  EXPECT_EQ(clustered.lines, 0u);
  EXPECT_TRUE(clustered.follow);

  auto deploy = std::get<ServerDeploy>(verb_of<ServerArgs>({"server", "deploy", "--force", "--stage-only"}).command);
  EXPECT_TRUE(deploy.force && deploy.stage_only);

  auto send =
      std::get<ServerSend>(verb_of<ServerArgs>({"server", "send", "t1", "hello", "world", "--no-enter"}).command);
  // The first positional, t1, is kept out of text. With nothing after it, text is an empty list
  // and the line still parses.
  EXPECT_EQ(send.text, (Words{"hello", "world"}));
  EXPECT_TRUE(send.no_enter);
  EXPECT_TRUE(std::get<ServerSend>(verb_of<ServerArgs>({"server", "send", "t1"}).command).text.empty());
  EXPECT_EQ(std::get<ServerWatch>(verb_of<ServerArgs>({"server", "watch", "/srv/app", "--since", "42"}).command).since,
            42u);
  // Two variants are nested here: the server record holds the tailscale record, which in turn
  // holds the one for on.
  auto on = std::get<TailscaleOn>(
      std::get<ServerTailscale>(verb_of<ServerArgs>({"server", "tailscale", "on", "--auth-key-file", "-"}).command)
          .command);
  // The dash is stored as an ordinary path; parsing gives it no special meaning.
  EXPECT_EQ(on.auth_key_file, std::filesystem::path("-"));

  // The server's hidden -H is accepted before and after its sub-verb; before
  // `server` the same letters are the root's.
  EXPECT_EQ(verb_of<ServerArgs>({"server", "-H", "a", "deploy"}).host, "a");
  // The option is found even two levels below server, and its value still ends up in the server
  // record.
  EXPECT_EQ(verb_of<ServerArgs>({"server", "tailscale", "on", "--host", "b"}).host, "b");
  auto root_host = parse({"-H", "c", "server", "status"});
  ASSERT_TRUE(root_host);
  EXPECT_EQ(root_host->host, "c");
  // The root's value is not copied down, so the two host fields stay independent.
  EXPECT_FALSE(std::get<ServerArgs>(*root_host->command).host);
}

}  // namespace
}  // namespace plaxon::client

namespace plaxon::client {
namespace {

// A record field the definition does not declare is reported, not read as off.
TEST(RecordReading, FieldMissingFromTheDefinitionFails) {
  CommandDef def("probe");
  def.arg(flag("all", "all", "every one"));
  Matches m;
  // Matches keeps the address of the definition, so def must outlive both m and the reader built
  // on it.
  m.command = &def;
  Reader r(m);
  EXPECT_FALSE(r.flag("all"));
  EXPECT_FALSE(r.failure());
  // Both reads return false, so the value alone cannot tell an unset flag from an undeclared one;
  // only failure() does. That is why it is checked between the reads as well: all is declared and
  // leaves no failure, json is not and leaves one.
  EXPECT_FALSE(r.flag("json"));
  EXPECT_EQ(r.failure(), "the following required argument was not provided: json");
}

}  // namespace
}  // namespace plaxon::client
