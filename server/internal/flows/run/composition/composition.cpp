/*
 * Hands a step's work to the run loop's callbacks: a subflow is run and its outcome copied into
 * the step, or a picture is taken and filed.
 */
#include "server/internal/flows/run/composition/composition.h"

namespace morvalix::flows::run::composition {

command::Outcome Run(const command::Context& c) {
  flowfile::Subflow input;
  if (auto r = c.step.Decode(input); !r) return command::Outcome::Failed(r.error());
  command::Ran ran = c.run(input);
  command::Outcome out;
  out.step.subflow = ran.flow;
  // Any status but passed is copied, so a subflow awaiting judgement leaves its calling step
  // awaiting it too.
  if (ran.flow && ran.flow->status != report::kPassed) {
    out.step.status = ran.flow->status;
    out.step.code = ran.flow->code;
  }
  out.error = std::move(ran.error);
  return out;
}

command::Outcome Check(const command::Context& c) {
  auto png = c.device->Screenshot(c.ctx);
  if (!png) return command::Outcome::Failed(png.error());
  command::Outcome out;
  out.step.status = std::string(report::kAwaitingJudgement);
  out.step.screenshot = c.capture(std::move(*png));
  return out;
}

}  // namespace morvalix::flows::run::composition
