// ControlModule - counts, the factory lookup and the platforms of the threads.
#include "SMTPServer/control/ControlModule.h"

#include "SMTPServer/control/ClassFactory.h"
#include "SMTPServer/control/TypeLibrary.h"

namespace smtp {
namespace {

// The one module of this library. A module is per library by nature, so this is the one place
// where the C interface finds it.
std::atomic<ControlModule*> installed{nullptr};

}  // namespace

ControlModule* ControlModule::Current() {
  return installed.load();
}
void ControlModule::Install(ControlModule* module) {
  installed.store(module);
}

Status ControlModule::GetClassObject(const Guid& classId, const Guid& interface,
                                     ClassFactory** factory) {
  if (!factory) return status::NullPointer;
  *factory = nullptr;
  if (classId != ClassId) return status::ClassNotAvailable;
  if (interface != ClassFactoryInterfaceId && interface != UnknownInterfaceId) {
    return status::NoInterface;
  }
  *factory = new ClassFactory(*this);
  return status::Ok;
}

Status ControlModule::CanUnloadNow() const {
  return objects_ == 0 && locks_ == 0 ? status::Ok : status::False;
}

void ControlModule::LockServer(bool lock) {
  if (lock) {
    ++locks_;
  } else if (locks_ > 0) {
    --locks_;
  }
}

ControlModule::Lease::Lease(ControlModule& module, bool withPlatform) : module_(module) {
  if (withPlatform) platform_ = &module_.AttachThread();
  ++module_.objects_;
}

ControlModule::Lease::~Lease() {
  if (platform_) module_.DetachThread();
  --module_.objects_;
}

HostPlatform& ControlModule::AttachThread() {
  std::lock_guard lock(mutex_);
  auto& entry = threads_[std::this_thread::get_id()];
  if (!entry.platform) {
    try {
      entry.platform = platforms_();
    } catch (...) {
      threads_.erase(std::this_thread::get_id());
      throw;
    }
  }
  ++entry.instances;
  return *entry.platform;
}

ControlModule::ThreadPlatform* ControlModule::ThisThread() {
  auto it = threads_.find(std::this_thread::get_id());
  return it == threads_.end() ? nullptr : &it->second;
}

void ControlModule::DetachThread() {
  std::unique_ptr<HostPlatform> last;
  {
    std::lock_guard lock(mutex_);
    ThreadPlatform* entry = ThisThread();
    if (!entry || --entry->instances > 0 || entry->running > 0) return;
    last = std::move(entry->platform);
    threads_.erase(std::this_thread::get_id());
  }
  // Destroyed outside the lock: a platform going down may take its time.
}

size_t ControlModule::RunOnce(int32_t timeoutMs) {
  HostPlatform* platform = nullptr;
  {
    std::lock_guard lock(mutex_);
    ThreadPlatform* entry = ThisThread();
    if (!entry) {
      throw SMTPError(ErrorNumber::InvalidArgument,
                      "no SMTPServer lives on this thread: create one before running its loop");
    }
    ++entry->running;
    platform = entry->platform.get();
  }
  // The platform stays while running > 0, whatever the handlers release.
  struct Leave {
    ControlModule& module;
    ~Leave() {
      std::unique_ptr<HostPlatform> last;
      std::lock_guard lock(module.mutex_);
      ThreadPlatform* entry = module.ThisThread();
      if (--entry->running == 0 && entry->instances == 0) {
        last = std::move(entry->platform);
        module.threads_.erase(std::this_thread::get_id());
      }
    }
  } leave{*this};
  return platform->RunOnce(timeoutMs);
}

}  // namespace smtp
