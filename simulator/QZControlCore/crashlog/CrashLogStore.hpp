// Crash-log predicates, the in-memory store of ingested reports (keyed by
// file name, announcing each new record once on the default notification
// centre), listeners for the next matching record, the notifier that polls
// the report directories, and the crash-log commands of a target.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/crashlog/CrashLogInfo.hpp"
#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/NotificationCenter.hpp"

namespace QZControlCore {

class AsyncFileContainer;

struct CrashLogPredicate {
  std::string description;
  std::function<bool(const CrashLogInfo&)> test;

  bool matches(const CrashLogInfo& info) const { return test(info); }

  static CrashLogPredicate all();
  static CrashLogPredicate none();
  static CrashLogPredicate processIdentifier(std::int32_t pid);
  static CrashLogPredicate newer(TimePoint date);
  static CrashLogPredicate older(TimePoint date);
  static CrashLogPredicate identifier(std::string identifier);
  static CrashLogPredicate name(std::string name);
  static CrashLogPredicate simulatorUDID(std::string udid);
  static CrashLogPredicate executablePathContains(std::string text);
  static CrashLogPredicate allOf(std::vector<CrashLogPredicate> predicates);
};
CrashLogPredicate operator!(const CrashLogPredicate& predicate);
CrashLogPredicate operator&&(const CrashLogPredicate& a, const CrashLogPredicate& b);

/// The name of the notification posted for every newly ingested record.
inline constexpr const char* CrashLogAppeared = "CrashLogAppeared";

class CrashLogListener {
 public:
  /// Starts listening on the default centre at once.
  explicit CrashLogListener(CrashLogPredicate predicate);
  ~CrashLogListener();
  CrashLogListener(const CrashLogListener&) = delete;
  CrashLogListener& operator=(const CrashLogListener&) = delete;

  /// The first matching record announced after construction. Throws
  /// CancellationError when `cancel` stops first; the outcome then stays.
  CrashLogInfoPtr next(std::stop_token cancel = {});

 private:
  void stopObserving();
  struct Shared {
    std::mutex lock;
    std::optional<NotificationCenter::Token> observer;
    AsyncEventPtr<CrashLogInfoPtr> appeared = std::make_shared<AsyncEvent<CrashLogInfoPtr>>();
  };
  std::shared_ptr<Shared> shared_;
};

class CrashLogStore {
 public:
  CrashLogStore(std::vector<std::string> directories, LoggerPtr logger)
      : directories_(std::move(directories)), logger_(std::move(logger)) {}

  const std::vector<std::string>& directories() const { return directories_; }
  /// The new record; nothing when the name is known or the report unreadable.
  CrashLogInfoPtr ingestCrashLog(const std::string& path);
  std::vector<CrashLogInfoPtr> ingestAllExistingInDirectory();
  /// Writes the report into the first directory that takes it and ingests
  /// it. Names holding "/" or ".." are refused.
  CrashLogInfoPtr ingestCrashLogData(const Data& data, const std::string& name);
  CrashLogInfoPtr ingestedCrashLog(const std::string& name) const;
  std::vector<CrashLogInfoPtr> ingestedCrashLogs(const CrashLogPredicate& predicate) const;
  std::vector<CrashLogInfoPtr> pruneCrashLogs(const CrashLogPredicate& predicate);
  std::unique_ptr<CrashLogListener> listenForNextCrashLog(const CrashLogPredicate& predicate);
  CrashLogInfoPtr nextCrashLog(const CrashLogPredicate& predicate, std::stop_token cancel = {});

 private:
  CrashLogInfoPtr store(CrashLogInfoPtr record);
  std::vector<std::string> directories_;
  LoggerPtr logger_;
  mutable std::mutex lock_;
  std::map<std::string, CrashLogInfoPtr> ingested_;
};

class CrashLogNotifier {
 public:
  /// A store over `directories` (default: both report directories).
  explicit CrashLogNotifier(LoggerPtr logger,
                            std::vector<std::string> directories = CrashLogInfo::diagnosticReportsPaths());
  static CrashLogNotifier& sharedInstance();

  CrashLogStore& store() { return store_; }
  TimePoint sinceDate() const { return TimePoint(TimePoint::duration(sinceDate_.load())); }
  /// Polls the directories every 100 ms for a report modified on or after
  /// the moment of this call that matches; each call keeps its own threshold.
  CrashLogInfoPtr nextCrashLog(const CrashLogPredicate& predicate, std::stop_token cancel = {});

 private:
  CrashLogStore store_;
  std::vector<std::string> directories_;
  std::atomic<TimePoint::rep> sinceDate_;
};

class CrashLogCommands {
 public:
  virtual ~CrashLogCommands() = default;
  virtual std::vector<CrashLogInfoPtr> crashes(const CrashLogPredicate& predicate, bool useCache) = 0;
  virtual CrashLogInfoPtr notifyOfCrash(const CrashLogPredicate& predicate) = 0;
  virtual std::vector<CrashLogInfoPtr> prune(const CrashLogPredicate& predicate) = 0;
  virtual void withFiles(const std::function<void(AsyncFileContainer&)>& body) = 0;
};

}  // namespace QZControlCore
