// The install line of a remote deploy; see deploy_stage.hpp.
#include "client/deploy_stage.hpp"

#include <fmt/format.h>

namespace plaxon::client {

// "/opt/bin/plaxond" gives "plaxond.new"; a path without a slash is taken whole as the base name.
std::string staged_name(std::string_view installed_path) {
  auto slash = installed_path.rfind('/');
  auto base = slash == std::string_view::npos ? installed_path : installed_path.substr(slash + 1);
  return std::string(base) + ".new";
}

// Restores through a copy and a rename, so the .prev file survives and the path itself is replaced
// in one step instead of being written in place.
std::string undo_fragment(std::string_view path, std::string_view var) {
  return fmt::format("if [ -n \"${0}\" ]; then cp -f {1}.prev {1}.undo && mv -f {1}.undo {1}; else rm -f {1}; fi", var,
                     path);
}

// The else branch clears the variable, so a value inherited from the environment cannot pass for a
// replaced file. If the final rename fails, the undo runs and the closing false keeps the failure
// visible to whatever is chained after it.
std::string install_fragment(std::string_view path, std::string_view var) {
  return fmt::format(
      "chmod +x {0}.new && {{ if [ -e {0} ]; then mv -f {0} {0}.prev && {1}=1; else {1}=; fi; }} && "
      "{{ mv -f {0}.new {0} || {{ {2}; false; }}; }}",
      path, var, undo_fragment(path, var));
}

std::string install_line(const StagedSet& staged) {
  std::string line;
  if (staged.daemon) line = install_fragment(*staged.daemon, "plaxond_replaced");
  if (staged.client) {
    auto client = install_fragment(*staged.client, "plaxon_replaced");
    // The client's fragment undoes its own failed rename, so only the daemon is left to undo here.
    // The braces confine the fallback to a client failure; a failed daemon swap skips the whole
    // group.
    line = staged.daemon ? fmt::format("{} && {{ {} || {{ {}; false; }}; }}", line, client,
                                       undo_fragment(*staged.daemon, "plaxond_replaced"))
                         : client;
    if (staged.helper) {
      std::string undo = undo_fragment(*staged.client, "plaxon_replaced");
      if (staged.daemon) undo += "; " + undo_fragment(*staged.daemon, "plaxond_replaced");
      line = fmt::format("{0} && {{ {{ chmod +x {1}.new && mv -f {1}.new {1}; }} || {{ {2}; false; }}; }}", line,
                         *staged.helper, undo);
    }
  }
  if (line.empty()) return line;
  // Reached only when every swap succeeded. An unset or empty variable prints 0, which covers both
  // no staged client and no earlier client at that path.
  return line + " && echo \"plaxond-stage: client_replaced=${plaxon_replaced:-0}\"";
}

bool stage_marker_says_replaced(std::string_view out) {
  while (!out.empty()) {
    auto end = out.find('\n');
    auto line = out.substr(0, end);
    if (line.find("plaxond-stage:") != std::string_view::npos &&
        line.find("client_replaced=1") != std::string_view::npos)
      return true;
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace plaxon::client
