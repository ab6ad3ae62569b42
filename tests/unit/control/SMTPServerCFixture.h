// SMTPServerCFixture - the C interface over a module installed on the fake platform, and a
// host's stage callbacks that write down what they hear, for the C interface's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/control/ControlModule.h"
#include "SMTPServer/control/SMTPServerC.h"
#include "testkit/FakeHostPlatform.h"

namespace smtp {

// The type is a plain number and the value is stored without narrowing, so a test can build a
// variant that no real property accepts, such as type 99, or 70000 marked as a 16-bit integer.
inline smtpserver_variant Int(int32_t value, uint16_t type = SMTPSERVER_VT_I2) {
  smtpserver_variant v{};
  v.type = type;
  v.integer = value;
  return v;
}

// Borrows the caller's characters, so they must outlive the variant. The length comes from strlen:
// text must not be null, and anything after an embedded NUL is left out.
inline smtpserver_variant Text(const char* text) {
  smtpserver_variant v{};
  v.type = SMTPSERVER_VT_BSTR;
  v.text = text;
  v.length = std::strlen(text);
  return v;
}

// Goes by the length, not by a terminator, and does not check that the variant holds text.
inline std::string TextOf(const smtpserver_variant& v) {
  return std::string(v.text, v.length);
}

// What a host's callback heard, one line an event: "id:arg,arg", and what it does in reply.
struct Heard {
  std::vector<std::string> log;
  // Gets the argument array itself, so what it assigns goes back to the component.
  std::function<void(int32_t, smtpserver_variant*)> reply;
  smtpserver_control* control = nullptr;
  // Starts as OK so that a test expecting a failure status also proves that its handler ran.
  smtpserver_status releaseInside = SMTPSERVER_OK;

  static void Callback(void* context, int32_t id, smtpserver_variant* args, int32_t count) {
    auto* self = static_cast<Heard*>(context);
    std::string line = std::to_string(id) + ":";
    for (int32_t i = 0; i < count; ++i) {
      line += i ? "," : "";
      line +=
          args[i].type == SMTPSERVER_VT_BSTR ? TextOf(args[i]) : std::to_string(args[i].integer);
    }
    // Logged before reply runs, so the line shows the values as they arrived, not as the host
    // changed them.
    self->log.push_back(line);
    if (self->reply) self->reply(id, args);
  }
};

// The C interface over a module installed on the fake platform, as the shared library installs
// its own when loaded.
class SMTPServerCTest : public ::testing::Test {
 protected:
  SMTPServerCTest() { ControlModule::Install(&module); }
  ~SMTPServerCTest() override {
    // Null after a test has released the control itself; without that the same control would be
    // released twice.
    if (control) {
      EXPECT_EQ(smtpserver_release(control), SMTPSERVER_OK);
    }
    // The member module is destroyed after this body, so its installed pointer has to be withdrawn
    // here.
    ControlModule::Install(nullptr);
  }

  smtpserver_factory* Factory() {
    smtpserver_guid clsid{}, iid{};
    EXPECT_EQ(smtpserver_guid_parse(SMTPSERVER_CLSID_TEXT, &clsid), SMTPSERVER_OK);
    EXPECT_EQ(smtpserver_guid_parse(SMTPSERVER_IID_CLASSFACTORY_TEXT, &iid), SMTPSERVER_OK);
    void* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(&clsid, &iid, &factory), SMTPSERVER_OK);
    return static_cast<smtpserver_factory*>(factory);
  }
  // A failed ASSERT returns from this helper only and leaves control null. The factory's reference
  // is given back as soon as the control exists, so the control alone remains.
  void Create() {
    smtpserver_factory* factory = Factory();
    ASSERT_EQ(smtpserver_factory_create_instance(factory, nullptr, &control), SMTPSERVER_OK);
    EXPECT_EQ(smtpserver_factory_release(factory), SMTPSERVER_OK);
    EXPECT_EQ(smtpserver_init_new(control), SMTPSERVER_OK);
  }
  // The address of heard becomes the callback's context, so heard must live as long as events can
  // reach it. The cookie is dropped: a test that disconnects has to connect by itself.
  void Connect(Heard& heard) {
    heard.control = control;
    uint32_t cookie = 0;
    ASSERT_EQ(smtpserver_connect(control, &Heard::Callback, &heard, &cookie), SMTPSERVER_OK);
  }
  // Asks in lower case although the puts say "ServerPort", so it also depends on names matching in
  // either case.
  std::string Port() {
    smtpserver_variant v{};
    EXPECT_EQ(smtpserver_get(control, "serverport", &v), SMTPSERVER_OK);
    EXPECT_EQ(v.type, SMTPSERVER_VT_I2);
    return std::to_string(v.integer);
  }
  // One turn of the loop without waiting. The number handled is not checked, so an idle turn
  // passes too.
  void Run() {
    int32_t handled = 0;
    EXPECT_EQ(smtpserver_run_once(0, &handled), SMTPSERVER_OK) << smtpserver_last_error();
  }
  testkit::FakePlatform& Platform() { return made->platform; }

