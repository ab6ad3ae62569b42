// StageChain - the program's stage handlers composed in order: the session lines, the accepted
// recipients, each policy server, later filters and metrics, each a link that knows nothing of
// the others.
//
// A stage is asked of the links that handle it, one after another: a link is asked only once the
// earlier ones have accepted, and the first refusal is the stage's answer (a decision dropped
// unanswered drops the stage's). A link may answer later; the next is then asked when it does,
// with a copy of the request (the message's body included) taken before the stage's call
// returned. The Message stage passes on when every verdict of an answer accepts. Close goes to
// every link, in order.
#pragma once

#include <vector>

#include "SMTPServer/types/StageEvents.h"

namespace smtp::host {

class StageChain {
 public:
  // Appends a link; its empty handlers leave their stages to the others.
  void Add(StageEvents link) { links_.push_back(std::move(link)); }
  // The composed sink: a stage no link handles stays empty (passed by the component as accepted,
  // at no cost). Made anew from the links at each call; it does not refer to the chain.
  StageEvents Compose() const;

 private:
  std::vector<StageEvents> links_;
};

// Whether stages has a handler for any stage (a sink worth advising).
bool HandlesAny(const StageEvents& stages);

}  // namespace smtp::host
