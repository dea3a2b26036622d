// Keeping the terminal model's answers in step with the write token: the
// writer's answer settings are the ones in force; carried answers hold only
// until the token first moves, and a former writer's answers never outlive
// its turn.
#include "session/core.hpp"

namespace plaxon::session {

namespace {

vt::Rgb to_vt(const Rgb& c) { return vt::Rgb{c.red, c.green, c.blue}; }

std::optional<vt::Rgb> to_vt(const std::optional<Rgb>& c) {
  return c ? std::optional<vt::Rgb>(to_vt(*c)) : std::nullopt;
}

// Colours the client left unset stay unset here, so the model can tell "no answer given" from
// black.
model::VtAnswers to_vt_answers(const AnswerSettings& a) {
  model::VtAnswers out;
  out.xtversion = a.xtversion;
  if (a.palette) {
    out.palette.emplace();
    for (const Rgb& c : *a.palette) out.palette->push_back(to_vt(c));
  }
  out.foreground = to_vt(a.foreground);
  out.background = to_vt(a.background);
  out.cursor = to_vt(a.cursor);
  // Three values: dark true gives 1, dark false gives 0, and a client that did not say gives 2.
  out.scheme = a.dark ? (*a.dark ? 1 : 0) : 2;
  return out;
}

}  // namespace

// The writer's own settings come first. Carried ones fill in only before the first move of the
// token; after it, a writer without settings yields none.
std::optional<AnswerSettings> AnswerSync::in_force(const std::optional<AnswerSettings>& writer_answers) const {
  if (writer_answers) return writer_answers;
  if (!writer_moved_) return carried_;
  return std::nullopt;
}

AnswerSync::Changes AnswerSync::sync(const std::optional<AnswerSettings>& in_force, bool has_writer) {
  Changes changes;
  // The outer optional says whether the model was told anything, the inner one what. Going from
  // settings to none asks for defaults; a first call with none only records it, as there is
  // nothing to undo.
  if (!sent_answers_ || *sent_answers_ != in_force) {
    if (in_force)
      changes.answers = in_force;
    else if (sent_answers_ && *sent_answers_)
      changes.defaults = true;
    sent_answers_ = in_force;
  }
  const bool answering = answering_allowed_ && in_force.has_value();
  // An unset optional differs from both true and false, so the first sync always reports this, and
  // likewise the host answers below.
  if (sent_answering_ != answering) {
    changes.answering = answering;
    sent_answering_ = answering;
  }
  const bool host = !has_writer;
  if (sent_host_answers_ != host) {
    changes.host_answers = host;
    sent_host_answers_ = host;
  }
  return changes;
}

std::optional<AnswerSettings> SessionCore::answers_in_force() const {
  const AttachedClient* writer = nullptr;
  if (const auto& id = attachments_.writer()) writer = attachments_.find(*id);
  return answer_sync_.in_force(writer ? writer->answers : std::nullopt);
}

void SessionCore::allow_answering() {
  answer_sync_.allow_answering();
  sync_vt_answers();
}

void SessionCore::sync_vt_answers() {
  // Returns before sync(), which would otherwise record changes as sent that the model never got.
  if (vt_failure_) return;
  // sync() already counts these changes as delivered and will not repeat them, so each one must be
  // forwarded below.
  const auto changes = answer_sync_.sync(answers_in_force(), attachments_.writer().has_value());
  if (changes.answers)
    to_model(model::request::Answers{to_vt_answers(*changes.answers)});
  else if (changes.defaults)
    to_model(model::request::WriterChanged{});  // back to the model's own defaults
  if (changes.answering) to_model(model::request::Answering{*changes.answering});
  if (changes.host_answers) to_model(model::request::HostAnswers{*changes.host_answers});
}

}  // namespace plaxon::session
