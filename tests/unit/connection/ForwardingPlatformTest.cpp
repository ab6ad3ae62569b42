// A platform over another answers every call as the one beneath does: a call left to the base's
// default would answer as a platform without TLS or base64.
#include "SMTPServer/connection/ForwardingPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SMTPServer/connection/DialogWindow.h"
#include "SMTPServer/connection/Surface.h"
#include "SMTPServer/resources/FormLayout.h"
#include "SMTPServer/resources/SurfaceLayout.h"
#include "testkit/FakePlatform.h"

namespace smtp::test {
namespace {

// The fake platform's answers, each call named as it is made and what it made kept.
class RecordingPlatform final : public Platform {
 public:
  std::unique_ptr<Socket> CreateSocket(SocketEvents& events) override {
    return Made("CreateSocket", fake.CreateSocket(events));
  }
  std::unique_ptr<Timer> CreateTimer(TimerEvents& events) override {
    return Made("CreateTimer", fake.CreateTimer(events));
  }
  MessageLoop& Loop() override { return Called("Loop", fake.Loop()); }
  FileSystem& Files() override { return Called("Files", fake.Files()); }
  BackgroundWork& Background() override { return Called("Background", fake.Background()); }
  std::unique_ptr<Surface> CreateSurface(const SurfaceLayout& design,
                                         SurfaceEvents& events) override {
    return Made("CreateSurface", fake.CreateSurface(design, events));
  }
  std::unique_ptr<DialogWindow> LoadDialog(const FormLayout& layout,
                                           DialogEvents& events) override {
    return Made("LoadDialog", fake.LoadDialog(layout, events));
  }
  // Credentials come as a shared_ptr, which Made does not take, so the name and the address are
  // recorded by hand here.
  std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const TlsSettings& settings) override {
    calls.push_back("LoadTlsCredentials");
    auto credentials = fake.LoadTlsCredentials(settings);
    made = credentials.get();
    return credentials;
  }
  const Base64Decoder& Base64() override { return Called("Base64", fake.Base64()); }
  // A std::function has no address worth comparing, so made stays as it was and the test compares
  // the numbers drawn instead.
  std::function<double()> RandomNumbers() override {
    calls.push_back("RandomNumbers");
    return fake.RandomNumbers();
  }
  std::unique_ptr<OutboundConnection> ConnectTo(const EndpointAddress& address,
                                                OutboundEvents& events) override {
    return Made("ConnectTo", fake.ConnectTo(address, events));
  }
  std::chrono::milliseconds SteadyTime() override {
    calls.push_back("SteadyTime");
    return fake.SteadyTime();
  }

  testkit::FakePlatform fake;
  // Names in the order of the calls. The test empties it before each case, so a call forwarded
  // twice, or to the wrong member, shows up as a different list.
  std::vector<std::string> calls;
  // An address to compare, never to dereference: it owns nothing, and it may dangle once the
  // caller has destroyed the object.
  const void* made = nullptr;

 private:
  // The address is noted before ownership passes on. Moving a unique_ptr leaves its object in
  // place, so the caller must end up holding this same address.
  template <typename T>
  std::unique_ptr<T> Made(const char* call, std::unique_ptr<T> object) {
    calls.push_back(call);
    made = object.get();
    return object;
  }
  // For what the fake keeps and lends by reference: the referent's own address is the identity, so
  // nothing may be copied on the way.
  template <typename T>
  T& Called(const char* call, T& object) {
    calls.push_back(call);
    made = &object;
    return object;
  }
};

// One receiver that fits every events parameter. Its handlers are empty because the test compares
// only who answered and runs no message loop.
struct NoEvents final : SocketEvents, TimerEvents, SurfaceEvents, DialogEvents, OutboundEvents {
  void Timer() override {}
  void Connected() override {}
  void DataArrival(size_t) override {}
  void Ended(const std::string&) override {}
  void Resize() override {}
  void Click(std::string_view) override {}
  void CloseBox() override {}
};

TEST(ForwardingPlatformTest, EveryCallIsTheOneBeneath) {
  RecordingPlatform below;
  ForwardingPlatform platform(below);
  NoEvents events;
  FormLayout form;
  form.Name = "Dialog";
  struct Case {
    const char* call;
    std::function<const void*()> make;  // what the forwarding platform answered
  };
  // Keeps what was made alive until its origin is compared.
  std::shared_ptr<const void> kept;
  // Taken by value, so unique_ptr and shared_ptr both fit. The address is read before the move
  // empties object, and the shared_ptr<const void> still remembers how to delete the original
  // type.
  const auto keep = [&](auto object) {
    const void* answer = object.get();
    kept = std::shared_ptr<const void>(std::move(object));
    return answer;
  };
  for (const Case& c : {
           Case{"CreateSocket", [&] { return keep(platform.CreateSocket(events)); }},
           Case{"CreateTimer", [&] { return keep(platform.CreateTimer(events)); }},
           Case{"Loop", [&]() -> const void* { return &platform.Loop(); }},
           Case{"Files", [&]() -> const void* { return &platform.Files(); }},
           Case{"Background", [&]() -> const void* { return &platform.Background(); }},
           Case{"CreateSurface",
                [&] { return keep(platform.CreateSurface(SMTPServerSurface, events)); }},
           Case{"LoadDialog", [&] { return keep(platform.LoadDialog(form, events)); }},
           Case{"LoadTlsCredentials",
                [&] {
                  return keep(platform.LoadTlsCredentials({"cert.pem", "key.pem"}));
                }},
           Case{"Base64", [&]() -> const void* { return &platform.Base64(); }},
           Case{"ConnectTo", [&] { return keep(platform.ConnectTo({}, events)); }},
       }) {
    SCOPED_TRACE(c.call);
    // Both records are reset, so a call that never reaches the platform beneath leaves an empty
    // list and a null made, not the previous case's values.
    below.calls.clear();
    below.made = nullptr;
    const void* answer = c.make();
    EXPECT_EQ(below.calls, std::vector<std::string>{c.call});
    // Needed beside the next check: a default that answered null without forwarding would equal
    // the null made.
    EXPECT_NE(answer, nullptr);
    EXPECT_EQ(answer, below.made);
    kept.reset();
  }
  // Numbers are no object: the ones drawn are those beneath.
  below.calls.clear();
  // Two different values show that order is kept as well, and both are exact in binary, so they
  // can be compared with EXPECT_EQ.
  below.fake.randomNumbers = {0.25, 0.5};
  const auto numbers = platform.RandomNumbers();
  EXPECT_EQ(below.calls, std::vector<std::string>{"RandomNumbers"});
  EXPECT_EQ(numbers(), 0.25);
  EXPECT_EQ(numbers(), 0.5);
  // Nor is the time: the one beneath's manual clock.
  below.calls.clear();
  // The clock is moved on the fake directly, which records nothing, so SteadyTime is the only name
  // expected below.
  below.fake.Advance(1234);
  EXPECT_EQ(platform.SteadyTime(), std::chrono::milliseconds(1234));
  EXPECT_EQ(below.calls, std::vector<std::string>{"SteadyTime"});
}

}  // namespace
}  // namespace smtp::test
