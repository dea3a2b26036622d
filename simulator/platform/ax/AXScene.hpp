// The accessibility scenes of a simulated device, shared by the apps that
// publish them, the guest's accessibility runtime and the device's HID sink.
// Each app writes data/simplat/ax/<pid>.json: its displays, its faults and
// its element tree (object id, element type, label, identifier, value,
// placeholder, frame in points, display, traits, enabled, visible, interaction,
// translator role and subrole, children) with declarative action effects
// ("press" → increment, set or toggle a target element). ax/frontmost.json
// names the frontmost app's pid. Every change is made under the directory's
// flock and written to a temporary sibling that is renamed into place, so a
// reader never sees half a scene.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simplat::ax {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  /// Minimum edges inside, maximum edges outside.
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool operator==(const Frame&) const = default;
};

struct Effect {
  enum class Kind { increment, set, toggle };
  Kind kind = Kind::increment;
  std::uint64_t target = 0;
  nlohmann::json value;  ///< what `set` stores
  bool operator==(const Effect&) const = default;
};

/// How a custom action ("custom:NAME") is bound on the platform: a handler
/// block answering `handlerResult` (the default), or a method of a target
/// with its return-type encoding and the encodings of its arguments after
/// the receiver and the selector.
struct CustomBinding {
  bool handler = true;
  bool handlerResult = true;
  std::string returns = "B";
  std::vector<std::string> arguments;
  bool operator==(const CustomBinding&) const = default;
};

struct Element {
  std::uint64_t id = 0;
  std::int64_t type = 1;  ///< the UI-test element type (2 Application, 4 Window, 9 Button, 48 StaticText)
  std::optional<std::string> label, identifier;
  nlohmann::json value;                    ///< a string, number or Boolean; null when absent
  std::optional<std::string> placeholder;  ///< what an empty text field shows
  std::optional<Frame> frame;
  std::optional<std::uint32_t> display;  ///< inherited by descendants that name none
  std::uint64_t traits = 0;
  bool enabled = true, visible = true, interaction = true;
  std::optional<std::int64_t> role, subrole;
  std::map<std::string, std::vector<Effect>> actions;  ///< by action word ("press", "scroll-up", …)
  std::map<std::string, CustomBinding> bindings;       ///< by custom action name; a handler when absent
  std::vector<Element> children;
  bool operator==(const Element&) const = default;
};

struct Display {
  std::uint32_t displayID = 0;
  std::string uniqueID;
  bool operator==(const Display&) const = default;
};

/// How the app's accessibility server misbehaves.
struct AppFaults {
  bool notResponding = false;  ///< every request times out
  bool noServer = false;       ///< the app has no accessibility server
  int answerDelayMs = 0;       ///< every answer waits this long (a stuck server when large)
  bool operator==(const AppFaults&) const = default;
};

struct Scene {
  int pid = 0;
  std::string bundleID;
  std::vector<Display> displays;
  AppFaults faults;
  Element root;
  bool operator==(const Scene&) const = default;
};

Scene sceneFromJSON(const nlohmann::json& json);
nlohmann::json toJSON(const Scene& scene);

/// The element with the id in the tree, or null.
const Element* find(const Element& root, std::uint64_t id);
Element* find(Element& root, std::uint64_t id);
/// The display an element lies on: its own, else its nearest ancestor's.
std::optional<std::uint32_t> displayOf(const Element& root, std::uint64_t id);
/// The path from the root to the element with the id (both included); empty
/// when it is not in the tree.
std::vector<const Element*> pathTo(const Element& root, std::uint64_t id);

/// The deepest visible element whose frame contains the point; later
/// siblings lie on top of earlier ones. An element without a frame is
/// transparent: only its descendants can be hit. With a display, elements on
/// other displays are not hit.
const Element* hitTest(const Element& root, double x, double y, std::optional<std::uint32_t> display = std::nullopt);

/// Applies the effects of an action on the element: false when the element
/// is not in the tree or has no such action.
bool perform(Scene& scene, std::uint64_t id, const std::string& action);

struct SceneHit {
  int pid = 0;
  std::uint64_t element = 0;
};

class SceneDirectory {
 public:
  /// The device's data directory (the HOME of its processes).
  explicit SceneDirectory(const std::string& dataPath) : path_(dataPath + "/simplat/ax") {}
  const std::string& path() const { return path_; }
  std::string sceneFile(int pid) const { return path_ + "/" + std::to_string(pid) + ".json"; }
  std::string frontmostFile() const { return path_ + "/frontmost.json"; }

  /// Nothing when the app has no scene (or an unreadable one).
  std::optional<Scene> read(int pid) const;
  void write(const Scene& scene) const;
  void remove(int pid) const;
  /// The pids of every scene present, ascending.
  std::vector<int> pids() const;

  std::optional<int> frontmost() const;
  /// What the screen shows, for input and inspection alike: the frontmost
  /// app while it has a scene and the main display is awake; nothing (the
  /// home screen, or a sleeping display) otherwise.
  std::optional<int> shown() const;
  void setFrontmost(int pid) const;
  /// Clears the frontmost app when it is this pid.
  void clearFrontmost(int pid) const;

  /// With a pid, that app's element at the point; without, the shown app's,
  /// then every other app's from the newest pid down (none when the screen
  /// shows no app).
  std::optional<SceneHit> hitTest(double x, double y, std::optional<int> pid = std::nullopt,
                                  std::optional<std::uint32_t> display = std::nullopt) const;
  /// Reads, edits and rewrites one scene under the lock; the edit returns
  /// whether to write. False when there is no scene or the edit declined.
  template <class Edit>
  bool update(int pid, Edit&& edit) const {
    Locked lock(*this);
    auto scene = read(pid);
    if (!scene || !edit(*scene)) return false;
    write(*scene);
    return true;
  }
  /// The action on the element under the lock; false when nothing applied.
  bool perform(int pid, std::uint64_t id, const std::string& action) const;
  /// Stores the value on the element under the lock.
  bool setValue(int pid, std::uint64_t id, const nlohmann::json& value) const;
  /// A tap: presses the element under the point (in points); false when
  /// nothing was pressed.
  bool pressAt(double x, double y) const;

 private:
  class Locked {
   public:
    explicit Locked(const SceneDirectory& directory);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    int fd_ = -1;
  };
  void writeFile(const std::string& file, const std::string& contents) const;
  std::string path_;
};

}  // namespace simplat::ax
