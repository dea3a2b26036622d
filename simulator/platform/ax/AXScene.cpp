/*
 * Keeps one JSON file per app with its element tree, and finds, hit-tests and edits elements in
 * it. The converters turn a file into a Scene and back, and the free functions work on that tree
 * in memory without touching the disk. SceneDirectory joins the two: update() takes the lock,
 * reads the scene, runs an edit and writes the result, and perform(), setValue() and pressAt() go
 * through it. Plain reads take no lock and rely on files being replaced whole. The lock does not
 * nest, so an edit given to update() must not call update() or clearFrontmost() on the same
 * directory.
 */
#include "platform/ax/AXScene.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "QZControlCore/io/Files.hpp"

namespace simplat::ax {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Absent and null both mean no value. A value of the wrong type throws, which
// SceneDirectory::read() turns into "no scene".
template <class T>
std::optional<T> optionalField(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return found->get<T>();
}

// The key that is present names the kind and holds the target's id: {"set": 7, "value": "on"}
// stores "on" in element 7. With neither "increment" nor "toggle", "set" is required and at()
// throws without it.
Effect effectFromJSON(const json& object) {
  Effect effect;
  if (object.contains("increment")) {
    effect.kind = Effect::Kind::increment;
    effect.target = object.at("increment").get<std::uint64_t>();
  } else if (object.contains("toggle")) {
    effect.kind = Effect::Kind::toggle;
    effect.target = object.at("toggle").get<std::uint64_t>();
  } else {
    effect.kind = Effect::Kind::set;
    effect.target = object.at("set").get<std::uint64_t>();
    effect.value = object.value("value", json());
  }
  return effect;
}

json toJSON(const Effect& effect) {
  switch (effect.kind) {
    case Effect::Kind::increment:
      return {{"increment", effect.target}};
    case Effect::Kind::toggle:
      return {{"toggle", effect.target}};
    case Effect::Kind::set:
      return {{"set", effect.target}, {"value", effect.value}};
  }
  return json::object();
}

// Builds the element and, by recursion, its subtree. Missing fields take the same defaults as the
// Element struct, and a frame that is not an array of four is treated as absent, which leaves the
// element transparent to hit tests.
Element elementFromJSON(const json& object) {
  Element element;
  element.id = object.value("id", std::uint64_t{0});
  element.type = object.value("type", std::int64_t{1});
  element.label = optionalField<std::string>(object, "label");
  element.identifier = optionalField<std::string>(object, "identifier");
  element.value = object.value("value", json());
  element.placeholder = optionalField<std::string>(object, "placeholder");
  if (auto frame = object.find("frame"); frame != object.end() && frame->is_array() && frame->size() == 4)
    element.frame = Frame{(*frame)[0].get<double>(), (*frame)[1].get<double>(), (*frame)[2].get<double>(),
                          (*frame)[3].get<double>()};
  element.display = optionalField<std::uint32_t>(object, "display");
  element.traits = object.value("traits", std::uint64_t{0});
  element.enabled = object.value("enabled", true);
  element.visible = object.value("visible", true);
  element.interaction = object.value("interaction", true);
  element.role = optionalField<std::int64_t>(object, "role");
  element.subrole = optionalField<std::int64_t>(object, "subrole");
  if (auto actions = object.find("actions"); actions != object.end() && actions->is_object())
    for (const auto& [word, effects] : actions->items())
      for (const auto& effect : effects) element.actions[word].push_back(effectFromJSON(effect));
  if (auto bindings = object.find("bindings"); bindings != object.end() && bindings->is_object())
    for (const auto& [name, binding] : bindings->items()) {
      CustomBinding made;
      // The presence of "returns" alone decides the form: with it the binding is a method, without
      // it a handler block.
      made.handler = !binding.contains("returns");
      made.handlerResult = binding.value("result", true);
      made.returns = binding.value("returns", made.returns);
      made.arguments = binding.value("arguments", std::vector<std::string>{});
      element.bindings[name] = made;
    }
  if (auto children = object.find("children"); children != object.end() && children->is_array())
    for (const auto& child : *children) element.children.push_back(elementFromJSON(child));
  return element;
}

// Leaves out fields that hold the reader's defaults, so files stay small and elementFromJSON()
// fills them back in. A default changed in one place must change in the other too, or omitted
// fields will read back differently.
json toJSON(const Element& element) {
  json out{{"id", element.id}, {"type", element.type}};
  if (element.label) out["label"] = *element.label;
  if (element.identifier) out["identifier"] = *element.identifier;
  if (!element.value.is_null()) out["value"] = element.value;
  if (element.placeholder) out["placeholder"] = *element.placeholder;
  if (element.frame)
    out["frame"] = json::array({element.frame->x, element.frame->y, element.frame->width, element.frame->height});
  if (element.display) out["display"] = *element.display;
  if (element.traits) out["traits"] = element.traits;
  if (!element.enabled) out["enabled"] = false;
  if (!element.visible) out["visible"] = false;
  if (!element.interaction) out["interaction"] = false;
  if (element.role) out["role"] = *element.role;
  if (element.subrole) out["subrole"] = *element.subrole;
  if (!element.actions.empty()) {
    json actions = json::object();
    for (const auto& [word, effects] : element.actions) {
      json list = json::array();
      for (const auto& effect : effects) list.push_back(toJSON(effect));
      actions[word] = list;
    }
    out["actions"] = actions;
  }
  if (!element.bindings.empty()) {
    json bindings = json::object();
    for (const auto& [name, binding] : element.bindings)
      bindings[name] = binding.handler ? json{{"result", binding.handlerResult}}
                                       : json{{"returns", binding.returns}, {"arguments", binding.arguments}};
    out["bindings"] = bindings;
  }
  if (!element.children.empty()) {
    json children = json::array();
    for (const auto& child : element.children) children.push_back(toJSON(child));
    out["children"] = children;
  }
  return out;
}

// Depth-first search that uses `path` as its stack: each element is pushed on entry and popped
// when its subtree has no match. On success the vector runs from the root to the element; on
// failure it is as it was before the call.
bool findPath(const Element& element, std::uint64_t id, std::vector<const Element*>& path) {
  path.push_back(&element);
  if (element.id == id) return true;
  for (const auto& child : element.children)
    if (findPath(child, id, path)) return true;
  path.pop_back();
  return false;
}

const Element* hitIn(const Element& element, double x, double y, std::optional<std::uint32_t> display,
                     std::optional<std::uint32_t> inherited) {
  // An invisible element hides its whole subtree, since its children are not visited either.
  if (!element.visible) return nullptr;
  auto own = element.display ? element.display : inherited;
  // Children come before the element itself, and the last child first, so the topmost and deepest
  // match wins. They are tried before the parent's frame is checked, so a child lying outside its
  // parent can still be hit.
  for (auto child = element.children.rbegin(); child != element.children.rend(); ++child)
    if (auto hit = hitIn(*child, x, y, display, own)) return hit;
  if (!element.frame || !element.frame->contains(x, y)) return nullptr;
  // An element with no display of its own or inherited fails this test whenever a display is asked
  // for. A button that names none inside a window on display 2 counts as being on 2.
  if (display && own != display) return nullptr;
  return &element;
}

/// Adds one to the number that ends the text ("Count: 0" → "Count: 1").
std::optional<std::string> incrementTrailingNumber(const std::string& text) {
  // Scans back over the digits at the end: "Item 09" splits into "Item " and "09" and becomes
  // "Item 10". Text that does not end in a digit gives nothing and is left alone by the caller.
  auto end = text.size(), start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  if (start == end) return std::nullopt;
  return text.substr(0, start) + std::to_string(std::stoll(text.substr(start)) + 1);
}

void apply(Element& target, const Effect& effect) {
  switch (effect.kind) {
    // Value and label are both stepped, so a label "Count: 4" becomes "Count: 5" even when the
    // value is null. Fractional numbers and Booleans are left as they are.
    case Effect::Kind::increment:
      if (target.value.is_number_integer()) target.value = target.value.get<std::int64_t>() + 1;
      if (target.value.is_string())
        if (auto next = incrementTrailingNumber(target.value.get<std::string>())) target.value = *next;
      if (target.label)
        if (auto next = incrementTrailingNumber(*target.label)) target.label = *next;
      break;
    // Keeps the value's type where it can: true becomes false, any nonzero number becomes 0, and
    // "1" becomes "0". Everything else, null included, becomes the string "1", so a switch with no
    // value turns on at the first toggle.
    case Effect::Kind::toggle:
      if (target.value.is_boolean())
        target.value = !target.value.get<bool>();
      else if (target.value.is_number())
        target.value = target.value.get<double>() == 0 ? 1 : 0;
      else if (target.value == "1")
        target.value = "0";
      else
        target.value = "1";
      break;
    case Effect::Kind::set:
      target.value = effect.value;
      break;
  }
}

}  // namespace

