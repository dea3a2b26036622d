/*
 * Reads the whole property list for each lookup and keeps no copy in memory, so each call sees the
 * file as it stands. Changes go through update, which loads, edits and rewrites the whole
 * dictionary under a file lock, while lookups take no lock and rely on writeAtomically. A store
 * that exists but cannot be read makes both paths fail and is left as it is.
 */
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

// The whole store; an empty one when the file does not exist; nothing,
// with why in `error`, when it cannot be read or holds no dictionary.
std::optional<PlistValue::Dictionary> load(std::string& error) {
  auto path = storePath(storeFile);
  auto read = simplat::readPropertyListFile(path);
  if (read.missing) return PlistValue::Dictionary{};
  if (!read.value) {
    error = "the dynamic store " + path + " could not be read: " + read.error;
    return std::nullopt;
  }
  if (!read.value->dictionary()) {
    error = "the dynamic store " + path + " holds no dictionary";
    return std::nullopt;
  }
  return *read.value->dictionary();
}

bool update(const std::function<void(PlistValue::Dictionary&)>& edit, std::string* why) {
  std::string error;
  try {
    auto path = storePath(storeFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    simplat::FileLock lock(path + ".lock");
    // Loading must come after the lock is taken: two writers that both loaded first would each
    // write back a dictionary without the other's key.
    auto store = load(error);
    if (store) {
      edit(*store);
      auto bytes = simplat::BinaryPropertyList::write(PlistValue(std::move(*store)));
      simplat::writeAtomically(path, std::string(bytes.begin(), bytes.end()));
      return true;
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  // Reached when load gave nothing, with its message already in error, or when a step above threw.
  if (why) *why = error;
  return false;
}

}  // namespace

bool frameworkAvailable() { return !platformMissing(frameworkPath); }

bool functionAvailable(const std::string& name) { return frameworkAvailable() && !platformMissing(name); }

std::optional<PlistValue> copyValue(const std::string& key, int& status) {
  std::string ignored;
  auto store = load(ignored);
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

bool setValue(const std::string& key, const PlistValue& value, std::string* why) {
  return update([&](PlistValue::Dictionary& store) { store[key] = value; }, why);
}

bool removeValue(const std::string& key, std::string* why) {
  // Erasing a key that is absent changes nothing but still rewrites the file and returns true.
  return update([&](PlistValue::Dictionary& store) { store.erase(key); }, why);
}

void notifyValue(const std::string& key) { notifyPost(key); }

}  // namespace VenmoorPlatform::SystemConfiguration
