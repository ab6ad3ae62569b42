#include "SMTPServer/control/Dispatch.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testkit/FakePlatform.h"
#include "testkit/RecordingSite.h"

namespace smtp {
namespace {

using testkit::RecordingSite;

class DispatchTest : public ::testing::Test {
 protected:
  // The body runs after all members are constructed, so the server can be given the address of
  // site although site is declared last.
  DispatchTest() { server.SetSite(&site); }

  // Passes the value as the single argument a put takes, with a null result pointer because a put
  // yields no value.
  Status Put(DispId id, const Variant& value) {
    Variant args[] = {value};
    return dispatch.Invoke(id, InvokeKind::PropertyPut, args, nullptr);
  }
  // A failed get is recorded as a test failure here, but the result is still returned and the
  // caller goes on.
  Variant Get(DispId id) {
    Variant result;
    EXPECT_EQ(dispatch.Invoke(id, InvokeKind::PropertyGet, {}, &result), status::Ok);
    return result;
  }

  // The order matters: the server is built from the platform and the dispatch object from the
  // server.
  testkit::FakePlatform platform;
  SMTPServer server{platform};
  SMTPServerDispatch dispatch{server};
  RecordingSite site;
};

// A put through dispatch coerces as automation does, stores, and signals the change by name,
// exactly like a direct put; the get hands the value back in the property's type.
TEST_F(DispatchTest, PutCoercesStoresAndSignalsLikeADirectPut) {
  struct Case {
    const char* label;
    DispId id;
    Variant value;
    Variant readBack;
    const char* changed;
  };
  // The double 2.5 lies halfway between 2 and 3 and goes to the even 2, where rounding half up
  // would give 3. Text may have spaces around the number, so " 25 " is read as 25. Ranges are not
  // checked on a put: a timeout of -5 and a limit of 100 are stored as they are.
  const Case cases[] = {
      {"port from integer", dispid::ServerPort, Variant::Integer(2525), Variant::Integer(2525),
       "ServerPort"},
      {"port from text", dispid::ServerPort, Variant(" 25 "), Variant::Integer(25), "ServerPort"},
      {"port from long, zero", dispid::ServerPort, Variant::Long(0), Variant::Integer(0),
       "ServerPort"},
      {"timeout from double rounds to even", dispid::Timeout, Variant::Double(2.5),
       Variant::Integer(2), "Timeout"},
      {"negative timeout unchecked", dispid::Timeout, Variant::Integer(-5), Variant::Integer(-5),
       "Timeout"},
      {"path from text", dispid::IncommingPath, Variant("/var/spool/"), Variant("/var/spool/"),
       "IncommingPath"},
      {"path from number", dispid::IncommingPath, Variant::Integer(7), Variant("7"),
       "IncommingPath"},
      {"limit above 31", dispid::MaxConnection, Variant::Integer(100), Variant::Integer(100),
       "MaxConnection"},
      {"save from text True", dispid::SaveMessage, Variant("True"), Variant::Boolean(true),
       "SaveMessage"},
      {"save from 0", dispid::SaveMessage, Variant::Integer(0), Variant::Boolean(false),
       "SaveMessage"},
      {"address, one character", dispid::LocalIP, Variant("x"), Variant("x"), "LocalIP"},
      {"address from empty", dispid::LocalIP, Variant(), Variant(""), "LocalIP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    site.changes.clear();
    EXPECT_EQ(Put(c.id, c.value), status::Ok);
    EXPECT_EQ(Get(c.id), c.readBack);
    // The whole list is compared, so a put that signalled twice, or under another name as well,
    // would fail too.
    EXPECT_EQ(site.changes, std::vector<std::string>{c.changed});
  }
}

// Any non-zero number is True to automation: through dispatch SaveMessage stores -1, while a
// direct put keeps the 16-bit value as passed, and every get returns the value stored.
TEST_F(DispatchTest, SaveMessageThroughDispatchIsCoercedToTrueDirectPutIsNot) {
  EXPECT_EQ(Put(dispid::SaveMessage, Variant::Integer(1)), status::Ok);
  EXPECT_EQ(server.SaveMessage(), True);
  EXPECT_EQ(Get(dispid::SaveMessage), Variant::Boolean(true));
  EXPECT_EQ(dispatch.put_SaveMessage(1), status::Ok);
  VBool value = 0;
  EXPECT_EQ(dispatch.get_SaveMessage(&value), status::Ok);
  EXPECT_EQ(value, 1);
  server.SaveMessage(1);
  EXPECT_EQ(dispatch.get_SaveMessage(&value), status::Ok);
  EXPECT_EQ(value, 1);
  const Variant got = Get(dispid::SaveMessage);
  EXPECT_EQ(got.Type(), VarType::Boolean);
  EXPECT_EQ(got.ToInteger(), 1);      // the direct get's 1, not True (-1)
  EXPECT_EQ(got.ToString(), "True");  // automation's text of a non-zero Boolean
  server.SaveMessage(False);
  EXPECT_EQ(Get(dispid::SaveMessage), Variant::Boolean(false));
}

TEST_F(DispatchTest, FailedCoercionLeavesTheValueAndSignalsNothing) {
  struct Case {
    const char* label;
    DispId id;
    Variant value;
    Status expected;
    ErrorNumber number;
  };
  // A 16-bit integer runs from -32768 to 32767, so 40000 and -40000 overflow at either end. Text
  // must be a number as a whole: "12abc" is a type mismatch and is not read as 12.
  const Case cases[] = {
      {"text into port", dispid::ServerPort, Variant("abc"), status::TypeMismatch,
       ErrorNumber::TypeMismatch},
      {"port beyond 16 bits", dispid::ServerPort, Variant::Long(40000), status::Overflow,
       ErrorNumber::Overflow},
      {"text into timeout", dispid::Timeout, Variant("12abc"), status::TypeMismatch,
       ErrorNumber::TypeMismatch},
      {"text into Boolean", dispid::SaveMessage, Variant("yes"), status::TypeMismatch,
       ErrorNumber::TypeMismatch},
      {"limit too small", dispid::MaxConnection, Variant::Double(-40000), status::Overflow,
       ErrorNumber::Overflow},
  };
  // Known values are set first, so that an accidental reset to zero would show in the checks after
  // the loop. SaveMessage stays at the False of a new server.
  server.ServerPort(25);
  server.Timeout(20);
  server.MaxConnection(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    site.changes.clear();
    EXPECT_EQ(Put(c.id, c.value), c.expected);
    EXPECT_EQ(dispatch.LastError().Number, static_cast<int32_t>(c.number));
    // The message must name the member; the expected name is looked up by id in the interface
    // description rather than repeated in the table.
    EXPECT_NE(dispatch.LastError().Description.find(ServerInterface().Find(c.id)->Name),
              std::string::npos)
        << dispatch.LastError().Description;
    EXPECT_TRUE(site.changes.empty());
  }
  EXPECT_EQ(server.ServerPort(), 25);
  EXPECT_EQ(server.Timeout(), 20);
  EXPECT_EQ(server.MaxConnection(), 16);
  EXPECT_EQ(server.SaveMessage(), False);
}

TEST_F(DispatchTest, CallsThatReachNoMemberFailClearly) {
  // The spans in the table do not own their arguments, so these arrays have to live as long as the
  // loop that uses them.
  const Variant one[] = {Variant::Integer(1)};
  const Variant two[] = {Variant::Integer(1), Variant::Integer(2)};
  struct Case {
    const char* label;
    DispId id;
    // The raw flag value rather than an InvokeKind, so that a row can also pass 0, meaning no
    // kind.
    uint16_t kind;
    std::span<const Variant> args;
    Status expected;
    const char* says;
  };
  const auto method = static_cast<uint16_t>(InvokeKind::Method);
  const auto get = static_cast<uint16_t>(InvokeKind::PropertyGet);
  const auto put = static_cast<uint16_t>(InvokeKind::PropertyPut);
  // A known id called with a kind it does not offer gives MemberNotFound, just like an unknown id.
  // BadParamCount is for a fitting kind with the wrong number of arguments: two values for LocalIP
  // produce a text containing "not 2". Ids appear in messages as eight hex digits, so 3 becomes
  // 0x00000003.
  const Case cases[] = {
      {"unknown id", 0x68030006, get, {}, status::MemberNotFound, "0x68030006"},
      {"event id on the interface", 3, method, {}, status::MemberNotFound, "0x00000003"},
      {"put to a method", dispid::ServerListen, put, one, status::MemberNotFound, "ServerListen"},
      {"get of a method", dispid::ShowAbout, get, {}, status::MemberNotFound, "ShowAbout"},
      {"property called as a method",
       dispid::ServerPort,
       method,
       {},
       status::MemberNotFound,
       "ServerPort"},
      {"no kind at all", dispid::ServerPort, 0, {}, status::MemberNotFound, "no kind"},
      {"put without its value", dispid::ServerPort, put, {}, status::BadParamCount, "takes 1"},
      {"put with two values", dispid::LocalIP, put, two, status::BadParamCount, "not 2"},
      {"get with an argument", dispid::Timeout, get, one, status::BadParamCount, "takes 0"},
      {"method with an argument", dispid::ServerClose, method, one, status::BadParamCount,
       "takes 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Filled beforehand, so that finding it empty afterwards proves that a failing call clears the
    // result.
    Variant result("untouched");
    EXPECT_EQ(dispatch.Invoke(c.id, c.kind, c.args, &result), c.expected);
    EXPECT_NE(dispatch.LastError().Description.find(c.says), std::string::npos)
        << dispatch.LastError().Description;
    EXPECT_TRUE(result.IsEmpty());
  }
  // The refused puts in the table were aimed at these two properties, which must still hold a new
  // server's values.
  EXPECT_EQ(server.ServerPort(), 0);
  EXPECT_EQ(server.LocalIP(), "");
}

TEST_F(DispatchTest, MethodsAndGetsAnswerTheirUsualKinds) {
  server.ServerPort(2525);
  Variant result;
  // Both flags together are what an automation caller sends when its syntax does not tell a call
  // from a property read; the member itself decides which one applies.
  const auto methodOrGet =
      static_cast<uint16_t>(InvokeKind::Method) | static_cast<uint16_t>(InvokeKind::PropertyGet);
  EXPECT_EQ(dispatch.Invoke(dispid::ServerPort, methodOrGet, {}, &result), status::Ok);
  EXPECT_EQ(result, Variant::Integer(2525));
  for (DispId id : {dispid::ServerListen, dispid::ServerClose, dispid::ShowAbout}) {
    EXPECT_EQ(dispatch.Invoke(id, methodOrGet, {}, &result), status::Ok);
    // The result still held 2525 before the first of these calls, so a method without a value has
    // to empty it.
    EXPECT_TRUE(result.IsEmpty());
  }
}

TEST_F(DispatchTest, NamesResolveWithoutRegardToCase) {
  DispId id = 0;
  EXPECT_EQ(dispatch.GetIDsOfNames("incommingpath", id), status::Ok);
  EXPECT_EQ(id, dispid::IncommingPath);
  EXPECT_EQ(dispatch.GetIDsOfNames("SERVERLISTEN", id), status::Ok);
  EXPECT_EQ(id, dispid::ServerListen);
  // Only the whole name counts, so a part of "ServerPort" is unknown. The error quotes the name as
  // the caller wrote it.
  EXPECT_EQ(dispatch.GetIDsOfNames("Port", id), status::UnknownName);
  EXPECT_NE(dispatch.LastError().Description.find("\"Port\""), std::string::npos);
}

TEST_F(DispatchTest, DirectCallsReturnAStatusAndTheValueThroughTheOutParameter) {
  EXPECT_EQ(dispatch.put_ServerPort(-1), status::Ok);
  EXPECT_EQ(dispatch.put_IncommingPath("spool/"), status::Ok);
  EXPECT_EQ(dispatch.put_LocalIP("127.0.0.1"), status::Ok);
  int16_t port = 0;
  std::string path, address;
  EXPECT_EQ(dispatch.get_ServerPort(&port), status::Ok);
  EXPECT_EQ(dispatch.get_IncommingPath(&path), status::Ok);
  EXPECT_EQ(dispatch.get_LocalIP(&address), status::Ok);
  EXPECT_EQ(port, -1);
  EXPECT_EQ(path, "spool/");
  EXPECT_EQ(address, "127.0.0.1");
  // One entry for each put, in call order; the three gets in between add none.
  EXPECT_EQ(site.changes, (std::vector<std::string>{"ServerPort", "IncommingPath", "LocalIP"}));
  EXPECT_EQ(dispatch.get_Timeout(nullptr), status::NullPointer);
}

TEST_F(DispatchTest, CallsFromAnotherThreadFailWithTheWrongThreadStatus) {
  Status direct = status::Ok, dispatched = status::Ok;
  std::string why;
  std::thread other([&] {
    direct = dispatch.put_ServerPort(25);
    Variant result;
    dispatched = dispatch.Invoke(dispid::ServerPort, InvokeKind::PropertyGet, {}, &result);
    // Copied on the calling thread straight after the failed calls, so the reason must be readable
    // there as well. The test thread reads the copy only after the join.
    why = dispatch.LastError().Description;
  });
  other.join();
  EXPECT_EQ(direct, status::WrongThread);
  EXPECT_EQ(dispatched, status::WrongThread);
  EXPECT_NE(why.find("thread"), std::string::npos);
  // The put was refused before it reached the server, so the port is still 0.
  EXPECT_EQ(server.ServerPort(), 0);
}

}  // namespace
}  // namespace smtp
