/*
 * Checks how a module hands out its class factory, when it says it may be unloaded, and how the
 * instances its factory makes are bound to threads. A test gets a factory from the module, creates
 * instances through it and releases the factory itself, while instances end with their unique_ptr.
 * The module's state shows from outside in two ways: CanUnloadNow reflects live objects and locks,
 * and platformsMade counts how often a platform had to be built for a thread.
 */
#include "SMTPServer/control/ControlModule.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "SMTPServer/control/ClassFactory.h"
#include "SMTPServer/control/TypeLibrary.h"
#include "testkit/FakeHostPlatform.h"

namespace smtp {
namespace {

class ControlModuleTest : public ::testing::Test {
 protected:
  // The returned factory carries one reference that now belongs to the test, so each call needs
  // one matching Release.
  ClassFactory* Factory() {
    ClassFactory* factory = nullptr;
    EXPECT_EQ(module.GetClassObject(ClassId, ClassFactoryInterfaceId, &factory), status::Ok);
    return factory;
  }
  std::unique_ptr<ControlObject> Create(ClassFactory& factory) {
    std::unique_ptr<ControlObject> instance;
    ErrorInfo error;
    EXPECT_EQ(factory.CreateInstance(nullptr, instance, error), status::Ok) << error.Description;
    return instance;
  }

  // Declared before the module because the lambda below increments it; it is therefore initialised
  // first and outlives the module.
  int platformsMade = 0;
  ControlModule module{[this] {
    ++platformsMade;
    return std::make_unique<testkit::FakeHostPlatform>();
  }};
};

TEST_F(ControlModuleTest, ServesAFactoryForOurClassIdOnly) {
  struct Case {
    const char* label;
    Guid classId;
    Guid interface;
    Status expected;
  };
  const Case cases[] = {
      {"our class, factory interface", ClassId, ClassFactoryInterfaceId, status::Ok},
      {"our class, generic interface", ClassId, UnknownInterfaceId, status::Ok},
      {"the library's id is no class", LibraryId, ClassFactoryInterfaceId,
       status::ClassNotAvailable},
      {"an interface id is no class", InterfaceId, ClassFactoryInterfaceId,
       status::ClassNotAvailable},
      {"our class, some other interface", ClassId, EventsId, status::NoInterface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClassFactory* factory = reinterpret_cast<ClassFactory*>(this);  // must be overwritten
    EXPECT_EQ(module.GetClassObject(c.classId, c.interface, &factory), c.expected);
    // A refused request must set the pointer to null, not just leave it alone, which is why it
    // starts out non-null.
    EXPECT_EQ(factory != nullptr, c.expected == status::Ok);
    if (factory) factory->Release();
  }
  EXPECT_EQ(module.GetClassObject(ClassId, ClassFactoryInterfaceId, nullptr), status::NullPointer);
}

// The module may unload only when no factory, no instance and no lock is left.
TEST_F(ControlModuleTest, CanUnloadOnlyWithNoLiveObjectAndNoLock) {
  EXPECT_EQ(module.CanUnloadNow(), status::Ok);
  ClassFactory* factory = Factory();
  EXPECT_EQ(module.CanUnloadNow(), status::False);
  auto first = Create(*factory);
  auto second = Create(*factory);
  // The lock is taken through the factory and later dropped through the module: both act on the
  // same count, so it outlives the factory.
  factory->LockServer(true);
  EXPECT_EQ(factory->Release(), 0);
  EXPECT_EQ(module.CanUnloadNow(), status::False);
  first.reset();
  second.reset();
  EXPECT_EQ(module.CanUnloadNow(), status::False);  // still locked
  module.LockServer(false);
  EXPECT_EQ(module.CanUnloadNow(), status::Ok);
}

TEST_F(ControlModuleTest, AggregationIsRefused) {
  ClassFactory* factory = Factory();
  std::unique_ptr<ControlObject> instance;
  ErrorInfo error;
  int outer = 0;
  // The address of an int is enough here, since a non-null outer pointer alone brings the refusal.
  EXPECT_EQ(factory->CreateInstance(&outer, instance, error), status::NoAggregation);
  EXPECT_EQ(instance, nullptr);
  EXPECT_NE(error.Description, "");
  factory->Release();
}

// Instances on one thread share its platform; the platform goes with the thread's last one, and
// a thread with no instance has no loop to run.
TEST_F(ControlModuleTest, OnePlatformPerThreadLivingAsLongAsItsInstances) {
  ClassFactory* factory = Factory();
  auto a = Create(*factory);
  auto b = Create(*factory);
  EXPECT_EQ(&a->Platform(), &b->Platform());
  EXPECT_EQ(platformsMade, 1);

  std::thread other([&] {
    auto c = Create(*factory);
    // a is still alive here, so the two addresses cannot match by reuse of freed memory.
    EXPECT_NE(&c->Platform(), &a->Platform());
  });
  // Joining orders the other thread's increment before the read of platformsMade below.
  other.join();
  EXPECT_EQ(platformsMade, 2);

  EXPECT_EQ(module.RunOnce(0), 0u);
  a.reset();
  b.reset();
  EXPECT_THROW(module.RunOnce(0), SMTPError);
  // The thread's earlier platform went with b, so a third is built: one for a and b, one for c,
  // one for d.
  auto d = Create(*factory);
  EXPECT_EQ(platformsMade, 3);
  factory->Release();
}

TEST_F(ControlModuleTest, AnInstanceAnswersOnlyOnItsOwnThread) {
  ClassFactory* factory = Factory();
  auto instance = Create(*factory);
  factory->Release();
  ErrorInfo error;
  EXPECT_EQ(instance->CheckThread(error), status::Ok);
  Status fromOther = status::Ok;
  std::thread other([&] { fromOther = instance->CheckThread(error); });
  other.join();
  EXPECT_EQ(fromOther, status::WrongThread);
  EXPECT_NE(error.Description.find("thread"), std::string::npos);
}

}  // namespace
}  // namespace smtp
