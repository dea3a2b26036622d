// The parser proper: one level per command word, options looked up in the
// current command and then in the global options of the commands above it,
// positional values filled in declaration order, and the relations (conflicts,
// requirements, required sub-verbs) checked when a level ends.
#include "client/cli/parser.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <filesystem>

#include "client/cli/help.hpp"
#include "client/cli/value_check.hpp"

namespace plaxon::client {
namespace {

using Outcome = std::expected<void, ParseExit>;

// The separator goes in only once the output holds text, so {"a", "b"} with ", " gives "a, b" and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

bool has_positionals(const CommandDef& c) {
  for (const auto& a : c.args)
    if (a.positional()) return true;
  return false;
}

// Each command word opens a nested `run_level` call and a new `Level`, while all levels share one
// cursor over the words. Help and version leave through the error channel like failures, only with
// status 0, so every caller just passes a failed outcome up.
class Parser {
 public:
  Parser(std::span<const std::string> words, std::string program, const CommandDef& root, Matches& m) : words_(words) {
    stack_.push_back({&root, &m, std::move(program)});
  }

  // Reads from the cursor to the end of the line for the command on top of the stack, then
  // validates it. A sub-verb consumes all remaining words, so its parent's loop has nothing left
  // to read and goes straight to its own `validate`.
  Outcome run_level() {
    // These refer to what the level points at, not to the `Level` itself, so they stay valid when
    // a deeper `push_back` reallocates the stack.
    const CommandDef& cmd = *top().cmd;
    Matches& m = *top().m;
    if (i_ == words_.size() && cmd.help_when_empty)
      return std::unexpected(ParseExit{kUsageExitStatus, OutStream::Stderr, render_help(cmd, top().bin, false)});
    bool after_dashdash = false;
    bool any_positional = false;
    while (i_ < words_.size()) {
      // The order of the tests below matters: "--" must be caught before the "--" prefix test, and
      // a lone "-" fails the length test so that it is read as an ordinary word.
      const std::string& w = words_[i_];
      if (!after_dashdash && w == "--") {
        after_dashdash = true;
        ++i_;
        continue;
      }
      if (!after_dashdash && w.starts_with("--")) {
        if (auto r = long_option(w); !r) return r;
        continue;
      }
      if (!after_dashdash && w.size() > 1 && w[0] == '-') {
        if (auto r = short_options(w); !r) return r;
        continue;
      }
      // Only the first plain word can name a sub-verb. Once a positional value is taken, a later
      // word that happens to equal a sub-verb is a value too.
      if (!any_positional && (!cmd.subcommands.empty() || cmd.external)) {
        if (!after_dashdash && w == "help" && !cmd.subcommands.empty()) return help_subcommand();
        const CommandDef* sub = after_dashdash ? nullptr : cmd.find_subcommand(w);
        if (sub) {
          ++i_;
          m.subcommand = sub->name;
          m.sub = std::make_unique<Matches>();
          m.sub->command = sub;
          stack_.push_back({sub, m.sub.get(), top().bin + " " + sub->name});
          // On failure the stack is left as it is, because the whole parse ends there.
          if (auto r = run_level(); !r) return r;
          stack_.pop_back();
          break;
        }
        // The remaining words are copied untouched, options included: for an unknown first word
        // `foo`, the line `foo --json x` is stored as those three words and none of them is looked
        // up.
        if (cmd.external) {
          m.has_external = true;
          m.external.assign(words_.begin() + static_cast<std::ptrdiff_t>(i_), words_.end());
          i_ = words_.size();
          break;
        }
        // A command that has both sub-verbs and positionals falls through here and takes the word
        // as a value.
        if (!has_positionals(cmd)) return fail(fmt::format("unrecognized subcommand '{}'", w));
      }
      if (auto r = positional(w, after_dashdash); !r) return r;
      any_positional = true;
      ++i_;
    }
    return validate();
  }

 private:
  struct Level {
    const CommandDef* cmd;
    Matches* m;
    std::string bin;
  };
  // `m` belongs to the level that declares the argument, which for a global option may lie above
  // the current one. A null `arg` means nothing matched.
  struct Found {
    const ArgDef* arg = nullptr;
    Matches* m = nullptr;
  };

  Level& top() { return stack_.back(); }

  std::unexpected<ParseExit> fail(std::string reason, std::vector<std::string> tips = {}) {
    return std::unexpected(usage_error(reason, render_usage(*top().cmd, top().bin), tips));
  }

  std::unexpected<ParseExit> help_exit(bool long_help) {
    return std::unexpected(ParseExit{0, OutStream::Stdout, render_help(*top().cmd, top().bin, long_help)});
  }

