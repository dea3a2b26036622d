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
  out.scheme = a.dark ? (*a.dark ? 1 : 0) : 2;
  return out;
}

}  // namespace

std::optional<AnswerSettings> SessionCore::answers_in_force() const {
  if (writer_)
    if (auto it = attachments_.find(*writer_); it != attachments_.end() && it->second.answers)
      return it->second.answers;
  if (!writer_moved_) return carried_answers_;
  return std::nullopt;
}

void SessionCore::allow_answering() {
  answering_allowed_ = true;
  sync_vt_answers();
}

void SessionCore::sync_vt_answers() {
  if (vt_failure_ || !effects_.send_model) return;
  const std::optional<AnswerSettings> in_force = answers_in_force();
  if (!sent_answers_ || *sent_answers_ != in_force) {
    if (in_force)
      to_model(model::request::Answers{to_vt_answers(*in_force)});
    else if (sent_answers_ && *sent_answers_)
      to_model(model::request::WriterChanged{});  // back to the model's own defaults
    sent_answers_ = in_force;
  }
  const bool answering = answering_allowed_ && in_force.has_value();
  if (sent_answering_ != answering) {
    to_model(model::request::Answering{answering});
    sent_answering_ = answering;
  }
  const bool host = !writer_.has_value();
  if (sent_host_answers_ != host) {
    to_model(model::request::HostAnswers{host});
    sent_host_answers_ = host;
  }
}

}  // namespace plaxon::session
