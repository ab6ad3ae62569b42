// ControlModule - the module that serves the control: its count of live objects and locks, the
// class factory for our class id, and one platform per thread on which instances live.
//
// Hosts reach it through the C interface, which needs one module per loaded library: the shared
// library installs its own when loaded, a test installs one over the fake platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "SMTPServer/control/Guid.h"
#include "SMTPServer/control/HostPlatform.h"
#include "SMTPServer/types/Status.h"

namespace smtp {

class ClassFactory;

// The identifiers of the factory's interfaces, as hosts of such modules know them.
inline constexpr Guid UnknownInterfaceId{
    0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid ClassFactoryInterfaceId{
    0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class ControlModule {
 public:
  explicit ControlModule(HostPlatformFactory platforms) : platforms_(std::move(platforms)) {}
  ControlModule(const ControlModule&) = delete;
  ControlModule& operator=(const ControlModule&) = delete;

  // The module the C interface serves; null until one is installed.
  static ControlModule* Current();
  static void Install(ControlModule* module);

  // A new factory for classId (ours, and no other) through interface (the factory's or the
  // generic one); the caller releases it.
  Status GetClassObject(const Guid& classId, const Guid& interface, ClassFactory** factory);
  // Ok when no object lives and no lock is held; False otherwise.
  Status CanUnloadNow() const;
  void LockServer(bool lock);

  // Held by every object the module hands out (factories and instances): counts it, and for an
  // instance holds its thread's platform, made on the thread's first instance and dropped with
  // its last.
  class Lease {
   public:
    Lease(ControlModule& module, bool withPlatform);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ControlModule& Module() const { return module_; }
    HostPlatform& Platform() const { return *platform_; }

   private:
    ControlModule& module_;
    HostPlatform* platform_ = nullptr;
  };

  // One turn of the calling thread's loop (see HostPlatform::RunOnce). Fails with an SMTPError
  // when no instance lives on the thread. An instance released meanwhile, the thread's last,
  // keeps the platform until the turn is over.
  size_t RunOnce(int32_t timeoutMs);
  int32_t LiveObjects() const { return objects_; }

 private:
  struct ThreadPlatform {
    std::unique_ptr<HostPlatform> platform;
    int32_t instances = 0;
    int32_t running = 0;  // turns of the loop under way, nested
  };
  HostPlatform& AttachThread();
  void DetachThread();
  // The thread's entry; null when none. Called under mutex_.
  ThreadPlatform* ThisThread();

  HostPlatformFactory platforms_;
  std::atomic<int32_t> objects_{0};
  std::atomic<int32_t> locks_{0};
  std::mutex mutex_;  // guards threads_
  std::map<std::thread::id, ThreadPlatform> threads_;
};

}  // namespace smtp
