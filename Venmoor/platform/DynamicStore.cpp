#include "Venmoor/platform/DynamicStore.hpp"

#include <exception>
#include <filesystem>
#include <functional>

#include "Venmoor/platform/DarwinNotify.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "platform/Files.hpp"

namespace VenmoorPlatform::SystemConfiguration {

namespace {

using simplat::PlistValue;

const char* storeFile = "dynamic-store.plist";

// The whole store; an empty one when the file does not exist.
std::optional<PlistValue::Dictionary> load() {
  auto read = simplat::readPropertyListFile(storePath(storeFile));
  if (read.missing) return PlistValue::Dictionary{};
  if (!read.value || !read.value->dictionary()) return std::nullopt;
  return *read.value->dictionary();
}

bool update(const std::function<void(PlistValue::Dictionary&)>& edit) {
  try {
    auto path = storePath(storeFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    simplat::FileLock lock(path + ".lock");
    auto store = load();
    if (!store) return false;
    edit(*store);
    auto bytes = simplat::BinaryPropertyList::write(PlistValue(std::move(*store)));
    simplat::writeAtomically(path, std::string(bytes.begin(), bytes.end()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool frameworkAvailable() { return !platformMissing(frameworkPath); }

bool functionAvailable(const std::string& name) { return frameworkAvailable() && !platformMissing(name); }

std::optional<PlistValue> copyValue(const std::string& key, int& status) {
  auto store = load();
  if (!store) {
    status = failedStatus;
    return std::nullopt;
  }
  auto found = store->find(key);
  if (found == store->end()) {
    status = noKeyStatus;
    return std::nullopt;
  }
  status = 0;
  return found->second;
}

bool setValue(const std::string& key, const PlistValue& value) {
  return update([&](PlistValue::Dictionary& store) { store[key] = value; });
}

bool removeValue(const std::string& key) {
  return update([&](PlistValue::Dictionary& store) { store.erase(key); });
}

void notifyValue(const std::string& key) { notifyPost(key); }

}  // namespace VenmoorPlatform::SystemConfiguration
