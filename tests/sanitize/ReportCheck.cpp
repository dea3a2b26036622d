// Linked into every test binary: a sanitizer report written by a program a
// test started fails that test. The sanitizers' options name where reports
// go (log_path=X in ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS); at start the
// binary gives its children X.t<its pid> instead, so their reports
// (X.t<pid>.<program>.<pid>) are told apart from those of other test
// binaries running beside it. After each test, a report that appeared
// during it fails the test with its text; one written after the last test
// (a program the test environment ended) fails the binary. Without a
// log_path the check does nothing.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Place {
  std::string directory;
  std::string prefix;  ///< of the children's report files
};

/// Gives children a log path of this process in `variable`; the place
/// their reports go, or nothing when the options name no log path.
std::optional<Place> takeLogPath(const char* variable) {
  const char* value = ::getenv(variable);
  if (!value) return std::nullopt;
  std::string options = value;
  const std::string key = "log_path=";
  std::size_t at = options.find(key);
  while (at != std::string::npos && at > 0 && options[at - 1] != ':' && options[at - 1] != ' ')
    at = options.find(key, at + 1);
  if (at == std::string::npos) return std::nullopt;
  std::size_t start = at + key.size();
  std::size_t end = options.find_first_of(": ", start);
  if (end == std::string::npos) end = options.size();
  std::string path = options.substr(start, end - start);
  if (path.empty() || path == "stderr" || path == "stdout") return std::nullopt;
  std::string mine = path + ".t" + std::to_string(::getpid());
  options.replace(start, end - start, mine);
  ::setenv(variable, options.c_str(), 1);
  auto slash = mine.rfind('/');
  if (slash == std::string::npos) return Place{".", mine + "."};
  return Place{mine.substr(0, slash), mine.substr(slash + 1) + "."};
}

std::string readWhole(const std::string& file) {
  std::string text;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

class ReportCheck : public ::testing::EmptyTestEventListener {
 public:
  explicit ReportCheck(std::vector<Place> places) : places_(std::move(places)) {}

  void OnTestStart(const ::testing::TestInfo&) override { takeNew(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& [file, text] : takeNew())
      ADD_FAILURE() << "a program this test started wrote a sanitizer report (" << file << "):\n" << text;
  }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest&) override {
    for (const auto& [file, text] : takeNew())
      ADD_FAILURE() << "a program this binary started wrote a sanitizer report after its tests (" << file << "):\n"
                    << text;
  }

 private:
  /// The reports that appeared since the last call, with their text.
  std::vector<std::pair<std::string, std::string>> takeNew() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& place : places_) {
      DIR* directory = ::opendir(place.directory.c_str());
      if (!directory) continue;
      while (auto* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        if (name.rfind(place.prefix, 0) != 0) continue;
        auto file = place.directory + "/" + name;
        if (seen_.insert(file).second) found.emplace_back(file, readWhole(file));
      }
      ::closedir(directory);
    }
    return found;
  }

  std::vector<Place> places_;
  std::set<std::string> seen_;
};

/// Installed before main, after the result printer: the end of a test
/// reaches listeners in reverse order, so a test it fails is printed as
/// failed.
const bool installed = [] {
  std::vector<Place> places;
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (auto place = takeLogPath(variable)) places.push_back(*place);
  if (places.empty()) return false;
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportCheck(std::move(places)));
  return true;
}();

}  // namespace