  std::unexpected<ParseExit> version_exit() {
    const CommandDef& root = *stack_.front().cmd;
    return std::unexpected(ParseExit{0, OutStream::Stdout, fmt::format("{} {}\n", root.name, *root.version)});
  }

  // The "--" tip appears only when the command has positionals, since otherwise the word could not
  // be passed as a value at all.
  std::unexpected<ParseExit> unknown_argument(std::string_view word) {
    std::vector<std::string> tips;
    if (word.starts_with('-') && has_positionals(*top().cmd))
      tips.push_back(fmt::format("to pass '{0}' as a value, use '-- {0}'", word));
    return fail(fmt::format("unexpected argument '{}' found", word), std::move(tips));
  }

  template <class Pred>
  Found lookup(Pred matches) {
    for (const auto& a : top().cmd->args)
      if (!a.positional() && matches(a)) return {&a, top().m};
    // The decrement in the condition makes the search start at the parent of the current level and
    // go outwards to the root, so the nearest declaration wins. The match is stored in the
    // declaring level, whose `validate` runs after the deeper ones and therefore still sees an
    // option typed after the sub-verb.
    for (std::size_t k = stack_.size() - 1; k-- > 0;)
      for (const auto& a : stack_[k].cmd->args)
        if (a.global && !a.positional() && matches(a)) return {&a, stack_[k].m};
    return {};
  }

  Outcome long_option(const std::string& w) {
    const auto option = cli::split_long_option(w);
    const std::string_view name = option->name;
    std::optional<std::string> inline_value;
    if (option->value) inline_value = std::string(*option->value);
    Found found = lookup([&](const ArgDef& a) { return a.long_name == name; });
    // The built-in help and version are tried only after the lookup fails, so a command can
    // declare its own option under those names.
    if (!found.arg) {
      if (name == "help") return help_exit(true);
      if (name == "version" && top().cmd->version) return version_exit();
      return unknown_argument(fmt::format("--{}", name));
    }
    // The cursor must pass the option before `take`, which looks for a separate value at the
    // cursor.
    ++i_;
    return take(found, std::move(inline_value));
  }

