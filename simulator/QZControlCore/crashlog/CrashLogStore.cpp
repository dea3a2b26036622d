/*
 * Keeps parsed crash reports in memory by file name and lets callers wait for the next one that
 * fits a predicate. Ingestion goes from a path or bytes through parsing to store(), which inserts
 * the record under the lock and then posts it on the default notification centre. CrashLogListener
 * waits for that post, so it learns of a report only once a store ingests it. CrashLogNotifier
 * instead polls the directories itself and hands the report it returns to its own store.
 */
#include "QZControlCore/crashlog/CrashLogStore.hpp"

#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "QZControlCore/io/Files.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

CrashLogPredicate CrashLogPredicate::all() {
  return {"all", [](const CrashLogInfo&) { return true; }};
}
CrashLogPredicate CrashLogPredicate::none() {
  return {"none", [](const CrashLogInfo&) { return false; }};
}
CrashLogPredicate CrashLogPredicate::processIdentifier(std::int32_t pid) {
  return {"processIdentifier == " + std::to_string(pid),
          [pid](const CrashLogInfo& i) { return i.processIdentifier == pid; }};
}
CrashLogPredicate CrashLogPredicate::newer(TimePoint date) {
  return {"date > " + defaultDateText(date), [date](const CrashLogInfo& i) { return date < i.date; }};
}
// As the plain negation of newer, this also matches a record dated exactly `date`.
CrashLogPredicate CrashLogPredicate::older(TimePoint date) { return !newer(date); }
CrashLogPredicate CrashLogPredicate::identifier(std::string identifier) {
  return {"identifier == " + identifier, [identifier](const CrashLogInfo& i) { return i.identifier == identifier; }};
}
CrashLogPredicate CrashLogPredicate::name(std::string name) {
  return {"name == " + name, [name](const CrashLogInfo& i) { return i.name() == name; }};
}
// Either sign is enough: the UDID somewhere in the executable path, or a coalition name equal to
// the prefix plus the UDID.
CrashLogPredicate CrashLogPredicate::simulatorUDID(std::string udid) {
  return {"simulator == " + udid, [udid](const CrashLogInfo& i) {
            return i.executablePath.find(udid) != std::string::npos ||
                   (i.coalitionName && *i.coalitionName == "com.apple.CoreSimulator.SimDevice." + udid);
          }};
}
CrashLogPredicate CrashLogPredicate::executablePathContains(std::string text) {
  return {"executablePath contains " + text,
          [text](const CrashLogInfo& i) { return i.executablePath.find(text) != std::string::npos; }};
}
// An empty list matches every record, and a single predicate comes back unchanged, without
// brackets. Chaining operator&& nests the descriptions, so a && b && c reads "((a && b) && c)".
CrashLogPredicate CrashLogPredicate::allOf(std::vector<CrashLogPredicate> predicates) {
  if (predicates.empty()) return all();
  if (predicates.size() == 1) return predicates[0];
  std::string description = "(";
  for (std::size_t i = 0; i < predicates.size(); ++i) description += (i ? " && " : "") + predicates[i].description;
  description += ")";
  return {description, [predicates](const CrashLogInfo& info) {
            for (const auto& p : predicates) {
              if (!p.test(info)) return false;
            }
            return true;
          }};
}
CrashLogPredicate operator!(const CrashLogPredicate& predicate) {
  return {"!(" + predicate.description + ")", [test = predicate.test](const CrashLogInfo& i) { return !test(i); }};
}
CrashLogPredicate operator&&(const CrashLogPredicate& a, const CrashLogPredicate& b) {
  return CrashLogPredicate::allOf({a, b});
}

