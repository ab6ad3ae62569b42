// FakeHostPlatform - the fake platform as the module keeps it for a thread: a turn of its loop
// dispatches everything waiting, and never waits.
#pragma once

#include <memory>

#include "SMTPServer/control/HostPlatform.h"
#include "testkit/FakePlatform.h"

namespace smtp::testkit {

class FakeHostPlatform final : public HostPlatform {
 public:
  Platform& Get() override { return platform; }
  size_t RunOnce(int32_t) override { return platform.RunUntilIdle(); }

  // The one platform every thread gets.
  FakePlatform platform;
};

}  // namespace smtp::testkit
