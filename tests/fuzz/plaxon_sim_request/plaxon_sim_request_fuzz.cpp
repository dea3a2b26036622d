// plaxon-sim's request lines: a line is a request only when it is a JSON
// object with an integer "id" and a text "op"; every typed getter either
// gives a value within its limit or fails with the server's own error, and
// a touch path keeps within its sample and time limits.
#include <cmath>
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "plaxon-sim/Request.hpp"

namespace {

using namespace PlaxonSim;
using plaxon::fuzz::check;

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const HelperError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = plaxon::fuzz::text(data, size);
  const auto request = Request::parse(line);
  if (!request) return 0;
  check(request->parameters().is_object(), "parameters are an object");
  check(request->parameters().at("op").get<std::string>() == request->op(), "op read as given");
  for (const auto& [key, value] : request->parameters().items()) {
    guarded([&] {
      if (auto text = request->optionalString(key)) check(!text->empty() && request->string(key) == *text, "string");
    });
    guarded([&] {
      if (auto n = request->optionalNumber(key))
        check(std::isfinite(*n) && std::fabs(*n) <= numberLimit && request->number(key) == *n, "number in range");
    });
    guarded([&] {
      if (auto d = request->duration(key)) check(std::isfinite(*d) && std::fabs(*d) <= durationLimit, "duration");
    });
    if (value.is_object()) (void)sampleDelay(value);
  }
  guarded([&] { (void)point(*request); });
  guarded([&] { (void)button(request->optionalString("button").value_or("home")); });
  guarded([&] {
    double total = 0;
    for (const auto& sample : pathSamples(*request, "path")) {
      check(std::isfinite(sample.x) && std::isfinite(sample.y) && sample.delay >= 0, "finite samples");
      total += sample.delay;
    }
    check(total <= pathLimit + 1e-9, "a path within its time limit");
  });
  return 0;
}