CrashLogListener::CrashLogListener(CrashLogPredicate predicate) : shared_(std::make_shared<Shared>()) {
  // The callback holds only a weak reference, so its registration in the centre does not keep the
  // shared state alive.
  std::weak_ptr<Shared> weak = shared_;
  // Held until the token is stored: a callback arriving on another thread meanwhile waits for this
  // lock and then finds the token to remove.
  std::lock_guard guard(shared_->lock);
  shared_->observer = NotificationCenter::defaultCenter().addObserver(
      CrashLogAppeared, [weak, predicate = std::move(predicate)](const std::any& object) {
        auto info = std::any_cast<CrashLogInfoPtr>(&object);
        if (!info || !*info || !predicate.test(**info)) return;
        auto shared = weak.lock();
        if (!shared) return;
        std::optional<NotificationCenter::Token> token;
        {
          std::lock_guard lock(shared->lock);
          // Whoever swaps the token out, this callback or stopObserving, is the one that removes
          // the observer, so it is removed once.
          token.swap(shared->observer);
        }
        if (token) NotificationCenter::defaultCenter().removeObserver(*token);
        shared->appeared->happen(*info);
      });
}

CrashLogListener::~CrashLogListener() { stopObserving(); }

void CrashLogListener::stopObserving() {
  std::optional<NotificationCenter::Token> token;
  {
    std::lock_guard lock(shared_->lock);
    token.swap(shared_->observer);
  }
  if (token) NotificationCenter::defaultCenter().removeObserver(*token);
}

CrashLogInfoPtr CrashLogListener::next(std::stop_token cancel) {
  // If `cancel` has already stopped, this callback runs at once inside the constructor, so the
  // wait below meets a failed event instead of blocking.
  std::stop_callback onCancel(cancel, [this] {
    stopObserving();
    shared_->appeared->fail(CancellationError());
  });
  return shared_->appeared->waitIgnoringCancellation();
}

CrashLogInfoPtr CrashLogStore::store(CrashLogInfoPtr record) {
  {
    // Check and insert in one step: a record is stored and announced once,
    // however many threads ingest the same report at the same time.
    std::lock_guard guard(lock_);
    if (!ingested_.emplace(record->name(), record).second) return nullptr;
  }
  // The lock is released by now, so an observer run by the post can call back into the store
  // without deadlocking on its non-recursive mutex.
  logger_->log("Ingesting Crash Log " + record->description());
  NotificationCenter::defaultCenter().post(CrashLogAppeared, record);
  return record;
}

CrashLogInfoPtr CrashLogStore::ingestCrashLog(const std::string& path) {
  std::string name = lastPathComponent(path);
  {
    // Saves reading a report whose name is known. The lock is not held during the read, so two
    // threads may both pass here; store() then decides between them.
    std::lock_guard guard(lock_);
    if (ingested_.contains(name)) return nullptr;
  }
  try {
    if (::access(path.c_str(), R_OK) == 0) {
      if (auto text = readWholeFile(path))
        return store(CrashLogInfo::fromCrashLogData(Data(text->begin(), text->end()), path));
    }
  } catch (const ControlCoreError&) {}
  logger_->log("Could not obtain crash info for " + path);
  return nullptr;
}

std::vector<CrashLogInfoPtr> CrashLogStore::ingestAllExistingInDirectory() {
  std::vector<CrashLogInfoPtr> records;
  for (const auto& directory : directories_) {
    for (const auto& path : CrashLogFiles::listDirectory(directory)) {
      if (auto record = ingestCrashLog(path)) records.push_back(record);
    }
  }
  return records;
}

CrashLogInfoPtr CrashLogStore::ingestCrashLogData(const Data& data, const std::string& name) {
  // The name becomes a file directly inside a report directory, so it must be one plain component;
  // the ".." test also refuses a name like "a..b".
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos || name == ".") {
    return nullptr;
  }
  if (ingestedCrashLog(name)) return nullptr;
  std::string reportText(data.begin(), data.end());
  if (!isValidUtf8(reportText)) return nullptr;
  try {
    // A trial parse whose result is dropped: text the parser rejects is turned away before a file
    // is written.
    CrashLogInfo::fromCrashLogString(reportText, "", preferredCrashLogParser(reportText));
  } catch (const CrashLogError&) {
    return nullptr;
  }
  for (const auto& directory : directories_) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) continue;
    auto target = (fs::path(directory) / name).string();
    try {
      writeAtomically(target, reportText, {.mode = 0666});
    } catch (const std::system_error&) {
      continue;
    }
    // Reads the written file back, so the record carries its real path. The first successful write
    // ends the search, whatever this returns.
    return ingestCrashLog(target);
  }
  return nullptr;
}

