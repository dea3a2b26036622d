// The simulator's log through the runtime's "log" tool run inside it: its
// standard output streams to a consumer; the operation waits for the tool.
#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/subprocess/RunningSubprocess.hpp"
#include "QZControlCore/target/TargetCommands.hpp"

namespace QZSimulatorControl {

class Simulator;

class ProcessLogOperation final : public QZControlCore::LogOperation {
 public:
  ProcessLogOperation(QZControlCore::RunningSubprocess process, std::string executable,
                      QZControlCore::ConsumerPtr consumer)
      : process_(std::move(process)), consumer_(std::move(consumer)), executable_(std::move(executable)) {}
  QZControlCore::ConsumerPtr consumer() const override { return consumer_; }
  const QZControlCore::RunningSubprocess& process() const { return process_; }
  void waitUntilCompleted() override { waitUntilCompleted({}); }
  /// Fails unless the tool exits 0; a cancelled wait ends the tool (SIGTERM,
  /// SIGKILL 5 seconds later) and fails with the cancellation.
  void waitUntilCompleted(std::stop_token cancel);

 private:
  QZControlCore::RunningSubprocess process_;
  QZControlCore::ConsumerPtr consumer_;
  std::string executable_;
};

class SimulatorLogCommands final : public QZControlCore::LogCommands {
 public:
  explicit SimulatorLogCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}
  /// Starts the tool and returns once it runs.
  std::shared_ptr<QZControlCore::LogOperation> tail(const std::vector<std::string>& arguments,
                                                    QZControlCore::ConsumerPtr consumer) override;
  /// "stream" in front unless the first word is one of the tool's subcommands.
  static std::vector<std::string> osLogArgumentsInsertStreamIfNeeded(const std::vector<std::string>& arguments);

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl
