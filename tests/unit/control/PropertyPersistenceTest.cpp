/*
 * Exercises the three routines that give a server its default properties, load them from a
 * property bag and save them to one. A typical test fills a bag, runs a routine and compares all
 * six properties at once as a PropertySnapshot; LoggingBag wraps a memory bag to show the order of
 * keys and to fail at a chosen one. Two baselines must be kept apart: Fresh is a new instance that
 * has loaded nothing, while Defaults is what initialising, or loading from an empty store, gives.
 * Loading goes key by key and undoes nothing on failure, so a failed load leaves a mix of the two.
 */
#include "SMTPServer/control/PropBag.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "SMTPServer/control/MemoryPropBag.h"
#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"
#include "testkit/PropertySnapshot.h"
#include "testkit/RecordingEvents.h"
#include "testkit/RecordingSite.h"

namespace smtp {
namespace {

using testkit::PropertySnapshot;
using testkit::RecordingSite;
using Entries = std::vector<std::pair<std::string, Variant>>;

// Logs every write, and fails at one key when asked, as a broken store would.
struct LoggingBag : PropBag {
  // One record serves both logs. In the read log the value stays Empty, because the entry is made
  // before the inner bag is asked.
  struct Written {
    std::string key;
    Variant value, defaultValue;
    // Compares key, value and default together, so a test can check a whole log with one vector
    // comparison.
    bool operator==(const Written&) const = default;
  };
  Variant Read(const std::string& key, const Variant& defaultValue) override {
    // Thrown before the log entry is made, so the failing key does not appear among the reads.
    if (key == failAt) throw SMTPError(ErrorNumber::FileError, "store failed reading " + key);
    reads.push_back({key, Variant(), defaultValue});
    return inner.Read(key, defaultValue);
  }
  void Write(const std::string& key, const Variant& value, const Variant& defaultValue) override {
    // As with reads, a failing key is neither logged nor stored, so the log holds just the writes
    // that went through.
    if (key == failAt) throw SMTPError(ErrorNumber::FileError, "store failed writing " + key);
    writes.push_back({key, value, defaultValue});
    inner.Write(key, value, defaultValue);
  }
  // Tests fill this bag directly to prepare a store without leaving entries in the write log.
  MemoryPropBag inner;
  std::string failAt;
  std::vector<Written> writes;
  std::vector<Written> reads;  // each key read, with the default it was read with
};

// Uses Set, which takes just a key and a value, so a test can hold any type under a key, including
// types the save routine would not write there.
MemoryPropBag StoreWith(const Entries& entries) {
  MemoryPropBag bag;
  for (const auto& [key, value] : entries) bag.Set(key, value);
  return bag;
}

class PropertyPersistenceTest : public ::testing::Test {
 protected:
  testkit::FakePlatform platform;
  SMTPServer server{platform};
};

TEST_F(PropertyPersistenceTest, InitPropertiesGivesTheDefaults) {
  server.UserControl_InitProperties();
  EXPECT_EQ(PropertySnapshot::Of(server), PropertySnapshot::Defaults());
}

// Each entry is coerced to its field's type the automation way; missing keys give defaults.
TEST_F(PropertyPersistenceTest, ReadLoadsWhatTheStoreHolds) {
  // Starts from the defaults and applies one change, so a case spells out only the field that
  // should differ.
  auto with = [](std::function<void(PropertySnapshot&)> change) {
    auto p = PropertySnapshot::Defaults();
    change(p);
    return p;
  };
  struct Case {
    const char* label;
    Entries entries;
    // Where a snapshot is written out in full, its fields follow the order of the keys: port,
    // timeout, path, limit, save flag, address.
    PropertySnapshot want;
  };
  const Case cases[] = {
      {"no key at all", {}, PropertySnapshot::Defaults()},
      {"only Timeout 60", {{"Timeout", Variant::Integer(60)}}, with([](auto& p) {
         p.Timeout = 60;
       })},
      {"every key",
       {{"ServerPort", Variant::Integer(2525)},
        {"Timeout", Variant::Integer(5)},
        {"IncommingPath", Variant("/var/spool/in/")},
        {"MaxConnection", Variant::Integer(3)},
        {"SaveMessage", Variant::Boolean(true)},
        {"LocalIP", Variant("127.0.0.1")}},
       {2525, 5, "/var/spool/in/", 3, True, "127.0.0.1"}},
      {"SaveMessage stored as 1", {{"SaveMessage", Variant::Integer(1)}}, with([](auto& p) {
         p.SaveMessage = True;
       })},
      {"SaveMessage stored as 7", {{"SaveMessage", Variant::Long(7)}}, with([](auto& p) {
         // The number is not kept: 7 is loaded as True, which is -1.
         p.SaveMessage = True;
       })},
      {"SaveMessage stored as 0.5", {{"SaveMessage", Variant::Double(0.5)}}, with([](auto& p) {
         // The fraction is compared with zero as it is. Rounding it to an integer first would give
         // 0, and so False.
         p.SaveMessage = True;
       })},
      {"SaveMessage stored as Boolean False",
       {{"SaveMessage", Variant::Boolean(false)}},
       PropertySnapshot::Defaults()},
      {"SaveMessage stored as text True", {{"SaveMessage", Variant("True")}}, with([](auto& p) {
         p.SaveMessage = True;
       })},
      {"ServerPort stored as Long", {{"ServerPort", Variant::Long(8025)}}, with([](auto& p) {
         p.ServerPort = 8025;
       })},
      {"ServerPort stored as text", {{"ServerPort", Variant(" 2525 ")}}, with([](auto& p) {
         // Spaces around the digits do not matter, so " 2525 " loads as 2525.
         p.ServerPort = 2525;
       })},
      {"Timeout stored as Double rounds half to even",
       {{"Timeout", Variant::Double(30.5)}},
       with([](auto& p) { p.Timeout = 30; })},
      {"MaxConnection stored as Boolean True",
       {{"MaxConnection", Variant::Boolean(true)}},
       with([](auto& p) { p.MaxConnection = -1; })},
      {"LocalIP stored as a number", {{"LocalIP", Variant::Integer(127)}}, with([](auto& p) {
         // Coercion works towards text as well: the number 127 becomes its decimal digits.
         p.LocalIP = "127";
       })},
      {"keys spelled otherwise are ignored",
       {{"IncomingPath", Variant("/elsewhere/")},
        {"serverport", Variant::Integer(1)},
        {"Colour", Variant("blue")}},
       PropertySnapshot::Defaults()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own platform and instance, so a value loaded by one case cannot hide a
    // missing load in the next.
    testkit::FakePlatform p;
    SMTPServer fresh{p};
    auto bag = StoreWith(c.entries);
    fresh.UserControl_ReadProperties(bag);
    EXPECT_EQ(PropertySnapshot::Of(fresh), c.want);
  }
}

// A value that does not coerce ends the load at its key: the keys before it are loaded, the
// failing one and those after it keep a fresh instance's values.
TEST_F(PropertyPersistenceTest, ReadStopsAtTheFirstValueThatDoesNotCoerce) {
  struct Case {
    const char* label;
    Entries entries;
    ErrorNumber number;
    // Pieces the message must contain: the key in quotes, and the value, which is quoted only when
    // it is text.
    std::vector<std::string> mentions;
    PropertySnapshot want;
  };
  // The wanted snapshots show how far the load got. In the second case ServerPort is missing from
  // the store and takes its default 25, Timeout fails and stays 0, and the later fields are never
  // reached. In the first case the usable Timeout of 60 is not loaded either, because ServerPort
  // comes before it. The value -32768.6 rounds to -32769, one below the 16-bit range.
  const Case cases[] = {
      {"ServerPort above 16 bits",
       {{"ServerPort", Variant::Long(40000)}, {"Timeout", Variant::Integer(60)}},
       ErrorNumber::Overflow,
       {"\"ServerPort\"", "40000"},
       PropertySnapshot::Fresh()},
      {"Timeout as text that is no number",
       {{"Timeout", Variant("soon")}},
       ErrorNumber::TypeMismatch,
       {"\"Timeout\"", "\"soon\""},
       {25, 0, "", 0, False, ""}},
      {"MaxConnection below 16 bits",
       {{"MaxConnection", Variant::Double(-32768.6)}, {"LocalIP", Variant("x")}},
       ErrorNumber::Overflow,
       {"\"MaxConnection\"", "-32768.6"},
       {25, 20, "C:\\", 0, False, ""}},
      {"SaveMessage as text that is no Boolean",
       {{"SaveMessage", Variant("maybe")}},
       ErrorNumber::TypeMismatch,
       {"\"SaveMessage\"", "\"maybe\""},
       {25, 20, "C:\\", 16, False, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testkit::FakePlatform p;
    SMTPServer fresh{p};
    auto bag = StoreWith(c.entries);
    // A plain try block instead of EXPECT_THROW, because the number and the text of the error are
    // checked as well.
    try {
      fresh.UserControl_ReadProperties(bag);
      ADD_FAILURE() << "load succeeded";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), c.number);
      for (const auto& text : c.mentions)
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    // Checked after the error was caught: what was loaded before the failing key has to stay.
    EXPECT_EQ(PropertySnapshot::Of(fresh), c.want);
  }
}

// The six keys are read in their fixed order, each with its default.
TEST_F(PropertyPersistenceTest, ReadTakesTheSixKeysInOrderWithTheirDefaults) {
  using W = LoggingBag::Written;
  LoggingBag bag;
  server.UserControl_ReadProperties(bag);
  // The bag is empty, yet all six keys are asked for. SaveMessage is read against the integer 0
  // and not a Boolean, which matters to a store that compares values with defaults.
  EXPECT_EQ(bag.reads, (std::vector<W>{
                           {"ServerPort", Variant(), Variant::Integer(25)},
                           {"Timeout", Variant(), Variant::Integer(20)},
                           {"IncommingPath", Variant(), Variant("C:\\")},
                           {"MaxConnection", Variant(), Variant::Integer(16)},
                           {"SaveMessage", Variant(), Variant::Integer(0)},
                           {"LocalIP", Variant(), Variant("")},
                       }));
}

// An error thrown by the store passes through the routine to its caller, and no later key is
// touched.
TEST_F(PropertyPersistenceTest, FailingStoreEndsTheRoutineAtThatKey) {
  LoggingBag bag;
  bag.inner.Set("ServerPort", Variant::Integer(2525));
  bag.inner.Set("Timeout", Variant::Integer(9));
  bag.failAt = "IncommingPath";
  EXPECT_THROW(server.UserControl_ReadProperties(bag), SMTPError);
  // The two keys before the failing one are loaded. The path keeps the empty text of a new
  // instance rather than its default, and so do the fields after it with their own initial values.
  EXPECT_EQ(PropertySnapshot::Of(server), (PropertySnapshot{2525, 9, "", 0, False, ""}));

  // The same bag now fails at the fourth key, so three writes come first: ServerPort, Timeout and
  // IncommingPath.
  bag.failAt = "MaxConnection";
  EXPECT_THROW(server.UserControl_WriteProperties(bag), SMTPError);
  // ASSERT rather than EXPECT, since calling back on an empty vector is undefined behaviour.
  ASSERT_EQ(bag.writes.size(), 3u);
  EXPECT_EQ(bag.writes.back().key, "IncommingPath");
}

// Every key on every save, in order, each against the default that reading uses; SaveMessage
// as a Boolean against the integer 0.
TEST_F(PropertyPersistenceTest, WriteSavesEveryKeyInOrderWithItsDefault) {
  using W = LoggingBag::Written;
  server.UserControl_InitProperties();
  // Set after initialising, which would otherwise put SaveMessage back to False.
  server.SaveMessage(True);
  LoggingBag bag;
  server.UserControl_WriteProperties(bag);
  // Values equal to their defaults are written too. The routine leaves it to the store to drop
  // them, and passes the default along so that the store can.
  const std::vector<W> want = {
      {"ServerPort", Variant::Integer(25), Variant::Integer(25)},
      {"Timeout", Variant::Integer(20), Variant::Integer(20)},
      {"IncommingPath", Variant("C:\\"), Variant("C:\\")},
      {"MaxConnection", Variant::Integer(16), Variant::Integer(16)},
      {"SaveMessage", Variant::Boolean(true), Variant::Integer(0)},
      {"LocalIP", Variant(""), Variant("")},
  };
  EXPECT_EQ(bag.writes, want);

  server.SaveMessage(False);
  bag.writes.clear();
  server.UserControl_WriteProperties(bag);
  // Stops the test before the fifth entry is accessed if the save wrote fewer keys.
  ASSERT_EQ(bag.writes.size(), 6u);
  // False goes out as a Boolean beside the integer 0, so the two differ in type although they mean
  // the same.
  EXPECT_EQ(bag.writes[4], (W{"SaveMessage", Variant::Boolean(false), Variant::Integer(0)}));
}

// Saved and loaded into a new instance, through a store that keeps every value and through one
// that leaves out defaults: the same instance comes back either way.
TEST_F(PropertyPersistenceTest, SaveAndLoadGiveTheSameInstanceFromEitherStore) {
  struct Case {
    const char* label;
    std::function<void(SMTPServer&)> set;
    PropertySnapshot want;
  };
  // Each setter runs on an initialised instance, so fields it does not mention hold their
  // defaults. Saving and loading check no ranges: a port of -1 and a limit of 100 come back as
  // they were.
  const Case cases[] = {
      {"defaults", [](SMTPServer&) {}, PropertySnapshot::Defaults()},
      {"values the server cannot use",
       [](SMTPServer& s) {
         s.MaxConnection(100);
         s.ServerPort(-1);
         s.Timeout(0);
         s.LocalIP("x");
       },
       {-1, 0, "C:\\", 100, False, "x"}},
      {"SaveMessage True",
       [](SMTPServer& s) { s.SaveMessage(True); },
       {25, 20, "C:\\", 16, True, ""}},
      {"empty spool path", [](SMTPServer& s) { s.IncommingPath(""); }, {25, 20, "", 16, False, ""}},
      // Only -1 counts as True, so 1 is saved as the False it acts as.
      {"SaveMessage 1", [](SMTPServer& s) { s.SaveMessage(1); }, PropertySnapshot::Defaults()},
  };
  for (auto defaults : {MemoryPropBag::Defaults::Keep, MemoryPropBag::Defaults::LeaveOut}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) +
                   (defaults == MemoryPropBag::Defaults::Keep ? ", keep all" : ", leave out"));
      testkit::FakePlatform p;
      // The second instance is never initialised. Whatever the store left out therefore has to
      // come from the defaults that the load passes to Read, which is what makes both kinds of
      // store give the same result.
      SMTPServer saved{p}, loaded{p};
      saved.UserControl_InitProperties();
      c.set(saved);
      MemoryPropBag bag(defaults);
      saved.UserControl_WriteProperties(bag);
      loaded.UserControl_ReadProperties(bag);
      EXPECT_EQ(PropertySnapshot::Of(loaded), c.want);
    }
  }
}

TEST_F(PropertyPersistenceTest, StoreLeavingOutDefaultsKeepsOnlyWhatDiffers) {
  server.UserControl_InitProperties();
  server.Timeout(60);
  MemoryPropBag bag(MemoryPropBag::Defaults::LeaveOut);
  server.UserControl_WriteProperties(bag);
  // The other five values equal their defaults, so Timeout is the one entry that remains.
  EXPECT_EQ(bag.Entries(), (std::map<std::string, Variant>{{"Timeout", Variant::Integer(60)}}));

  // Back to the default: the earlier entry must go, or a load would bring 60 back.
  server.Timeout(20);
  server.SaveMessage(True);
  server.UserControl_WriteProperties(bag);
  EXPECT_EQ(bag.Entries(),
            (std::map<std::string, Variant>{{"SaveMessage", Variant::Boolean(true)}}));

  // Written as Boolean False against the integer 0, which this store has to treat as equal;
  // otherwise the entry would stay and the bag would not be empty.
  server.SaveMessage(False);
  server.UserControl_WriteProperties(bag);
  EXPECT_TRUE(bag.Entries().empty());
}

// The comparison decides whether a store may drop a value, so two values may count as equal only
// if loading the default does no harm.
TEST(MemoryPropBagTest, EqualsDefaultComparesAsAStoreWould) {
  struct Case {
    const char* label;
    Variant value, defaultValue;
    bool equal;
  };
  // Numbers and Booleans are compared by value across their types, with True as -1. Coercing to
  // the default's type first would be wrong: 25.4 would become 25 and its fraction would be lost.
  // Text is compared exactly, including case, and is not equal to a number with the same digits.
  // Empty equals Empty but not empty text.
  const Case cases[] = {
      {"Boolean False and integer 0", Variant::Boolean(false), Variant::Integer(0), true},
      {"Boolean True and integer 0", Variant::Boolean(true), Variant::Integer(0), false},
      {"Boolean True and integer -1", Variant::Boolean(true), Variant::Integer(-1), true},
      {"same integer", Variant::Integer(25), Variant::Integer(25), true},
      {"Long and Integer of one value", Variant::Long(25), Variant::Integer(25), true},
      {"fraction does not round to the default", Variant::Double(25.4), Variant::Integer(25),
       false},
      {"digits are text, not the number", Variant("25"), Variant::Integer(25), false},
      {"same text", Variant("C:\\"), Variant("C:\\"), true},
      {"text differing in case", Variant("c:\\"), Variant("C:\\"), false},
      {"Empty and empty text", Variant(), Variant(""), false},
      {"Empty and Empty", Variant(), Variant(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MemoryPropBag::EqualsDefault(c.value, c.defaultValue), c.equal);
  }
}

// The same 1 ends up differently by route: loading coerces it to True, which is -1, while the
// property put keeps the number it was given.
TEST_F(PropertyPersistenceTest, PutOfOneThroughThePropertyStaysOne) {
  auto bag = StoreWith({{"SaveMessage", Variant::Integer(1)}});
  server.UserControl_ReadProperties(bag);
  EXPECT_EQ(server.SaveMessage(), True);
  server.SaveMessage(1);
  EXPECT_EQ(server.SaveMessage(), 1);
}

// Loading leaves the instance unchanged in the host's eyes and not listening.
TEST_F(PropertyPersistenceTest, NoRoutineSignalsAChangeRaisesAnEventOrListens) {
  RecordingSite site;
  testkit::RecordingEvents events;
  // Both observers are attached before the first routine runs, so a signal from any of the three
  // would be recorded.
  server.SetSite(&site);
  server.Advise(events);
  auto bag = StoreWith({{"ServerPort", Variant::Integer(0)}, {"Timeout", Variant::Integer(60)}});
  server.UserControl_InitProperties();
  server.UserControl_ReadProperties(bag);
  server.UserControl_WriteProperties(bag);
  // Lets work queued on the platform run first, so that an event or a listen put off until later
  // would show in the checks below.
  platform.RunUntilIdle();
  EXPECT_TRUE(site.changes.empty());
  EXPECT_TRUE(events.log.empty());
  EXPECT_TRUE(platform.Connect().Refused());
}

// Each routine is tried from a second thread and must fail there before it changes the instance or
// the bag, both of which belong to the test thread.
TEST_F(PropertyPersistenceTest, CallsFromAnotherThreadFailClearly) {
  MemoryPropBag bag;
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"InitProperties", [&] { server.UserControl_InitProperties(); }},
      {"ReadProperties", [&] { server.UserControl_ReadProperties(bag); }},
      {"WriteProperties", [&] { server.UserControl_WriteProperties(bag); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    // Declared inside the loop, so the number caught for one routine cannot pass for the next.
    ErrorNumber number{};
    std::thread other([&] {
      // The error has to be caught inside the thread: an exception that leaves a thread's function
      // ends the whole program.
      try {
        call();
      } catch (const SMTPError& e) {
        number = e.Number();
      }
    });
    other.join();
    EXPECT_EQ(number, ErrorNumber::WrongThread);
  }
  // The refused save stored nothing.
  EXPECT_TRUE(bag.Entries().empty());
  // Compared with Fresh and not Defaults: even the refused initialising must not have set a single
  // default.
  EXPECT_EQ(PropertySnapshot::Of(server), PropertySnapshot::Fresh());
}

}  // namespace
}  // namespace smtp