// Missing top-level fields keep their defaults, but a display entry must have both of its keys or
// at() throws. Without a "root" object the scene gets a default element with id 0.
Scene sceneFromJSON(const json& json) {
  Scene scene;
  scene.pid = json.value("pid", 0);
  scene.bundleID = json.value("bundleID", "");
  if (auto displays = json.find("displays"); displays != json.end() && displays->is_array())
    for (const auto& display : *displays)
      scene.displays.push_back(
          {display.at("displayID").get<std::uint32_t>(), display.at("uniqueID").get<std::string>()});
  if (auto faults = json.find("faults"); faults != json.end() && faults->is_object()) {
    scene.faults.notResponding = faults->value("notResponding", false);
    scene.faults.noServer = faults->value("noServer", false);
    scene.faults.answerDelayMs = faults->value("answerDelayMs", 0);
  }
  if (auto root = json.find("root"); root != json.end() && root->is_object()) scene.root = elementFromJSON(*root);
  return scene;
}

json toJSON(const Scene& scene) {
  json displays = json::array();
  for (const auto& display : scene.displays)
    displays.push_back({{"displayID", display.displayID}, {"uniqueID", display.uniqueID}});
  json out{{"pid", scene.pid}, {"bundleID", scene.bundleID}, {"displays", displays}, {"root", toJSON(scene.root)}};
  // Faults are written as a complete group, and only when at least one differs from its default.
  if (scene.faults != AppFaults{})
    out["faults"] = {{"notResponding", scene.faults.notResponding},
                     {"noServer", scene.faults.noServer},
                     {"answerDelayMs", scene.faults.answerDelayMs}};
  return out;
}

