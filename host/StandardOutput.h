// StandardOutput - file descriptor 1 as a stream with no buffer of its own: each write is a
// write(2), so that a failure leaves the system's errno and nothing waits in a buffer at exit.
// It is never destroyed: a writer left blocked on a reader that does not read may hold it while
// the process ends.
#pragma once

#include <ostream>

namespace smtp::host {

std::ostream& StandardOutput();

}  // namespace smtp::host
