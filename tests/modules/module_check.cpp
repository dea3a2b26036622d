// Module boundaries: every project #include must land in the including
// target itself or in a target it declares as a link, and the layering rules
// below must hold. Reads the target list that the build writes at configure
// time (one line per target: kind, name, source directory, include roots,
// public links, private links) and scans the sources on disk.
//
//   module_check <targets file> <source root>
//
// Prints one line per offending include and exits 1 when there is any.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Target {
  std::string kind;  // module, program, test, bench
  std::string name;
  fs::path dir;
  std::vector<fs::path> roots;
  std::vector<std::string> links;  // public
  std::vector<std::string> private_links;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, sep))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// Layering: which group a module belongs to and which groups it may reach.
// Modules of src/ that are not listed are daemon modules.
const std::map<std::string, std::string> kGroupOf = {
    {"plaxon_base", "foundation"},
    {"plaxon_json", "foundation"},
    {"plaxon_async", "foundation"},
    {"plaxon_protocol", "protocol"},
    {"plaxon_vt", "vt"},
    {"plaxon_vt_input", "vt"},
    {"plaxon_vt_kitty_png", "vt"},
    {"plaxon_paths", "shared"},
    {"plaxon_proc", "shared"},
    {"plaxon_lifecycle", "shared"},
    {"plaxon_version", "shared"},
    {"plaxon_log", "shared"},
    {"plaxon_cli", "shared"},
    {"plaxon_remote", "shared"},
    {"plaxon_tailnet", "shared"},
    {"plaxon_agent_skill_text", "shared"},
    {"plaxon_platform", "shared"},
    {"plaxon_client", "client"},
    {"plaxon_client_cli", "client"},
};

const std::map<std::string, std::set<std::string>> kGroupMayReach = {
    {"foundation", {"foundation"}},
    {"protocol", {"foundation", "protocol"}},
    {"vt", {"vt"}},  // and plaxon_base, below
    {"shared", {"foundation", "protocol", "shared", "vt"}},
    {"client", {"foundation", "protocol", "shared", "vt", "client"}},
    {"daemon", {"foundation", "protocol", "shared", "vt", "daemon"}},
    {"simulator", {"simulator"}},
    {"tailnet", {"foundation", "protocol", "shared", "tailnet"}},
};

std::string group_of(const Target& t, const fs::path& source_root) {
  const auto rel = fs::relative(t.dir, source_root).string();
  if (rel.starts_with("simulator") || rel.starts_with("Venmoor")) return "simulator";
  if (rel.starts_with("tailnet")) return "tailnet";
  if (auto it = kGroupOf.find(t.name); it != kGroupOf.end()) return it->second;
  return "daemon";
}