// Searches the element first, then its children in order, so with duplicate ids the first in that
// order is found.
const Element* find(const Element& root, std::uint64_t id) {
  if (root.id == id) return &root;
  for (const auto& child : root.children)
    if (auto found = find(child, id)) return found;
  return nullptr;
}

Element* find(Element& root, std::uint64_t id) {
  // Casting const away is sound here because the caller passed a mutable tree.
  return const_cast<Element*>(find(static_cast<const Element&>(root), id));
}

std::vector<const Element*> pathTo(const Element& root, std::uint64_t id) {
  std::vector<const Element*> path;
  if (!findPath(root, id, path)) path.clear();
  return path;
}

std::optional<std::uint32_t> displayOf(const Element& root, std::uint64_t id) {
  auto path = pathTo(root, id);
  // Walks from the element up to the root, so the nearest display wins. An id that is not in the
  // tree gives an empty path and the same empty answer as an element with no display.
  for (auto element = path.rbegin(); element != path.rend(); ++element)
    if ((*element)->display) return (*element)->display;
  return std::nullopt;
}

const Element* hitTest(const Element& root, double x, double y, std::optional<std::uint32_t> display) {
  return hitIn(root, x, y, display, std::nullopt);
}

// The action belongs to element `id`, but each effect changes the element it targets: a button
// whose "press" holds {"increment": 9} changes element 9, not itself. Effects run in their listed
// order, so a later one sees what an earlier one changed.
bool perform(Scene& scene, std::uint64_t id, const std::string& action) {
  auto element = find(scene.root, id);
  if (!element) return false;
  auto found = element->actions.find(action);
  if (found == element->actions.end()) return false;
  auto effects = found->second;
  for (const auto& effect : effects)
    if (auto target = find(scene.root, effect.target)) apply(*target, effect);
  return true;
}

SceneDirectory::Locked::Locked(const SceneDirectory& directory) {
  fs::create_directories(directory.path_);
  // The lock has a file of its own because scene files are replaced by rename: a lock on a
  // replaced file would no longer exclude those who open the new one. Its name does not end in
  // ".json", so pids() passes over it.
  auto file = directory.path_ + "/.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + file);
  // Blocks until the lock is free; a signal that interrupts the wait only restarts it.
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) {
      // Saved first because close() may overwrite errno. The close is done by hand, as the
      // destructor does not run for an object whose constructor throws.
      int saved = errno;
      ::close(fd_);
      throw std::system_error(saved, std::generic_category(), "flock " + file);
    }
}

// Closing the only descriptor of this open file releases the flock.
SceneDirectory::Locked::~Locked() { ::close(fd_); }

