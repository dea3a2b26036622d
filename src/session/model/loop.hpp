// The body of the model thread.
#pragma once

#include "session/model/model.hpp"

namespace plaxon::session::model {

/// Runs until Stop, Handoff, a closed queue, a closed reply channel or a
/// grid-diff failure; names the calling thread "plaxond-vt". Holds the
/// share's lock while it handles requests.
void run_model_loop(ModelStart start, QueueReceiver<VtRequest> requests, std::shared_ptr<ModelShare> share);

}  // namespace plaxon::session::model
