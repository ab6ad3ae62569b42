// ClassFactory - makes instances of our class for a host; reference counted, as hosts of such
// modules expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "SMTPServer/control/ControlModule.h"
#include "SMTPServer/control/ControlObject.h"
#include "SMTPServer/types/Status.h"

namespace smtp {

class ClassFactory {
 public:
  // Starts with one reference, the caller's.
  explicit ClassFactory(ControlModule& module) : lease_(module, false) {}

  void AddRef() { ++refs_; }
  // Deletes the factory with its last reference; returns the references left.
  int32_t Release();

  // A new instance on the calling thread. An outer object (aggregation) is not supported.
  Status CreateInstance(const void* outer, std::unique_ptr<ControlObject>& instance,
                        ErrorInfo& error);
  // While locked, the module cannot unload even with no object alive.
  Status LockServer(bool lock);

 private:
  ~ClassFactory() = default;

  ControlModule::Lease lease_;
  std::atomic<int32_t> refs_{1};
};

}  // namespace smtp