std::optional<Scene> SceneDirectory::read(int pid) const {
  std::ifstream in(sceneFile(pid));
  if (!in) return std::nullopt;
  try {
    auto scene = sceneFromJSON(json::parse(in));
    // The file name decides the pid, whatever the JSON says, so a later write() goes back to the
    // same file.
    scene.pid = pid;
    return scene;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void SceneDirectory::writeFile(const std::string& file, const std::string& contents) const {
  fs::create_directories(path_);
  // A temporary sibling renamed over the file: readers see the old or the new
  // scene. Scenes are rewritten often and live only while the app runs, so the
  // directory is not synced.
  QZControlCore::writeAtomically(file, contents, {.syncDirectory = false});
}

// Takes no lock itself: update() calls it with the lock held, and taking it a second time would
// wait forever.
void SceneDirectory::write(const Scene& scene) const { writeFile(sceneFile(scene.pid), toJSON(scene).dump(1)); }

void SceneDirectory::remove(int pid) const {
  // Removing a scene that is already gone is not an error.
  std::error_code ignored;
  fs::remove(sceneFile(pid), ignored);
}

std::vector<int> SceneDirectory::pids() const {
  std::vector<int> out;
  std::error_code error;
  // With the error code overload, a directory that does not exist yet yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(path_, error)) {
    auto name = entry.path().filename().string();
    if (entry.path().extension() != ".json" || name == "frontmost.json") continue;
    try {
      std::size_t used = 0;
      int pid = std::stoi(name, &used);
      // The number must fill the whole name before the five characters of ".json": "123.json" has
      // 3 + 5 = 8 characters and is taken, while in "12a.json" only 2 are read, 7 is not 8, and it
      // is skipped.
      if (used + 5 == name.size() && pid > 0) out.push_back(pid);
    } catch (const std::exception&) {}
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A missing or malformed file and a pid of 0 or less all mean that no app is frontmost.
std::optional<int> SceneDirectory::frontmost() const {
  std::ifstream in(frontmostFile());
  if (!in) return std::nullopt;
  try {
    auto pid = json::parse(in).value("pid", 0);
    if (pid > 0) return pid;
  } catch (const std::exception&) {}
  return std::nullopt;
}

std::optional<int> SceneDirectory::shown() const {
  // The main display's power state lives beside the scenes (displays.json).
  std::ifstream displays(path_ + "/../displays.json");
  if (displays) {
    // A state file that does not parse is not an object, so the display then counts as awake.
    auto state = json::parse(displays, nullptr, false);
    if (state.is_object() && state.value("asleep", false) == true) return std::nullopt;
  }
  auto pid = frontmost();
  // The frontmost file can outlive the app's scene; without a scene file, nothing is shown.
  if (!pid || !fs::exists(sceneFile(*pid))) return std::nullopt;
  return pid;
}

void SceneDirectory::setFrontmost(int pid) const { writeFile(frontmostFile(), json{{"pid", pid}}.dump()); }

void SceneDirectory::clearFrontmost(int pid) const {
  Locked lock(*this);
  // An empty optional never equals a pid, so nothing is removed when no app is frontmost or
  // another one is.
  if (frontmost() == pid) {
    std::error_code ignored;
    fs::remove(frontmostFile(), ignored);
  }
}

std::optional<SceneHit> SceneDirectory::hitTest(double x, double y, std::optional<int> pid,
                                                std::optional<std::uint32_t> display) const {
  std::vector<int> order;
  if (pid) {
    // A given pid is searched alone, without asking whether the app is shown or the display is
    // awake.
    order.push_back(*pid);
  } else if (auto front = shown()) {
    // The app the screen shows, then the others (content it hosts from
    // other processes); on the home screen or a sleeping display, none.
    order.push_back(*front);
    auto all = pids();
    // pids() is ascending, so walking it backwards puts the highest pid first: with 40 in front
    // and scenes 12, 40 and 55, the order is 40, 55, 12. The front app is skipped here because it
    // already leads the list.
    for (auto other = all.rbegin(); other != all.rend(); ++other)
      if (*other != front) order.push_back(*other);
  }
  for (int candidate : order) {
    auto scene = read(candidate);
    if (!scene) continue;
    // The first scene with a hit ends the search. The ax:: prefix is needed because the member
    // function hides the free one of the same name.
    if (auto element = ax::hitTest(scene->root, x, y, display)) return SceneHit{candidate, element->id};
  }
  return std::nullopt;
}

bool SceneDirectory::perform(int pid, std::uint64_t id, const std::string& action) const {
  return update(pid, [&](Scene& scene) { return ax::perform(scene, id, action); });
}

bool SceneDirectory::setValue(int pid, std::uint64_t id, const json& value) const {
  return update(pid, [&](Scene& scene) {
    auto element = find(scene.root, id);
    // Declining the edit makes update() return false and leaves the file unwritten.
    if (!element) return false;
    element->value = value;
    return true;
  });
}

bool SceneDirectory::pressAt(double x, double y) const {
  // This search runs before update() takes the lock, so it keeps only the pid and the element id,
  // not a pointer into a tree that is read anew below.
  auto hit = hitTest(x, y);
  if (!hit) return false;
  // The press lands on the innermost element under the point that has one.
  return update(hit->pid, [&](Scene& scene) {
    // The path is built from the scene as read under the lock; if the element has gone since the
    // search, it is empty and nothing is pressed. Otherwise the press climbs from the hit element
    // to the root: a tap on a text without "press" inside a button that has one presses the
    // button, and the climb stops there.
    auto path = pathTo(scene.root, hit->element);
    for (auto element = path.rbegin(); element != path.rend(); ++element)
      if (ax::perform(scene, (*element)->id, "press")) return true;
    return false;
  });
}

}  // namespace simplat::ax
