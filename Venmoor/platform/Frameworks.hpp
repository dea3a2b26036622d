// The guest's framework and class registries: what opening a framework by
// its absolute path, looking a symbol up by name, and finding a class, a
// selector and its type encoding by name give inside the simulated device.
// The entries come from the catalogue (FrameworkCatalogue.cpp, one function
// per simulated framework); the device's faults (data/simplat/faults.json,
// read on every call) remove frameworks, classes, selectors and symbols, so
// every "missing …" path of the callers can be reached.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VenmoorPlatform {

/// A framework or library of the simulated device and its symbols.
struct FrameworkModule {
  std::string path;
  std::map<std::string, void*> symbols;
};

/// A class, the framework that brings it, and its methods ("+sel" class
/// methods, "-sel" instance methods) with their type encodings.
struct ClassDescription {
  std::string name;
  std::string frameworkPath;
  std::map<std::string, std::string> methods;
};

/// What the device's faults take away from the guest.
struct GuestFaults {
  std::set<std::string> frameworks, classes, selectors, symbols;
  bool noThreads = false;                        ///< the shared concurrent queue starts no thread
  std::set<std::string> nilAnswers;              ///< calls answering nothing
  std::map<std::string, std::int32_t> axErrors;  ///< AXRuntime functions answering an AX error
  std::map<std::string, std::string> raises;     ///< calls raising, with a reason
  /// Whether the method answers nothing: `selector` of any class or
  /// "<className>.<selector>".
  bool answersNil(const std::string& className, const std::string& selector) const {
    return nilAnswers.contains(selector) || nilAnswers.contains(className + "." + selector);
  }
};
/// Read from the faults file of the device this process runs in ($HOME is
/// the device's data directory).
GuestFaults guestFaults();

class FrameworkRegistry {
 public:
  /// The registry over the catalogue.
  static FrameworkRegistry& shared();
  FrameworkRegistry(std::vector<FrameworkModule> modules, std::vector<ClassDescription> classes);

  /// dlopen: a handle, or null with lastError() "dlopen(<path>, <mode>):
  /// image not found". Loading makes the framework's classes visible.
  void* open(const std::string& path, int mode);
  /// dlsym: null with lastError() "dlsym(<handle>, <name>): symbol not found".
  void* symbol(void* handle, const std::string& name);
  /// dlerror: the last failure of this thread, cleared by reading; nothing
  /// when there was none.
  std::optional<std::string> lastError();

  /// NSClassFromString: a class of a loaded framework that no fault removed.
  const ClassDescription* classNamed(const std::string& name);
  /// respondsToSelector: "+sel" for a class method, "-sel" for an instance one.
  bool respondsTo(const std::string& className, const std::string& method);
  /// The method's type encoding, when the class answers it.
  std::optional<std::string> typeEncoding(const std::string& className, const std::string& method);

 private:
  bool available(const FrameworkModule& module, const GuestFaults& faults) const;
  const ClassDescription* findClass(const std::string& name, const GuestFaults& faults);
  std::mutex lock_;
  std::vector<FrameworkModule> modules_;
  std::vector<ClassDescription> classes_;
  std::set<std::string> loaded_;
};

/// The simulated frameworks (FrameworkCatalogue.cpp).
std::vector<FrameworkModule> frameworkCatalogue();
std::vector<ClassDescription> classCatalogue();

}  // namespace VenmoorPlatform