  // Not owned, and null until the module calls the lambda below, so Platform() may be used only
  // after that. It is declared before module so that its null initializer cannot overwrite what
  // the lambda stores.
  testkit::FakeHostPlatform* made = nullptr;
  ControlModule module{[this] {
    auto platform = std::make_unique<testkit::FakeHostPlatform>();
    made = platform.get();
    return platform;
  }};
  smtpserver_control* control = nullptr;
};

// What a host's stage callbacks heard, one line a call, and the decisions it kept to answer
// later; recipients outside @example.test are refused at once unless kept.
struct Stages {
  std::vector<std::string> heard;
  std::vector<smtpserver_stage_decision*> kept;
  bool keep = false;
  static std::string Of(smtpserver_text t) { return std::string(t.text, t.length); }
  static Stages& Self(void* context) { return *static_cast<Stages*>(context); }
  // keep takes precedence over accept, so a kept decision stays open until the test answers it.
  // line is read only when refusing, which is why accepting callers pass null.
  void Decide(smtpserver_stage_decision* d, bool accept, const char* line) {
    if (keep) {
      kept.push_back(d);
    } else if (accept) {
      EXPECT_EQ(smtpserver_stage_accept(d), SMTPSERVER_OK);
    } else {
      EXPECT_EQ(smtpserver_stage_refuse(d, line, SIZE_MAX), SMTPSERVER_OK);
    }
  }
  static void Connect(void* c, const smtpserver_stage_request* r, smtpserver_stage_decision* d) {
    Self(c).heard.push_back("connect " + Of(r->client_address));
    Self(c).Decide(d, true, nullptr);
  }
  static void Recipient(void* c, const smtpserver_stage_request* r, smtpserver_stage_decision* d) {
    std::string accepted;
    // Lists those accepted so far; for the first recipient the logged line simply ends in "after".
    for (size_t i = 0; i < r->recipient_count; ++i) accepted += " " + Of(r->recipients[i].path);
    Self(c).heard.push_back("rcpt " + Of(r->path) + " from " + Of(r->sender) + " after" + accepted);
    Self(c).Decide(d, Of(r->path).ends_with("@example.test"), "550 No such user here");
  }
  static void Message(void* c, const smtpserver_envelope* e, smtpserver_stage_decision* d) {
    std::string to;
    for (size_t i = 0; i < e->recipient_count; ++i) to += " " + Of(e->recipients[i].path);
    Self(c).heard.push_back("message to" + to);
    Self(c).Decide(d, true, nullptr);
  }
  static void Close(void* c, const smtpserver_close_report* r) {
    Self(c).heard.push_back("close " + std::to_string(r->facts->session) + " " +
                            std::to_string(r->how));
  }
};

class SMTPServerCStagesTest : public SMTPServerCTest {
 protected:
  void Listen(const smtpserver_stage_callbacks& callbacks) {
    Create();
    ASSERT_EQ(smtpserver_set_stage_callbacks(control, &callbacks), SMTPSERVER_OK);
    smtpserver_variant zero = Int(0);
    ASSERT_EQ(smtpserver_put(control, "ServerPort", &zero), SMTPSERVER_OK);
    ASSERT_EQ(smtpserver_call(control, "ServerListen"), SMTPSERVER_OK);
  }
  // Turns the loop six times so that replies needing several turns are in before the read. Empty
  // text just turns the loop, which collects replies to a decision answered in between.
  template <class Client>
  std::string Say(Client& client, const std::string& text) {
    client.Send(text);
    for (int k = 0; k < 6; ++k) Run();
    return client.Read();
  }
  Stages stages;
};

}  // namespace smtp
