// ClassFactory and ControlObject - creating instances and holding them to their thread.
#include "SMTPServer/control/ClassFactory.h"

#include <new>

namespace smtp {

// The result of the atomic decrement decides, not a second read of refs_: when two threads release
// together, just one of them sees 0 and deletes. After the delete only the local count may be
// touched.
int32_t ClassFactory::Release() {
  int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

Status ClassFactory::CreateInstance(const void* outer, std::unique_ptr<ControlObject>& instance,
                                    ErrorInfo& error) {
  if (outer) {
    error = {0, "SMTPServer cannot be aggregated into another object"};
    return status::NoAggregation;
  }
  try {
    // Assigned only once the constructor has finished, so on a failure the caller's instance keeps
    // what it held and error says why.
    instance = std::make_unique<ControlObject>(lease_.Module());
    return status::Ok;
  } catch (const SMTPError& e) {
    error = {static_cast<int32_t>(e.Number()), std::string("creating SMTPServer: ") + e.what()};
    return StatusOf(e);
  } catch (const std::bad_alloc&) {
    error = {0, "creating SMTPServer: out of memory"};
    return status::OutOfMemory;
  } catch (const std::exception& e) {
    error = {0, std::string("creating SMTPServer: ") + e.what()};
    return status::Failed;
  }
}

Status ClassFactory::LockServer(bool lock) {
  // The lock is counted in the module, not in this factory, so it still holds after the factory is
  // released.
  lease_.Module().LockServer(lock);
  return status::Ok;
}

Status ControlObject::CheckThread(ErrorInfo& error) const {
  if (std::this_thread::get_id() == owner_) return status::Ok;
  error = {static_cast<int32_t>(ErrorNumber::WrongThread),
           "SMTPServer called from a thread that does not own it; make every call on the thread "
           "that created the instance and runs its loop"};
  return status::WrongThread;
}

}  // namespace smtp
