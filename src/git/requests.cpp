/*
 * Answers the git history requests by running git in the workspace and shaping its output into one
 * reply. git_request_body moves the request to the blocking pool, where `answer` validates the
 * root, builds a Repo and picks the handler by message type. The handlers run git one command
 * after another, hand the output to the readers in git/parse, and return either a reply or an
 * Error. Errors travel up to git_request_body, which turns them into an error reply carrying the
 * request's seq, so the handlers do not send anything themselves.
 */
#include "git/requests.hpp"

#include <charconv>
#include <unordered_set>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "files/blocking.hpp"
#include "files/workspace.hpp"
#include "git/parse.hpp"
#include "git_run/run.hpp"

namespace plaxon::git {

namespace ctl = protocol::control;
using protocol::Control;

namespace {

// The canonical root in which the handlers run git. A command that ran but exited with failure
// still comes back as a capture, so callers must look at succeeded() themselves.
struct Repo {
  std::string root;

  // Fails with `context` over the system's cause when git cannot start.
  Result<git_run::Capture> run(const std::vector<std::string>& args, std::string_view context) const {
    auto ran = git_run::run_read(root, args);
    if (!ran) return std::unexpected(std::move(ran.error()).context(std::string(context)));
    return ran;
  }
};

Error failed(std::string_view prefix, const git_run::Capture& capture) {
  // Tested first, because a run that was stopped for time may have left nothing useful on its
  // error stream.
  if (capture.timed_out) return Error(fmt::format("{}git ran out of time", prefix));
  return Error(fmt::format("{}{}", prefix, trimmed_text(capture.err)));
}

std::string text_of(const git_run::Capture& capture) { return utf8::lossy(capture.out); }

// Full ids of the commits on HEAD that its upstream lacks. When the command fails, as it does for
// a branch without an upstream, the set is empty and no commit is marked unpushed; the request
// itself goes on.
std::unordered_set<std::string> unpushed_commits(const Repo& repo) {
  std::unordered_set<std::string> ids;
  auto ran = git_run::run_read(repo.root, {"rev-list", "@{upstream}..HEAD"});
  if (!ran || !ran->succeeded()) return ids;
  const std::string text = text_of(*ran);
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) ids.insert(text.substr(start, i - start));
  }
  return ids;
}

// Tries several comparisons and takes the first that prints something, then falls back to showing
// the file as wholly added.
Result<Control> diff(const Repo& repo, const ctl::GitDiff& request) {
  std::vector<std::string> extra;
  if (request.context) extra.push_back(fmt::format("-U{}", *request.context));
  std::vector<std::vector<std::string>> candidates;
  // A staged request asks first for index against HEAD. The rest serve both kinds of request:
  // working tree against HEAD, then against the index, which still works before the first commit
  // when HEAD names nothing, and last the index alone.
  if (request.staged) candidates.push_back({"--cached"});
  candidates.push_back({"HEAD"});
  candidates.push_back({});
  candidates.push_back({"--cached"});
  std::optional<std::string> text;
  for (const auto& candidate : candidates) {
    std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), candidate.begin(), candidate.end());
    // Everything after "--" is a path to git, so a file called "HEAD" or "-x" is not read as a
    // revision or an option.
    args.push_back("--");
    args.push_back(request.path);
    PLAXON_TRY_ASSIGN(auto ran, repo.run(args, "running git diff"));
    if (ran.succeeded() && !ran.out.empty()) {
      text = text_of(ran);
      if (!text->empty()) break;
      text.reset();
    }
  }
  // No comparison printed anything, as happens for an untracked file, which git diff leaves out.
  if (!text) {
    // The whole file as added: only for a file inside the workspace (a
    // path that names nothing is left to git to report).
    const std::filesystem::path root(repo.root);
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link counts as present and goes
    // through resolve_in_root, which then reports that it cannot be resolved.
    if (std::filesystem::exists(std::filesystem::symlink_status(root / request.path, ec))) {
      auto inside = files::resolve_in_root(root, request.path);
      if (!inside) return std::unexpected(std::move(inside.error()));
    }
    // "--no-index" compares two plain files without regard to the repository, which is why the
    // path had to be checked against the root above.
    std::vector<std::string> args = {"diff", "--no-index", "--no-ext-diff", "--no-textconv"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--");
    args.push_back("/dev/null");
    args.push_back(request.path);
    PLAXON_TRY_ASSIGN(auto ran, repo.run(args, "running git diff --no-index"));
    text = text_of(ran);
    // "git diff --no-index" exits with 1 when the files differ, so a failed status with text is
    // the normal outcome here; it counts as an error only when nothing was printed.
    if (text->empty() && !ran.succeeded()) return std::unexpected(failed("git diff failed: ", ran));
  }
  auto [capped, truncated] = cap_text(std::move(*text));
  return Control(ctl::GitDiffResult{std::move(capped), truncated, request.seq});
}

