// The skill texts: each teaches what an agent needs of its host, and every
// `plaxon` command they show is one this client accepts (a verb named in
// passing must at least exist).
#include <gtest/gtest.h>

#include <map>

#include "agent/skill_text/skill_texts.hpp"
#include "client/cli/cli.hpp"

namespace plaxon::client {
namespace {

// The `plaxon …` commands of the text: inline code and code-block lines.
std::vector<std::string> commands_in(std::string_view text) {
  std::vector<std::string> out;
  // The match starts at the opening backtick, and both backticks are cut off: for `plaxon tab ls`
  // at 0 the closing one is at 14, so 13 characters from position 1 are taken. The search then
  // resumes at 15, past the closing backtick, so that it cannot be taken for the opening of
  // another command.
  for (std::size_t at = 0; (at = text.find("`plaxon ", at)) != std::string_view::npos;) {
    const auto end = text.find('`', at + 1);
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  // Code-block lines come in a second pass, after the inline commands, so the result is not in
  // text order. Moving on by one character leaves the newline that ends this command available as
  // the start of the next match, which keeps consecutive command lines from being skipped. On a
  // last line without a newline, substr stops at the end of the text.
  for (std::size_t at = 0; (at = text.find("\nplaxon ", at)) != std::string_view::npos; ++at)
    out.emplace_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
  return out;
}

// Words split on spaces, double quotes grouping; placeholders filled in.
std::vector<std::string> words_of(const std::string& command) {
  // Only whole words are replaced, so TAB becomes build while a longer word containing TAB stays
  // as it is.
  static const std::map<std::string, std::string> fill = {{"TAB", "build"},  {"TEXT", "hi"},    {"NAME", "n"},
                                                          {"DIR", "/tmp"},   {"PROGRAM", "sh"}, {"ARGS", "-l"},
                                                          {"STATE", "done"}, {"N", "5"},        {"MS", "1000"}};
  std::vector<std::string> words;
  std::string word;
  // any records that a word has begun. It makes "" an empty word of its own, while several spaces
  // in a row add nothing.
  bool quoted = false, any = false;
  // The added space ends the last word, which would otherwise be left in the buffer.
  for (char c : command + " ") {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      // The lookup sees the word with its quotes already removed, so a quoted placeholder is
      // filled in too.
      if (any) words.push_back(fill.contains(word) ? fill.at(word) : word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  return words;
}

TEST(SkillTexts, EveryCommandShownParses) {
  for (const auto text : {agent::device_skill_text(), agent::mac_skill_text()}) {
    const auto commands = commands_in(text);
    // Without a minimum count, a text from which no command could be extracted would pass the loop
    // below unchecked.
    EXPECT_GT(commands.size(), 5u);
    for (const auto& command : commands) {
      // The extracted command still begins with plaxon, which serves as the program name that
      // parse_cli expects first.
      auto argv = words_of(command);
      if (parse_cli(argv, std::string("0.1.0 (stable)"))) continue;
      // A verb named in passing, without its arguments: it must exist.
      argv.push_back("--help");
      const auto help = parse_cli(argv, std::string("0.1.0 (stable)"));
      // Help comes back through the error side with status 0. The fallback is refused to a command
      // containing a dash or a quote, since that shows real arguments and has to parse as it
      // stands.
      EXPECT_TRUE(!help && help.error().status == 0 && command.find_first_of("-\"") == std::string::npos) << command;
    }
  }
}

TEST(SkillTexts, TeachWhatTheirHostOffers) {
  struct Case {
    std::string_view text;
    std::vector<std::string> taught;
  };
  const Case cases[] = {
      {agent::device_skill_text(),
       {"PLAXOND_SESSION_ID", "not to a project", "plaxon tab ls --all --json", "plaxon tab read", "plaxon tab send",
        "--no-enter", "plaxon tab create --name NAME --cwd DIR -- PROGRAM", "login shell", "plaxon tab close",
        "plaxon agent report", "`working`, `attention`", "`done` or `idle`", "Delegate", "Supervise", "Unblock",
        "needs_you", "no transcript reader"}},
      {agent::mac_skill_text(),
       {"PLAXON_TAB",
        "sandbox",
        "plaxon tab ls",
        "link",
        "plaxon tab watch",
        "--state",
        "stalled",
        "--no-snapshot",
        "heartbeat",
        "status 0",
        "status 2",
        "plaxon tab spawn",
        "plaxon tab run",
        "--direction",
        "--ratio",
        "plaxon tab send",
        "--key",
        "--no-enter",
        "--wait",
        "Status 1",
        "Status 3",
        "plaxon tab read",
        "plaxon tab close",
        "plaxon tab focus",
        "One request and one target at a time",
        "cursor",
        "transcript"}},
  };
  for (const auto& c : cases) {
    // The header must start at the very first byte of the text.
    EXPECT_TRUE(c.text.starts_with("---\nname: plaxon\ndescription: "));
    // Phrases are matched literally, including case and spaces, so rewording a text or wrapping a
    // line inside a phrase fails here.
    for (const auto& phrase : c.taught) EXPECT_NE(c.text.find(phrase), std::string_view::npos) << phrase;
  }
}

}  // namespace
}  // namespace plaxon::client