bool inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: module_check <targets file> <source root>\n";
    return 2;
  }
  const fs::path source_root = fs::weakly_canonical(argv[2]);
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "module_check: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::map<std::string, Target> targets;
  std::string line;
  while (std::getline(list, line)) {
    const auto fields = split(line, '|');
    if (fields.size() < 3) continue;
    Target t;
    t.kind = fields[0];
    t.name = fields[1];
    t.dir = fs::weakly_canonical(fields[2]);
    for (std::size_t i = 3; i < fields.size(); ++i) {
      const auto eq = fields[i].find('=');
      if (eq == std::string::npos) continue;
      const auto key = fields[i].substr(0, eq);
      const auto values = split(fields[i].substr(eq + 1), ',');
      if (key == "roots")
        for (const auto& v : values) t.roots.push_back(fs::weakly_canonical(v));
      if (key == "links") t.links = values;
      if (key == "private") t.private_links = values;
    }
    targets[t.name] = t;
  }

  // Links to other targets of this project only.
  auto project_links = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (targets.contains(n)) out.push_back(n);
    return out;
  };
  // What a target may include: for a module its own declared links; for a
  // program, test or benchmark everything its links bring along.
  auto allowed = [&](const Target& t) {
    std::set<std::string> out{t.name};
    for (const auto& n : project_links(t.links)) out.insert(n);
    for (const auto& n : project_links(t.private_links)) out.insert(n);
    if (t.kind == "module") return out;
    std::vector<std::string> todo(out.begin(), out.end());
    while (!todo.empty()) {
      const auto n = todo.back();
      todo.pop_back();
      for (const auto& m : project_links(targets.at(n).links))
        if (out.insert(m).second) todo.push_back(m);
    }
    return out;
  };

  int problems = 0;
  // Declared links must respect the layering too.
  for (const auto& [_, t] : targets) {
    if (t.kind != "module") continue;
    const auto from_group = group_of(t, source_root);
    std::vector<std::string> links = project_links(t.links);
    for (const auto& n : project_links(t.private_links)) links.push_back(n);
    for (const auto& n : links) {
      const auto to_group = group_of(targets.at(n), source_root);
      if (kGroupMayReach.at(from_group).contains(to_group) || (from_group == "vt" && n == "plaxon_base")) continue;
      std::cout << t.name << " (" << from_group << ") links " << n << " (" << to_group << "), which it may not use\n";
      ++problems;
    }
  }

  std::set<fs::path> all_roots;
  for (const auto& [_, t] : targets)
    for (const auto& r : t.roots) all_roots.insert(r);

  // The owner of a file is the target whose directory holds it most closely.
  auto owner_of = [&](const fs::path& file) -> const Target* {
    const Target* best = nullptr;
    for (const auto& [_, t] : targets)
      if (inside(file, t.dir) && (!best || t.dir.string().size() > best->dir.string().size())) best = &t;
    return best;
  };

  const std::regex include_re(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  auto report = [&](const fs::path& file, int line_no, const std::string& text) {
    std::cout << fs::relative(file, source_root).string() << ":" << line_no << ": " << text << "\n";
    ++problems;
  };

  for (const auto* top : {"src", "vt", "tailnet", "simulator", "Venmoor", "tests", "bench"}) {
    const fs::path base = source_root / top;
    if (!fs::is_directory(base)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
      const fs::path file = fs::weakly_canonical(entry.path());
      const Target* from = owner_of(file);
      if (!from) continue;
      const auto may = allowed(*from);
      const auto from_group = group_of(*from, source_root);
      std::ifstream in(file);
      int line_no = 0;
      while (std::getline(in, line)) {
        ++line_no;
        std::smatch m;
        if (!std::regex_search(line, m, include_re)) continue;
        const std::string name = m[2];
        std::optional<fs::path> found;
        if (m[1] == "\"" && fs::exists(file.parent_path() / name))
          found = fs::weakly_canonical(file.parent_path() / name);
        for (auto r = all_roots.begin(); !found && r != all_roots.end(); ++r)
          if (fs::exists(*r / name)) found = fs::weakly_canonical(*r / name);
        if (!found) continue;  // a system or third-party header
        const Target* to = owner_of(*found);
        if (!to || to == from) continue;
        if (inside(*found, source_root / "src") &&
            (from_group == "simulator" || inside(file, source_root / "simulator") ||
             inside(file, source_root / "Venmoor"))) {
          report(file, line_no, "the simulator side reaches src/: " + name);
          continue;
        }
        if (!may.contains(to->name)) {
          report(file, line_no, from->name + " includes " + name + " of " + to->name + ", which it does not link");
          continue;
        }
        if (from->kind != "module" || to->kind != "module") continue;
        const auto to_group = group_of(*to, source_root);
        const auto& reach = kGroupMayReach.at(from_group);
        const bool vt_base = from_group == "vt" && to->name == "plaxon_base";
        if (!reach.contains(to_group) && !vt_base)
          report(file, line_no, from->name + " (" + from_group + ") may not use " + to->name + " (" + to_group + ")");
      }
    }
  }
  if (problems) {
    std::cout << problems << " include(s) cross a module boundary\n";
    return 1;
  }
  std::cout << "module boundaries hold for " << targets.size() << " targets\n";
  return 0;
}
