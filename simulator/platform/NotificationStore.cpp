#include "platform/NotificationStore.hpp"

#include <filesystem>
#include <stdexcept>

#include "platform/Files.hpp"

namespace simplat::NotificationStore {
namespace {

namespace fs = std::filesystem;

// CF absolute time: seconds since 2001-01-01, the archive's clock.
constexpr double referenceDateOffset = 978307200;

// The "$objects" table of an archive being written; item 0 is "$null".
class Table {
 public:
  Table() { objects_.push_back(std::string("$null")); }
  explicit Table(PlistValue::Array objects) : objects_(std::move(objects)) {}

  PlistUID add(PlistValue value) {
    objects_.push_back(std::move(value));
    return PlistUID{static_cast<std::uint32_t>(objects_.size() - 1)};
  }
  PlistUID classReference(const std::string& name, const std::string& base) {
    PlistValue::Dictionary entry;
    entry["$classname"] = name;
    entry["$classes"] = PlistValue::Array{name, base, "NSObject"};
    return add(std::move(entry));
  }
  PlistUID dictionary(const std::vector<std::pair<std::string, PlistValue>>& entries) {
    PlistValue::Array keys, values;
    for (const auto& [key, value] : entries) {
      keys.emplace_back(std::in_place_type<PlistUID>, add(key));
      values.emplace_back(std::in_place_type<PlistUID>, add(value));
    }
    PlistValue::Dictionary entry;
    entry["NS.keys"] = std::move(keys);
    entry["NS.objects"] = std::move(values);
    entry["$class"] = classReference("NSMutableDictionary", "NSDictionary");
    return add(std::move(entry));
  }
  PlistUID record(const DeliveredRecord& record) {
    std::vector<std::pair<std::string, PlistValue>> fields{
        {"AppNotificationIdentifier", record.identifier},
        {"AppNotificationTitle", record.title},
        {"AppNotificationSubtitle", record.subtitle},
        {"AppNotificationMessage", record.body},
        {"SBSPushStoreNotificationThreadKey", record.threadIdentifier}};
    if (record.date) {
      PlistValue::Dictionary date;
      date["NS.time"] = *record.date - referenceDateOffset;
      date["$class"] = classReference("NSDate", "NSObject");
      fields.emplace_back("AppNotificationCreationDate", std::move(date));
    }
    return dictionary(fields);
  }
  PlistValue::Array& objects() { return objects_; }

  PlistValue archive(PlistUID root) {
    PlistValue::Dictionary top, archive;
    top["root"] = root;
    archive["$archiver"] = "NSKeyedArchiver";
    archive["$version"] = 100000;
    archive["$top"] = std::move(top);
    archive["$objects"] = objects_;
    return archive;
  }

