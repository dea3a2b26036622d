// Which answer settings the terminal model answers with, and what it has
// been told so far: the writer's settings are in force; carried ones hold
// only until the write token first moves. The core turns the changes into
// model requests (answers.cpp).
#pragma once

#include <optional>

#include "session/answer_settings.hpp"

namespace plaxon::session {

class AnswerSync {
 public:
  /// What the model must be told to be in step; empty members: no change.
  struct Changes {
    std::optional<AnswerSettings> answers;  ///< answer with these
    bool defaults = false;                  ///< back to the model's own answers
    std::optional<bool> answering;
    std::optional<bool> host_answers;
  };

  /// Answers in force before any writer has its own (carried ones).
  void set_carried(std::optional<AnswerSettings> answers) { carried_ = std::move(answers); }
  /// The token has moved: carried answers give way.
  void writer_moved() { writer_moved_ = true; }
  void allow_answering() { answering_allowed_ = true; }

  /// The answers in force given the writer's own (none when there is no
  /// writer or it has none).
  std::optional<AnswerSettings> in_force(const std::optional<AnswerSettings>& writer_answers) const;
  /// Records what the model is told now and returns it.
  Changes sync(const std::optional<AnswerSettings>& in_force, bool has_writer);

 private:
  std::optional<AnswerSettings> carried_;
  bool writer_moved_ = false;
  bool answering_allowed_ = false;
  std::optional<std::optional<AnswerSettings>> sent_answers_;
  std::optional<bool> sent_answering_, sent_host_answers_;
};

}  // namespace plaxon::session
