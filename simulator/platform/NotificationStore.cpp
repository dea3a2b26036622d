/*
 * Reads and writes delivered notifications as keyed archives, in which objects sit in one flat
 * table and refer to each other by index. The store calls go through two levels: the index file is
 * searched for the app's directory, then that directory's records file is used. Existing archives
 * are extended by adding objects at the end of the table and a reference in the root's arrays, so
 * indexes already in use keep their meaning. read, append and removeAll hold the same lock file
 * across both levels, while archiveIndex and archiveRecords build new archives in memory.
 */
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

  // The reference is the position just filled, so it stays right as long as items are only added
  // at the end.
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
  // Keys and values become objects of their own, and position i in NS.keys belongs to position i
  // in NS.objects. In a new table one entry takes 1 for the key, 2 for the value, 3 for the class
  // and 4 for the dictionary, which is the reference returned.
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
      // The stored time counts from 2001: 978307260 seconds since 1970 becomes 60.
      date["NS.time"] = *record.date - referenceDateOffset;
      date["$class"] = classReference("NSDate", "NSObject");
      fields.emplace_back("AppNotificationCreationDate", std::move(date));
    }
    return dictionary(fields);
  }
  PlistValue::Array& objects() { return objects_; }

  // Copies the table as it stands, so every object has to be added before this call.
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

// A missing file gives nothing, which callers take as an empty store, while a file that is present
// but malformed throws; append relies on the difference to avoid replacing a file it cannot parse.
std::optional<Opened> open(const std::string& path) {
  auto read = readPropertyListFile(path);
  if (read.missing) return std::nullopt;
  auto fail = [&] { throw std::runtime_error(path + " is not a keyed archive that can be extended"); };
  if (!read.value) throw std::runtime_error(path + " cannot be read: " + read.error);
  auto* top = read.value->dictionary();
  if (!top) fail();
  auto objects = top->find("$objects");
  auto header = top->find("$top");
  if (objects == top->end() || !objects->second.array() || header == top->end() || !header->second.dictionary()) fail();
  // The root must be a reference inside the table: with 5 objects, 4 is accepted and 5 fails.
  // Later code indexes with it unchecked.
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

// The app's directory as the index names it; nothing when it names none.
std::optional<std::string> directoryOf(const std::string& storeRoot, const std::string& bundleID) {
  auto indexPath = storeRoot + "/" + indexFile;
  auto index = open(indexPath);
  if (!index) return std::nullopt;
  auto& root = archivedRoot(*index, indexPath, true);
  const auto& keys = *root["NS.keys"].array();
  const auto& values = *root["NS.objects"].array();
  // Follows a reference to a string; anything else, or an index past the table, gives null and the
  // entry is skipped.
  auto at = [&](const PlistValue& ref) -> const std::string* {
    auto* uid = ref.uid();
    return uid && uid->index < index->objects.size() ? index->objects[uid->index].string() : nullptr;
  };
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    auto* name = at(keys[i]);
    auto* directory = at(values[i]);
    // The name becomes part of a path, so an empty or absolute one, or one with two dots in a row,
    // is passed over as if the entry were absent.
    if (name && directory && *name == bundleID && !directory->empty() && directory->front() != '/' &&
        directory->find("..") == std::string::npos)
      return *directory;
  }
  return std::nullopt;
}

// One archived record dictionary: the fields it holds, empty texts for the rest.
DeliveredRecord recordOf(const PlistValue::Array& objects, const PlistValue::Dictionary& entry) {
  auto at = [&](const PlistValue& ref) -> const PlistValue* {
    auto* uid = ref.uid();
    return uid && uid->index < objects.size() ? &objects[uid->index] : nullptr;
  };
  DeliveredRecord record;
  auto keys = entry.find("NS.keys"), values = entry.find("NS.objects");
  if (keys == entry.end() || values == entry.end() || !keys->second.array() || !values->second.array()) return record;
  for (std::size_t i = 0; i < keys->second.array()->size() && i < values->second.array()->size(); ++i) {
    auto* key = at((*keys->second.array())[i]);
    auto* value = at((*values->second.array())[i]);
    // Pairs with a dangling reference or a key that is no string are passed over, so one bad field
    // does not lose the record.
    if (!key || !key->string() || !value) continue;
    const auto& name = *key->string();
    auto text = value->string() ? *value->string() : std::string();
    if (name == "AppNotificationIdentifier") record.identifier = text;
    if (name == "AppNotificationTitle") record.title = text;
    if (name == "AppNotificationSubtitle") record.subtitle = text;
    if (name == "AppNotificationMessage") record.body = text;
    if (name == "SBSPushStoreNotificationThreadKey") record.threadIdentifier = text;
    // The reverse of the shift made on writing: an NS.time of 60 becomes 978307260. Without a
    // number the date stays unset.
    if (name == "AppNotificationCreationDate" && value->dictionary()) {
      auto time = value->dictionary()->find("NS.time");
      if (time != value->dictionary()->end() && time->second.number())
        record.date = *time->second.number() + referenceDateOffset;
    }
  }
  return record;
}

}  // namespace