struct Log {
  std::vector<protocol::GitCommitEntry> commits;
  bool truncated = false;
};

// Reads up to `limit` commits, from HEAD or from `range`; also used by `compare` for the commits
// between base and head.
Result<Log> log(const Repo& repo, std::uint64_t limit, const std::optional<std::string>& range) {
  if (range && !usable_revision(*range)) return fail(fmt::format("not a usable revision: {}", *range));
  // Keeps the count between 1 and 1000: a limit of 0 becomes 1, and 5000 becomes 1000.
  const std::uint64_t n = std::clamp<std::uint64_t>(limit, 1, 1000);
  std::vector<std::string> args = {"log", "-z", "-n", std::to_string(n), "--date=relative", pretty_format()};
  if (range) args.push_back(*range);
  PLAXON_TRY_ASSIGN(auto ran, repo.run(args, "running git log"));
  if (!ran.succeeded()) {
    // git log also fails in a repository without commits. If HEAD does not resolve, the answer is
    // an empty log; if it does, the failure had another cause and is reported.
    auto head = git_run::run_read(repo.root, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (head && head->succeeded()) return std::unexpected(failed("git log failed: ", ran));
    return Log{};
  }
  const auto unpushed = unpushed_commits(repo);
  Log result;
  for (const std::string& field : z_fields(ran.out))
    if (auto entry = parse_commit_record(field, unpushed)) result.commits.push_back(std::move(*entry));
  // git stopped at n, so a full list is reported as truncated without asking whether older commits
  // exist: with n = 50, 50 entries set the flag and 49 do not.
  result.truncated = result.commits.size() >= n;
  return result;
}

// Runs git show twice: once for the commit record and the list of changed files, once for the
// patch text. The list covers the whole commit even when the request names a path.
Result<Control> show(const Repo& repo, const ctl::GitShow& request) {
  if (!usable_revision(request.commit)) return fail(fmt::format("not a usable revision: {}", request.commit));
  PLAXON_TRY_ASSIGN(auto ran, repo.run({"show", pretty_format(), "--date=relative", "--raw", "--numstat", "-z", "-M",
                                        "--first-parent", "--no-ext-diff", "--no-textconv", request.commit},
                                       "running git show"));
  if (!ran.succeeded()) return std::unexpected(failed("git show failed: ", ran));
  const auto unpushed = unpushed_commits(repo);
  const auto fields = z_fields(ran.out);
  // z_fields returns at least one field, so at(0) cannot throw. The set of unpushed commits is
  // left empty in this call, and the flag is filled in below.
  auto entry = parse_commit_record(fields.at(0), {});
  if (!entry) return fail("git show did not describe a commit");
  entry->unpushed = unpushed.contains(entry->sha);
  // Field 0 was the commit record; the changes begin at 1.
  ChangeList list = parse_change_list(fields, 1);
  // The empty format leaves out the commit header, so the output is patch text alone.
  std::vector<std::string> args = {"show",          "--format=",     "-M",          "--first-parent",
                                   "--no-ext-diff", "--no-textconv", request.commit};
  if (request.path) {
    args.push_back("--");
    args.push_back(*request.path);
    for (const auto& file : list.files)
      if (file.path == *request.path) {
        // Limited to the new name, git would not see the other half of a rename and would show the
        // file as newly added; with the old name beside it the patch stays a rename.
        if (file.original_path) args.push_back(*file.original_path);
        break;
      }
  }
  PLAXON_TRY_ASSIGN(auto patch, repo.run(args, "running git show"));
  if (!patch.succeeded()) return std::unexpected(failed("git show failed: ", patch));
  auto [capped, truncated] = cap_text(text_of(patch));
  // Two separate limits are reported: `truncated` for the patch text and list.truncated for the
  // number of files.
  return Control(ctl::GitShowResult{std::move(*entry), std::move(list.files), std::move(capped), truncated,
                                    list.truncated, request.seq});
}

Result<Control> branches(const Repo& repo, const ctl::GitBranches& request) {
  PLAXON_TRY_ASSIGN(auto ran,
                    repo.run({"for-each-ref", "--format=%(HEAD) %(refname) %(symref)", "refs/heads", "refs/remotes"},
                             "running git for-each-ref"));
  if (!ran.succeeded()) return std::unexpected(failed("git for-each-ref failed: ", ran));
  auto result = parse_branches(text_of(ran));
  result.re = request.seq;
  return Control(std::move(result));
}

// Compares HEAD with the point where it left `base`. The steps build on each other: base must name
// a commit, the two must share history, and HEAD is fixed to an id before anything is listed.
Result<Control> compare(const Repo& repo, const ctl::GitCompare& request) {
  const std::string& base = request.base;
  if (!usable_revision(base)) return fail(fmt::format("not a usable revision: {}", base));
  // These outcomes are ordinary replies with a `problem` set, so the caller can tell a missing
  // base or unrelated histories from a git failure, which goes back as an Error.
  auto problem = [&](protocol::CompareProblem p) {
    ctl::GitCompareResult result;
    result.problem = p;
    result.re = request.seq;
    return Control(std::move(result));
  };
  // "^{commit}" follows an annotated tag to its commit and makes the check fail for a name that is
  // not a commit, such as a file's blob.
  PLAXON_TRY_ASSIGN(auto resolved,
                    repo.run({"rev-parse", "--verify", "--quiet", base + "^{commit}"}, "running git rev-parse"));
  if (!resolved.succeeded()) return problem(protocol::CompareProblem::missing_base);
  PLAXON_TRY_ASSIGN(auto merge_base, repo.run({"merge-base", base, "HEAD"}, "running git merge-base"));
  if (!merge_base.succeeded()) return problem(protocol::CompareProblem::no_common_history);
  PLAXON_TRY_ASSIGN(auto head_run, repo.run({"rev-parse", "HEAD"}, "running git rev-parse"));
  if (!head_run.succeeded()) return std::unexpected(failed("git rev-parse failed: ", head_run));
  // The later commands use this id instead of "HEAD", so files, commits and counts describe the
  // same commit even if HEAD moves in between.
  const std::string head = trimmed_text(head_run.out);
  // Three dots make git diff start at the merge base, so changes made on base since the split do
  // not show up.
  const std::string symmetric = base + "..." + head;
  PLAXON_TRY_ASSIGN(auto changed,
                    repo.run({"diff", "--raw", "--numstat", "-z", "-M", "--no-ext-diff", "--no-textconv", symmetric},
                             "running git diff"));
  if (!changed.succeeded()) return std::unexpected(failed("git diff failed: ", changed));
  ChangeList list = parse_change_list(z_fields(changed.out));
  // Counts commits on base that head lacks. If base gained 3 commits after the split, `behind` is
  // 3.
  PLAXON_TRY_ASSIGN(auto count, repo.run({"rev-list", "--count", head + ".." + base}, "running git rev-list"));
  std::uint64_t behind = 0;
  {
    const std::string text = trimmed_text(count.out);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), behind);
    // from_chars stores the number it read even when other text follows, so the value is put back
    // to 0 unless the whole text was a number.
    if (ec != std::errc() || end != text.data() + text.size()) behind = 0;
  }
  // The two dots list commits on head that base lacks, the opposite direction from the count
  // above, and at most 200 of them.
  PLAXON_TRY_ASSIGN(Log commits, log(repo, 200, base + ".." + head));
  ctl::GitCompareResult result;
  // Patch text is fetched for a named path alone; without one the reply carries the file list, the
  // commits and the count.
  if (request.path) {
    std::vector<std::string> args = {"diff", "-M", "--no-ext-diff", "--no-textconv", symmetric, "--", *request.path};
    for (const auto& file : list.files)
      if (file.path == *request.path) {
        // The old name is needed for the same reason as in `show`: it keeps a rename from
        // appearing as an added file.
        if (file.original_path) args.push_back(*file.original_path);
        break;
      }
    PLAXON_TRY_ASSIGN(auto patch, repo.run(args, "running git diff"));
    if (!patch.succeeded()) return std::unexpected(failed("git diff failed: ", patch));
    std::tie(result.diff, result.truncated) = cap_text(text_of(patch));
  }
  result.files = std::move(list.files);
  result.files_truncated = list.truncated;
  result.commits = std::move(commits.commits);
  result.commits_truncated = commits.truncated;
  result.behind = behind;
  result.re = request.seq;
  return result;
}

// Works for every message type: one without a `seq` member gives none, and an error reply is then
// built without a number.
std::optional<std::uint64_t> seq_of(const Control& request) {
  return std::visit(
      [](const auto& r) -> std::optional<std::uint64_t> {
        if constexpr (requires { r.seq; })
          return r.seq;
        else
          return std::nullopt;
      },
      request.msg);
}

// Returns a reference into `request`, which must outlive it. A message without a string `root`
// yields the static empty string, which validate_workspace_root refuses as not absolute.
const std::string& root_of(const Control& request) {
  static const std::string none;
  const std::string* root = &none;
  std::visit(
      [&](const auto& r) {
        if constexpr (requires { r.root; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r.root)>, std::string>) root = &r.root;
        }
      },
      request.msg);
  return *root;
}

// The root is validated before the message type is looked at, so no handler runs git in an
// unchecked directory.
Result<Control> answer(const Control& request) {
  auto root = files::validate_workspace_root(root_of(request));
  if (!root) return std::unexpected(std::move(root.error()));
  const Repo repo{root->string()};
  if (auto* r = request.get_if<ctl::GitDiff>()) return diff(repo, *r);
  if (auto* r = request.get_if<ctl::GitLog>()) {
    PLAXON_TRY_ASSIGN(Log found, log(repo, r->limit, r->range));
    return Control(ctl::GitLogResult{std::move(found.commits), found.truncated, r->seq});
  }
  if (auto* r = request.get_if<ctl::GitShow>()) return show(repo, *r);
  if (auto* r = request.get_if<ctl::GitBranches>()) return branches(repo, *r);
  if (auto* r = request.get_if<ctl::GitCompare>()) return compare(repo, *r);
  return fail("not a git request");
}

}  // namespace

boost::asio::awaitable<void> git_request_body(Control request, files::Replies replies) {
  // Read before the request is moved into the job, because both error replies need it.
  const auto seq = seq_of(request);
  // The job owns the request, so nothing it uses depends on the caller while it runs on the pool.
  // An Error from `answer` becomes a "denied" reply here and counts as a completed job.
  auto working = files::run_blocking<Control>([request = std::move(request), seq]() -> Control {
    auto answered = answer(request);
    if (answered) return std::move(*answered);
    return protocol::make_error_reply(seq, protocol::ErrorCode::denied, answered.error().to_string(), false);
  });
  auto done = co_await std::move(working);
  // An empty `done` means the job itself did not complete, which is reported as "internal". Either
  // branch sends exactly one reply.
  if (done)
    replies.control(std::move(*done));
  else
    replies.control(protocol::make_error_reply(seq, protocol::ErrorCode::internal, done.error(), false));
}

}  // namespace plaxon::git