CrashLogInfoPtr CrashLogStore::ingestedCrashLog(const std::string& name) const {
  std::lock_guard guard(lock_);
  auto found = ingested_.find(name);
  return found == ingested_.end() ? nullptr : found->second;
}

std::vector<CrashLogInfoPtr> CrashLogStore::ingestedCrashLogs(const CrashLogPredicate& predicate) const {
  std::vector<CrashLogInfoPtr> all;
  {
    // Only the pointers are copied under the lock; the predicate runs after it is released and may
    // use the store itself.
    std::lock_guard guard(lock_);
    for (const auto& [name, record] : ingested_) all.push_back(record);
  }
  std::vector<CrashLogInfoPtr> matching;
  for (const auto& record : all) {
    if (predicate.test(*record)) matching.push_back(record);
  }
  return matching;
}

// The predicate runs with the lock held, so it must not call into this store. Only map entries go;
// the report files stay, and a pruned name can be ingested again.
std::vector<CrashLogInfoPtr> CrashLogStore::pruneCrashLogs(const CrashLogPredicate& predicate) {
  std::lock_guard guard(lock_);
  std::vector<CrashLogInfoPtr> removed;
  for (auto it = ingested_.begin(); it != ingested_.end();) {
    if (predicate.test(*it->second)) {
      removed.push_back(it->second);
      it = ingested_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::unique_ptr<CrashLogListener> CrashLogStore::listenForNextCrashLog(const CrashLogPredicate& predicate) {
  return std::make_unique<CrashLogListener>(predicate);
}

// Listening starts with this call, so records ingested earlier are not returned.
CrashLogInfoPtr CrashLogStore::nextCrashLog(const CrashLogPredicate& predicate, std::stop_token cancel) {
  CrashLogListener listener(predicate);
  return listener.next(cancel);
}

// store_ is declared before directories_ and is initialised first, so it has to copy the list that
// is moved from afterwards.
CrashLogNotifier::CrashLogNotifier(LoggerPtr logger, std::vector<std::string> directories)
    : store_(directories, std::move(logger)),
      directories_(std::move(directories)),
      sinceDate_(std::chrono::system_clock::now().time_since_epoch().count()) {}

CrashLogNotifier& CrashLogNotifier::sharedInstance() {
  static CrashLogNotifier notifier(ControlCoreGlobalConfiguration::defaultLogger());
  return notifier;
}

CrashLogInfoPtr CrashLogNotifier::nextCrashLog(const CrashLogPredicate& predicate, std::stop_token cancel) {
  // The threshold belongs to this call, so a later caller cannot move it.
  TimePoint threshold = std::chrono::system_clock::now();
  sinceDate_ = threshold.time_since_epoch().count();
  std::mutex sleepLock;
  std::condition_variable_any wake;
  while (true) {
    if (cancel.stop_requested()) throw CancellationError();
    std::vector<CrashLogInfoPtr> candidates;
    for (const auto& directory : directories_) {
      for (const auto& path : CrashLogFiles::listDirectory(directory)) {
        if (!CrashLogFiles::isCandidate(path, threshold)) continue;
        // A report that cannot be read or parsed now is skipped for this round and tried again at
        // the next poll.
        try {
          candidates.push_back(CrashLogInfo::readCrashLog(path));
        } catch (const ControlCoreError&) {}
      }
    }
    for (const auto& record : candidates) {
      if (predicate.test(*record)) {
        // The result is ignored because it is null for a name the store already knows; the record
        // parsed here is returned either way.
        store_.ingestCrashLog(record->crashPath);
        return record;
      }
    }
    std::unique_lock lock(sleepLock);
    // The predicate is constantly false, so the wait ends after 100 ms or as soon as `cancel`
    // stops, and the check at the loop's head then throws.
    wake.wait_for(lock, cancel, std::chrono::milliseconds(100), [] { return false; });
  }
}

}  // namespace QZControlCore
