// AsioContext - the Asio io_context under a platform's loop, for the OS layer's sockets and timers
// and for a host that runs Asio work of its own (signals, sockets) on the component's thread.
//
// The one installed header that needs Asio's headers; hosts that do not include it build
// without them. Its completions run inside the loop's turns, like the component's own.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "os/AsioLoop.h"
#include "os/AsioPlatform.h"

namespace smtp::os {

struct AsioLoop::Io {
  asio::io_context context;
  // Without work an io_context stops, and every later poll would return at once.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
};

inline asio::io_context& AsioContext(AsioLoop& loop) {
  return loop.Asio().context;
}

inline asio::io_context& AsioContext(AsioPlatform& platform) {
  return AsioContext(platform.Loop());
}

}  // namespace smtp::os
