/*
 * Compares the type descriptions of the control with tables written out by hand: the default
 * interface, the events, the library with its class, and the identifiers. Members are looked up by
 * name, by id, and by id plus invoke kind, and the answers must agree with one another. Ids,
 * member order and flags are spelled out as literals, so a changed description fails here even if
 * it is consistent in itself.
 */
#include "SMTPServer/control/TypeLibrary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace smtp {
namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  // Passing a negative char to toupper is undefined, hence the cast to unsigned char first.
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::string Lower(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

struct MemberCase {
  std::string_view name;
  DispId id;
  bool property;  // get and put; otherwise a method
  ElementType type;
};

// Property ids fall by one from ServerPort at 0x68030005 to LocalIP at 0x68030000. A property has
// one id for both its get and its put, so the invoke kind is what tells the two apart.
const MemberCase kInterface[] = {
    {"ServerPort", 0x68030005, true, ElementType::Integer},
    {"Timeout", 0x68030004, true, ElementType::Integer},
    {"IncommingPath", 0x68030003, true, ElementType::String},
    {"MaxConnection", 0x68030002, true, ElementType::Integer},
    {"SaveMessage", 0x68030001, true, ElementType::Boolean},
    {"LocalIP", 0x68030000, true, ElementType::String},
    {"ServerListen", 0x60030015, false, ElementType::Void},
    {"ServerClose", 0x60030016, false, ElementType::Void},
    {"ShowAbout", 0x6003001A, false, ElementType::Void},
};

TEST(TypeLibraryTest, EveryMemberNameAndIdRoundTrips) {
  const TypeInfo& type = ServerInterface();
  for (const auto& c : kInterface) {
    SCOPED_TRACE(std::string(c.name));
    // Names are matched without regard to case: ServerPort, SERVERPORT and serverport all give
    // 0x68030005.
    for (const std::string& spelling : {std::string(c.name), Upper(c.name), Lower(c.name)}) {
      EXPECT_EQ(type.IdOfName(spelling), c.id) << spelling;
    }
    ASSERT_NE(type.Find(c.id), nullptr);
    // Whatever spelling was asked for, the description keeps the declared one.
    EXPECT_EQ(type.Find(c.id)->Name, c.name);
    EXPECT_EQ(type.Names(c.id).front(), c.name);
    if (c.property) {
      const Member* get = type.Find(c.id, InvokeKind::PropertyGet);
      const Member* put = type.Find(c.id, InvokeKind::PropertyPut);
      // Stops the test here, since both pointers are dereferenced below.
      ASSERT_TRUE(get && put);
      EXPECT_EQ(get->Type, c.type);
      EXPECT_TRUE(get->Params.empty());
      ASSERT_EQ(put->Params.size(), 1u);
      EXPECT_EQ(put->Params[0].Type, c.type);
      // The put's single parameter is named after its property, for example New_Timeout.
      EXPECT_EQ(put->Params[0].Name, "New_" + std::string(c.name));
      EXPECT_EQ(type.Find(c.id, InvokeKind::Method), nullptr);
    } else {
      const Member* method = type.Find(c.id, InvokeKind::Method);
      ASSERT_NE(method, nullptr);
      EXPECT_TRUE(method->Params.empty());
      EXPECT_EQ(type.Find(c.id, InvokeKind::PropertyGet), nullptr);
    }
  }
  EXPECT_EQ(type.IdOfName("IncomingPath"), std::nullopt);  // one m is not the property
  // One above the highest property id. An unknown id gives a null member and an empty name list,
  // not an error.
  EXPECT_EQ(type.Find(0x68030006), nullptr);
  EXPECT_TRUE(type.Names(0x68030006).empty());
}

// Member order is a matter of its own and does not follow the ids: ServerClose has a higher id
// than ServerPort yet comes before it, and LocalIP comes last. Each property fills two places, get
// before put, so three methods and six properties make 15 entries.
TEST(TypeLibraryTest, DefaultInterfaceMembersComeInTheInstanceOrder) {
  std::vector<std::string> seen;
  for (const auto& m : ServerInterface().Members) {
    const char* kind = m.Kind == InvokeKind::Method        ? ""
                       : m.Kind == InvokeKind::PropertyGet ? " get"
                                                           : " put";
    seen.push_back(std::string(m.Name) + kind);
  }
  const std::vector<std::string> expected = {
      "ServerListen",      "ServerClose",       "ServerPort get",    "ServerPort put",
      "Timeout get",       "Timeout put",       "IncommingPath get", "IncommingPath put",
      "MaxConnection get", "MaxConnection put", "SaveMessage get",   "SaveMessage put",
      "ShowAbout",         "LocalIP get",       "LocalIP put"};
  EXPECT_EQ(seen, expected);
}

TEST(TypeLibraryTest, EventsCarryTheirIdsAndByReferenceParameters) {
  struct EventCase {
    std::string_view name;
    DispId id;
    std::vector<Parameter> params;
  };
  const EventCase cases[] = {
      {"NewMailFile", 1, {{"FileName", ElementType::String, true}}},
      {"NewMailData",
       2,
       {{"MsgFrom", ElementType::Variant, true},
        {"MsgTo", ElementType::Variant, true},
        {"MsgBody", ElementType::String, true}}},
      {"Startup", 3, {}},
      {"Shutdown", 4, {}},
      {"Connections", 5, {{"Sessions", ElementType::Integer, true}}},
  };
  const TypeInfo& events = ServerEvents();
  // Checking the count first also catches an event that was added without a row in the table.
  ASSERT_EQ(events.Members.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(events.IdOfName(Lower(c.name)), c.id);
    const Member* m = events.Find(c.id, InvokeKind::Method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->Type, ElementType::Void);
    // The loop below indexes both lists by the same i, so unequal lengths must stop the test.
    ASSERT_EQ(m->Params.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); ++i) {
      EXPECT_EQ(m->Params[i].Name, c.params[i].Name);
      EXPECT_EQ(m->Params[i].Type, c.params[i].Type);
      // Holds for each event parameter, whereas the property puts above are not checked for it.
      EXPECT_TRUE(m->Params[i].ByRef);
    }
  }
}