std::optional<std::vector<DeliveredRecord>> read(const std::string& storeRoot, const std::string& bundleID) {
  std::error_code missing;
  // The lock file lives in this directory, so without the directory there is nothing to lock and
  // no records to return.
  if (!fs::exists(storeRoot, missing)) return std::vector<DeliveredRecord>{};
  try {
    FileLock lock(storeRoot + "/.store.lock");
    auto directory = directoryOf(storeRoot, bundleID);
    if (!directory) return std::vector<DeliveredRecord>{};
    auto recordsPath = storeRoot + "/" + *directory + "/" + recordsFile;
    auto records = open(recordsPath);
    // The index entry outlives removeAll, so a named directory without a records file is an
    // ordinary empty result.
    if (!records) return std::vector<DeliveredRecord>{};
    std::vector<DeliveredRecord> out;
    for (const auto& ref : *archivedRoot(*records, recordsPath, false)["NS.objects"].array()) {
      auto* uid = ref.uid();
      // A record that cannot be resolved fails the whole read; a shorter list would look complete.
      if (!uid || uid->index >= records->objects.size()) return std::nullopt;
      auto* entry = records->objects[uid->index].dictionary();
      if (!entry) return std::nullopt;
      out.push_back(recordOf(records->objects, *entry));
    }
    return out;
  } catch (const std::exception&) {
    // Exceptions from a malformed index or records file end here, so the caller sees nothing
    // rather than an empty list.
    return std::nullopt;
  }
}

void removeAll(const std::string& storeRoot, const std::string& bundleID) {
  std::error_code error;
  if (!fs::exists(storeRoot, error)) return;
  FileLock lock(storeRoot + "/.store.lock");
  // An index that cannot be read names no file, which is no removal.
  auto directory = directoryOf(storeRoot, bundleID);
  if (!directory) return;
  auto path = storeRoot + "/" + *directory + "/" + recordsFile;
  // remove also returns false for a file that is already absent, but then sets no error, so
  // clearing twice succeeds.
  if (!fs::remove(path, error) && error) throw std::runtime_error(path + " cannot be removed: " + error.message());
}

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
  // Each record is complete in the table before the array that refers to it, so the root comes
  // last.
  for (const auto& record : records) refs.emplace_back(std::in_place_type<PlistUID>, table.record(record));
  PlistValue::Dictionary array;
  array["NS.objects"] = std::move(refs);
  array["$class"] = table.classReference("NSMutableArray", "NSArray");
  auto root = table.add(std::move(array));
  return table.archive(root);
}

void append(const std::string& storeRoot, const std::string& bundleID, const DeliveredRecord& record) {
  // A new app's identifier is used unchanged as its directory name, so it has to be a single path
  // component.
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
    // The additions go into a copy, which leaves index, and the keys and values borrowed from it,
    // untouched during the search.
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
      // Looked up after both adds, since a growing table may move its items; index->root is the
      // same position in the copy.
      auto& tableRoot = std::get<PlistValue::Dictionary>(table.objects()[index->root].value);
      std::get<PlistValue::Array>(tableRoot["NS.keys"].value).push_back(keyRef);
      std::get<PlistValue::Array>(tableRoot["NS.objects"].value).push_back(valueRef);
      // The index is saved before the records file. Should writing a new records file then fail,
      // the entry merely names a directory without one, which read treats as empty and the next
      // append reuses.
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
    // Called for its check alone: it throws unless the root holds an array, which the std::get
    // calls below depend on.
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