 private:
  PlistValue::Array objects_;
};

// The object table and root of an archive this writer can extend.
struct Opened {
  PlistValue::Array objects;
  std::uint32_t root = 0;
};

std::optional<Opened> open(const std::string& path) {
  auto read = BinaryPropertyList::readFile(path);
  if (read.missing) return std::nullopt;
  auto fail = [&] { throw std::runtime_error(path + " is not a keyed archive that can be extended"); };
  if (!read.value) fail();
  auto* top = read.value->dictionary();
  if (!top) fail();
  auto objects = top->find("$objects");
  auto header = top->find("$top");
  if (objects == top->end() || !objects->second.array() || header == top->end() || !header->second.dictionary()) fail();
  auto root = header->second.dictionary()->find("root");
  if (root == header->second.dictionary()->end() || !root->second.uid() ||
      root->second.uid()->index >= objects->second.array()->size())
    fail();
  return Opened{*objects->second.array(), root->second.uid()->index};
}

void save(const std::string& path, const PlistValue& archive) {
  auto bytes = BinaryPropertyList::write(archive);
  writeAtomically(path, std::string(bytes.begin(), bytes.end()));
}

// The existing archived root's NS.objects array (and NS.keys for the
// index), to which entries are added in place.
PlistValue::Dictionary& archivedRoot(Opened& opened, const std::string& path, bool withKeys) {
  auto* root = std::get_if<PlistValue::Dictionary>(&opened.objects[opened.root].value);
  if (!root || !root->contains("NS.objects") || !(*root)["NS.objects"].array() ||
      (withKeys && (!root->contains("NS.keys") || !(*root)["NS.keys"].array()))) {
    throw std::runtime_error(path + " holds no archived collection");
  }
  return *root;
}

}  // namespace

std::string rootOf(const std::string& dataPath) { return dataPath + "/Library/UserNotifications"; }

PlistValue archiveIndex(const std::map<std::string, std::string>& entries) {
  Table table;
  std::vector<std::pair<std::string, PlistValue>> fields;
  for (const auto& [key, value] : entries) fields.emplace_back(key, value);
  auto root = table.dictionary(fields);
  return table.archive(root);
}

PlistValue archiveRecords(const std::vector<DeliveredRecord>& records) {
  Table table;
  PlistValue::Array refs;
  for (const auto& record : records) refs.emplace_back(std::in_place_type<PlistUID>, table.record(record));
  PlistValue::Dictionary array;
  array["NS.objects"] = std::move(refs);
  array["$class"] = table.classReference("NSMutableArray", "NSArray");
  auto root = table.add(std::move(array));
  return table.archive(root);
}

void append(const std::string& storeRoot, const std::string& bundleID, const DeliveredRecord& record) {
  if (bundleID.empty() || bundleID == "." || bundleID == ".." || bundleID.find('/') != std::string::npos) {
    throw std::runtime_error("the bundle identifier " + bundleID + " cannot name a store directory");
  }
  fs::create_directories(storeRoot);
  FileLock lock(storeRoot + "/.store.lock");

  // The index: an existing entry names the directory; a new app gets one
  // named after its bundle identifier.
  auto indexPath = storeRoot + "/" + indexFile;
  std::string directory = bundleID;
  if (auto index = open(indexPath)) {
    auto& root = archivedRoot(*index, indexPath, true);
    Table table(index->objects);
    std::optional<std::string> existing;
    const auto& keys = *root["NS.keys"].array();
    const auto& values = *root["NS.objects"].array();
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
      auto* key = keys[i].uid();
      auto* value = values[i].uid();
      if (!key || !value || key->index >= index->objects.size() || value->index >= index->objects.size()) continue;
      auto* name = index->objects[key->index].string();
      auto* dir = index->objects[value->index].string();
      if (name && dir && *name == bundleID) existing = *dir;
    }
    if (existing) {
      directory = *existing;
    } else {
      auto keyRef = table.add(bundleID);
      auto valueRef = table.add(directory);
      auto& tableRoot = std::get<PlistValue::Dictionary>(table.objects()[index->root].value);
      std::get<PlistValue::Array>(tableRoot["NS.keys"].value).push_back(keyRef);
      std::get<PlistValue::Array>(tableRoot["NS.objects"].value).push_back(valueRef);
      save(indexPath, table.archive(PlistUID{index->root}));
    }
  } else {
    save(indexPath, archiveIndex({{bundleID, directory}}));
  }
  if (directory.empty() || directory.find("..") != std::string::npos || directory.front() == '/') {
    throw std::runtime_error(indexPath + " names an unusable store directory for " + bundleID);
  }

  auto appDirectory = storeRoot + "/" + directory;
  fs::create_directories(appDirectory);
  auto recordsPath = appDirectory + "/" + recordsFile;
  if (auto records = open(recordsPath)) {
    archivedRoot(*records, recordsPath, false);
    Table table(records->objects);
    auto ref = table.record(record);
    auto& tableRoot = std::get<PlistValue::Dictionary>(table.objects()[records->root].value);
    std::get<PlistValue::Array>(tableRoot["NS.objects"].value).push_back(ref);
    save(recordsPath, table.archive(PlistUID{records->root}));
  } else {
    save(recordsPath, archiveRecords({record}));
  }
}

}  // namespace simplat::NotificationStore