TEST(TypeLibraryTest, LibraryClassAndInterfacesAreDescribedAsAControl) {
  const TypeLibrary& lib = QuennickLibrary();
  EXPECT_EQ(lib.Name, "Quennick");
  EXPECT_EQ(lib.MajorVersion, 1);
  EXPECT_EQ(lib.MinorVersion, 0);
  EXPECT_EQ(lib.Locale, 0u);
  EXPECT_EQ(lib.HelpString, "Zarvel SMTP Server OCX");
  EXPECT_EQ(lib.Flags, libflags::Control);
  ASSERT_EQ(lib.References.size(), 1u);
  EXPECT_EQ(lib.References[0].Name, "stdole2");
  EXPECT_EQ(lib.References[0].Id.ToString(), "{00020430-0000-0000-C000-000000000046}");

  ASSERT_EQ(lib.Types.size(), 3u);
  // The type lookup ignores case too, but underscores count: one leads to the default interface,
  // two to the events, none to the class.
  const TypeInfo* iface = lib.FindType("_smtpserver");
  const TypeInfo* cls = lib.FindType("SMTPServer");
  const TypeInfo* events = lib.FindType("__SMTPServer");
  ASSERT_TRUE(iface && cls && events);

  using namespace typeflags;
  EXPECT_EQ(iface->Kind, TypeKind::Interface);
  EXPECT_EQ(iface->Flags, Hidden | Dual | NonExtensible | OleAutomation | Dispatchable);
  EXPECT_EQ(events->Kind, TypeKind::Dispatch);
  EXPECT_EQ(events->Flags, Hidden | NonExtensible | Dispatchable);
  EXPECT_EQ(cls->Kind, TypeKind::CoClass);
  // Only this bit is tested, so the class may carry further flags; the interface flags above must
  // match exactly.
  EXPECT_EQ(cls->Flags & Control, Control);
  EXPECT_EQ(cls->Flags & CanCreate, 0);
  ASSERT_EQ(cls->Implements.size(), 2u);
  EXPECT_EQ(cls->Implements[0].Name, "_SMTPServer");
  EXPECT_EQ(cls->Implements[0].Flags, implflags::Default);
  EXPECT_EQ(cls->Implements[1].Name, "__SMTPServer");
  // Source marks an interface that the class calls and its client implements, which is how the
  // events reach a listener.
  EXPECT_EQ(cls->Implements[1].Flags, implflags::Default | implflags::Source);
  // Lookup by identifier must return the same object as lookup by name, not an equal copy.
  EXPECT_EQ(lib.FindType(ClassId), cls);
}

TEST(TypeLibraryTest, OurFourIdentifiersAreDistinctAndFixed) {
  const Guid ids[] = {LibraryId, ClassId, InterfaceId, EventsId};
  for (size_t i = 0; i < std::size(ids); ++i) {
    // Starting j at i + 1 compares each pair once, six pairs for four identifiers.
    for (size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]);
    EXPECT_EQ(Guid::Parse(ids[i].ToString()), ids[i]);
  }
  EXPECT_EQ(ClassId.ToString(), "{940B161C-6B9D-453D-9FE8-063865BB7F03}");
  // Parsing accepts lower case and missing braces, although ToString writes upper case with
  // braces.
  EXPECT_EQ(Guid::Parse("940b161c-6b9d-453d-9fe8-063865bb7f03"), ClassId);
  // The last group has 11 digits instead of 12; the next line has a plus where a hyphen belongs.
  // Both give nullopt.
  EXPECT_EQ(Guid::Parse("{940B161C-6B9D-453D-9FE8-063865BB7F0}"), std::nullopt);
  EXPECT_EQ(Guid::Parse("{940B161C+6B9D-453D-9FE8-063865BB7F03}"), std::nullopt);
}

}  // namespace
}  // namespace smtp