  Outcome short_options(const std::string& w) {
    ++i_;
    // Flags may be bundled, and the first letter that takes a value claims the rest of the word.
    // With flag `a` and valued `n`, "-an5" records `a` and then gives `n` the value "5"; "-n=5"
    // gives the same value.
    for (std::size_t j = 1; j < w.size(); ++j) {
      char c = w[j];
      Found found = lookup([&](const ArgDef& a) { return a.short_name == c; });
      if (!found.arg) {
        if (c == 'h') return help_exit(false);
        if (c == 'V' && top().cmd->version) return version_exit();
        return unknown_argument(fmt::format("-{}", c));
      }
      if (!found.arg->takes_value()) {
        if (auto r = record(found, std::nullopt); !r) return r;
        continue;
      }
      std::string_view rest = std::string_view(w).substr(j + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // The test is on the word's length, not on `rest`: "-n=" leaves `rest` empty after the "="
      // is dropped, yet it means an empty value and must not swallow the next word.
      if (j + 1 < w.size()) return take(found, std::string(rest));
      return take(found, std::nullopt);
    }
    return {};
  }

  // The option's value: given inline, else the next word.
  Outcome take(Found found, std::optional<std::string> inline_value) {
    const ArgDef& arg = *found.arg;
    if (!arg.takes_value()) {
      if (inline_value)
        return fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value,
                                arg_display(arg)));
      return record(found, std::nullopt);
    }
    if (inline_value) return record(found, std::move(inline_value));
    if (i_ < words_.size()) {
      const std::string& next = words_[i_];
      // A following word that looks like an option is refused unless the argument allows it, so
      // "--timeout -5" reports a missing value while "--timeout=-5" passes the text on to be
      // checked. A lone "-" is accepted.
      if (arg.hyphen_value || !next.starts_with('-') || next == "-") {
        ++i_;
        return record(found, next);
      }
    }
    return fail(fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)));
  }

  // Every option and positional value is stored here. The entry is created only after the
  // duplicate and value checks, so `present` is true only for accepted arguments; a flag gets an
  // entry with a count and no values.
  Outcome record(Found found, std::optional<std::string> value) {
    const ArgDef& arg = *found.arg;
    auto existing = found.m->args.find(arg.id);
    if (existing != found.m->args.end() && !arg.repeatable && !arg.many)
      return fail(fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
    if (value) {
      if (auto checked = check_value(arg, *value); !checked) {
        switch (checked.error().kind) {
          case ValueFailure::Kind::InvalidUtf8:
            return fail("invalid UTF-8 was detected");
          case ValueFailure::Kind::NotAWord:
            return fail(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", *value, arg_display(arg),
                                    join(arg.words, ", ")));
          case ValueFailure::Kind::Invalid:
            return fail(
                fmt::format("invalid value '{}' for '{}': {}", *value, arg_display(arg), checked.error().reason));
        }
      }
    }
    ArgMatch& match = found.m->args[arg.id];
    ++match.occurrences;
    if (value) match.values.push_back(std::move(*value));
    return {};
  }

  // After "--", an argument marked `last` takes every word; without "--" it is skipped. Otherwise
  // the first unfilled positional is chosen, and a `many` one keeps absorbing: with A and then B
  // (`many`), the words x y z give A=x and B=y,z.
  Outcome positional(const std::string& w, bool after_dashdash) {
    const CommandDef& cmd = *top().cmd;
    const ArgDef* target = nullptr;
    const ArgDef* last = nullptr;
    for (const auto& a : cmd.args)
      if (a.positional() && a.last) last = &a;
    if (after_dashdash && last) {
      target = last;
    } else {
      for (const auto& a : cmd.args) {
        if (!a.positional() || a.last) continue;
        if (a.many || !top().m->present(a.id)) {
          target = &a;
          break;
        }
      }
    }
    if (!target) return unknown_argument(w);
    return record({target, top().m}, w);
  }

  // Walks the tree without touching the stack, so an unknown word reports the usage of the command
  // where `help` was typed. "plaxon help tab send" builds the path "plaxon tab send" and renders
  // that command's long help.
  Outcome help_subcommand() {
    ++i_;
    const CommandDef* c = top().cmd;
    std::string bin = top().bin;
    while (i_ < words_.size()) {
      const std::string& w = words_[i_++];
      const CommandDef* s = c->find_subcommand(w);
      if (!s) return fail(fmt::format("unrecognized subcommand '{}'", w));
      c = s;
      bin += " " + s->name;
    }
    return std::unexpected(ParseExit{0, OutStream::Stdout, render_help(*c, bin, true)});
  }

  // Stops at the first kind of problem: conflicts, then a missing sub-verb, then missing
  // arguments, which are gathered into one message. A conflict needs declaring on only one of the
  // two arguments.
  Outcome validate() {
    const CommandDef& cmd = *top().cmd;
    const Matches& m = *top().m;
    for (const auto& a : cmd.args) {
      if (!m.present(a.id)) continue;
      for (const auto& other : a.conflicts_ids)
        if (m.present(other))
          return fail(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a),
                                  arg_display(*cmd.find_arg(other))));
    }
    if (cmd.subcommand_required && !m.sub) {
      std::vector<std::string> names;
      for (const auto& s : cmd.subcommands)
        if (!s.hidden) names.push_back(s.name);
      names.push_back("help");
      return fail(fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", top().bin,
                              join(names, ", ")));
    }
    // An argument can be required by itself and also needed by another one, so the displayed names
    // are kept unique.
    std::vector<std::string> missing;
    auto add_missing = [&](const ArgDef& a) {
      std::string shown = arg_display(a);
      if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
    };
    for (const auto& a : cmd.args)
      if (a.required && !m.present(a.id)) add_missing(a);
    for (const auto& a : cmd.args) {
      if (!m.present(a.id)) continue;
      // Each id listed here must name an argument of this same command, because the lookup result
      // is dereferenced when the id is absent from the matches.
      for (const auto& needed : a.requires_ids)
        if (!m.present(needed)) add_missing(*cmd.find_arg(needed));
    }
    if (!missing.empty())
      return fail("the following required arguments were not provided:\n  " + join(missing, "\n  "));
    return {};
  }

  std::span<const std::string> words_;
  // Index of the next unread word; it only moves forward.
  std::size_t i_ = 0;
  // Root at the front, current command at the back; never empty after construction.
  std::vector<Level> stack_;
};

}  // namespace

std::string program_name(std::span<const std::string> argv) {
  // A path ending in a slash has no file name, so it gets the default name as well.
  if (argv.empty()) return "plaxon";
  std::string name = std::filesystem::path(argv.front()).filename().string();
  return name.empty() ? "plaxon" : name;
}

std::expected<Matches, ParseExit> parse_matches(const CommandDef& root, std::span<const std::string> argv) {
  Matches m;
  m.command = &root;
  // An empty argv must not reach `subspan(1)`, which needs at least one element. The result keeps
  // pointers into `root`, so the tree has to outlive it.
  Parser parser(argv.empty() ? argv : argv.subspan(1), program_name(argv), root, m);
  if (auto r = parser.run_level(); !r) return std::unexpected(std::move(r.error()));
  return m;
}

}  // namespace plaxon::client
