/*
 * Drives JsonFilePropBag against real files in a temporary directory, mostly through one path,
 * server.json. The path of a test is to open a bag, which reads and parses the file, then let a
 * component read or write its properties through it, then call Save to put them on disk. Failures
 * are expected at each stage: at opening for a bad file, at reading for a bad value under a key,
 * at saving for a bad target or size. They arrive as SMTPError, whose number or text is compared.
 * Tests that loop over cases reuse the path, so each round sets up its own content first.
 */
#include "os/JsonFilePropBag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServer.h"
#include "testkit/FakePlatform.h"
#include "testkit/PropertySnapshot.h"
#include "tests/integration/TempDir.h"

namespace smtp {
namespace {

namespace fs = std::filesystem;
using testkit::PropertySnapshot;

class JsonFilePropBagTest : public ::testing::Test {
 protected:
  void WriteText(const std::string& text) { integration::TempDir::Write(file, text); }
  std::string ReadText() { return integration::TempDir::Read(file); }
  std::vector<std::string> DirEntries() { return dir.Names(); }

  // Must stay ahead of file, whose initializer calls dir.Path(): members are initialized in the
  // order they are declared.
  integration::TempDir dir;
  fs::path file = dir.Path() / "server.json";
  testkit::FakePlatform platform;
};

TEST_F(JsonFilePropBagTest, WrittenFileReloadsTheSameInstance) {
  SMTPServer saved{platform};
  // Timeout 20 and MaxConnection 16 in the expected text come from here, as the test sets just the
  // other four properties.
  saved.UserControl_InitProperties();
  saved.ServerPort(2525);
  saved.IncommingPath("/var/spool/smtp in/\"quoted\"\\");
  saved.SaveMessage(True);
  saved.LocalIP("127.0.0.1");
  JsonFilePropBag bag(file);
  // A path with no file yet is no error at opening; the first save creates it.
  EXPECT_FALSE(bag.FileExisted());
  saved.UserControl_WriteProperties(bag);
  bag.Save();

  // Every key, in order, each value in its own JSON type.
  EXPECT_EQ(ReadText(),
            "{\n"
            "  \"ServerPort\": 2525,\n"
            "  \"Timeout\": 20,\n"
            "  \"IncommingPath\": \"/var/spool/smtp in/\\\"quoted\\\"\\\\\",\n"
            "  \"MaxConnection\": 16,\n"
            "  \"SaveMessage\": true,\n"
            "  \"LocalIP\": \"127.0.0.1\"\n"
            "}\n");

  JsonFilePropBag reopened(file);
  EXPECT_TRUE(reopened.FileExisted());
  // This instance gets no UserControl_InitProperties, so what it holds afterwards came through the
  // bag.
  SMTPServer loaded{platform};
  loaded.UserControl_ReadProperties(reopened);
  EXPECT_EQ(PropertySnapshot::Of(loaded), PropertySnapshot::Of(saved));
}

// Files as a person might write them by hand.
TEST_F(JsonFilePropBagTest, HandWrittenFilesLoadOrFailAtTheirKey) {
  // Copies the defaults and lets change alter the copy, so a case spells out just the property its
  // file sets.
  auto defaultsWith = [](auto change) {
    auto p = PropertySnapshot::Defaults();
    change(p);
    return p;
  };
  struct Case {
    const char* label;
    std::string text;
    bool fails;
    std::string mentions;  // in the error, when it fails
    // Compared after a failed load too. Properties are assigned one by one in file order of a
    // save, so those before the bad key are already set and the rest stay as constructed. With
    // ServerPort 2626 and Timeout "soon", 2626 is kept and Timeout remains 0; with a list for
    // LocalIP, the last key, the five before it have their defaults.
    PropertySnapshot want;
  };
  // Values convert where nothing is lost: 1 becomes True, 3.0 becomes 3 and "2525" becomes 2525.
  // Keys match by case, so incommingpath leaves IncommingPath at its default. 40000 would fit an
  // unsigned 16-bit number but is refused, being above the signed limit of 32767.
  const Case cases[] = {
      {"empty object", "{}", false, "", PropertySnapshot::Defaults()},
      {"only Timeout", R"({"Timeout": 60})", false, "",
       defaultsWith([](auto& p) { p.Timeout = 60; })},
      {"SaveMessage as the number 1", R"({"SaveMessage": 1})", false, "",
       defaultsWith([](auto& p) { p.SaveMessage = True; })},
      {"MaxConnection as a fraction", R"({"MaxConnection": 3.0})", false, "",
       defaultsWith([](auto& p) { p.MaxConnection = 3; })},
      {"ServerPort as text", R"({"ServerPort": "2525"})", false, "",
       defaultsWith([](auto& p) { p.ServerPort = 2525; })},
      {"unknown keys of any kind", R"({"Colour": {"a": [1, 2]}, "incommingpath": "/x/"})", false,
       "", PropertySnapshot::Defaults()},
      {"ServerPort above 16 bits", R"({"ServerPort": 40000, "Timeout": 60})", true,
       "\"ServerPort\" = 40000", PropertySnapshot::Fresh()},
      {"ServerPort beyond 32 bits", R"({"ServerPort": 5000000000})", true, "\"ServerPort\"",
       PropertySnapshot::Fresh()},
      {"Timeout as text that is no number",
       R"({"ServerPort": 2626, "Timeout": "soon"})",
       true,
       "\"Timeout\" = \"soon\"",
       {2626, 0, "", 0, False, ""}},
      {"LocalIP as a list",
       R"({"LocalIP": ["127.0.0.1"]})",
       true,
       "\"LocalIP\"",
       {25, 20, "C:\\", 16, False, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteText(c.text);
    // Opened outside the try because each text here is valid JSON: the failure has to come from
    // reading a property, not from opening.
    JsonFilePropBag bag(file);
    SMTPServer server{platform};
    if (c.fails) {
      try {
        server.UserControl_ReadProperties(bag);
        ADD_FAILURE() << "load succeeded";
      } catch (const SMTPError& e) {
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
      }
    } else {
      server.UserControl_ReadProperties(bag);
    }
    EXPECT_EQ(PropertySnapshot::Of(server), c.want);
  }
}

TEST_F(JsonFilePropBagTest, BrokenFileNamesTheFileAndThePosition) {
  struct Case {
    const char* label;
    std::string text;
    std::string position;
  };
  const Case cases[] = {
      {"truncated save", "{\n  \"ServerPort\": 2525,\n  \"Timeout\": 2", "line 3, column 15"},
      {"trailing comma", "{\n  \"ServerPort\": 2525,\n}\n", "line 3, column 1"},
      {"comment", "{ // port\n}", "line 1, column 3"},
      {"empty file", "", "line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteText(c.text);
    try {
      // Opening alone must throw; no property is read in this test.
      JsonFilePropBag bag(file);
      ADD_FAILURE() << "opened";
    } catch (const SMTPError& e) {
      std::string what = e.what();
      EXPECT_EQ(e.Number(), ErrorNumber::InvalidFileFormat);
      EXPECT_NE(what.find(file.string()), std::string::npos) << what;
      EXPECT_NE(what.find("not valid JSON at " + c.position + ": "), std::string::npos) << what;
    }
  }
}

// A FIFO would block the load, a device might never end: neither is read.
TEST_F(JsonFilePropBagTest, AFileThatIsNoRegularFileIsRefusedUnread) {
  const fs::path fifo = dir.Path() / "fifo.json", directory = dir.Path() / "directory.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(directory);
  const fs::path linkToDevice = dir.Path() / "device.json";
  fs::create_symlink("/dev/zero", linkToDevice);
  struct Case {
    fs::path file;
    std::string kind;
  };
  // The kind is that of whatever the path leads to, so the link counts as a character device, yet
  // the message quotes the link's own path.
  const Case cases[] = {
      {fifo, "a FIFO"},
      {directory, "a directory"},
      {"/dev/zero", "a character device"},
      {linkToDevice, "a character device"},
  };
  ::alarm(20);  // a blocked open ends the test rather than hanging it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      JsonFilePropBag bag(c.file);
      ADD_FAILURE() << "opened";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::FileError);
      EXPECT_EQ(std::string(e.what()),
                "Settings file \"" + c.file.string() + "\" is " + c.kind + ", not a regular file");
    }
  }
  ::alarm(0);
  // The refusal must leave the FIFO in place, neither removed nor replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A file up to the bounds loads; a byte more, or a level deeper, is refused.
TEST_F(JsonFilePropBagTest, SizeAndDepthAreBounded) {
  // An object of exactly size bytes, its comment padding it out.
  auto ofSize = [](size_t size) {
    // The frame has 15 characters and its first 13 end just after the opening quote of the value,
    // where the padding goes. A size of 20 thus gets 5 letters x. The size must be at least 15, or
    // the unsigned subtraction wraps.
    const std::string frame = R"({"Comment": ""})";
    return frame.substr(0, 13) + std::string(size - frame.size(), 'x') + frame.substr(13);
  };
  // An object holding arrays nested so that the whole nests depth levels.
  auto ofDepth = [](int depth) {
    // The object is itself one level, so depth - 1 arrays go inside it: a depth of 3 gives
    // {"Nested": [[]]}.
    return R"({"Nested": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const size_t size = JsonFilePropBag::MaxFileSize;
  const int depth = JsonFilePropBag::MaxDepth;
  const std::string tooLarge =
      "more than the " + std::to_string(size) + " a settings file may hold";
  const std::string tooDeep = "nests deeper than " + std::to_string(depth) + " levels";
  struct Case {
    const char* label;
    std::string text;
    std::string refusal;  // empty: loads
  };
  // All of these are valid JSON, so a refusal is due to the bounds alone. The 100,000 levels must
  // get the same answer as one level too many instead of exhausting the stack.
  const Case cases[] = {
      {"at the size", ofSize(size), ""},
      {"a byte beyond it", ofSize(size + 1),
       "holds " + std::to_string(size + 1) + " bytes, " + tooLarge},
      {"at the depth", ofDepth(depth), ""},
      {"a level deeper", ofDepth(depth + 1), tooDeep},
      {"100,000 levels deep", ofDepth(100'000), tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteText(c.text);
    try {
      JsonFilePropBag bag(file);
      // Both outcomes are held against refusal: a load where a refusal was due fails here, and a
      // throw where none was due fails on the message below.
      EXPECT_EQ(c.refusal, "") << "loaded";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::InvalidFileFormat);
      EXPECT_EQ(std::string(e.what()), "Settings file \"" + file.string() + "\" " + c.refusal);
    }
    // Opening must not touch the file, whether it loads or is refused.
    EXPECT_EQ(ReadText(), c.text);
  }
}

// The text parses as JSON, but properties need keys, so an array at the top gets the same error
// number as broken syntax.
TEST_F(JsonFilePropBagTest, DocumentThatIsNoObjectIsRefused) {
  WriteText("[25, 20]");
  try {
    JsonFilePropBag bag(file);
    ADD_FAILURE() << "opened";
  } catch (const SMTPError& e) {
    EXPECT_EQ(e.Number(), ErrorNumber::InvalidFileFormat);
    EXPECT_NE(std::string(e.what()).find("holds a JSON array"), std::string::npos) << e.what();
  }
}

// Saving over an old file replaces it whole, keeps what the component does not know and the
// file's permissions, and leaves no temporary file behind.
TEST_F(JsonFilePropBagTest, SaveReplacesTheFileInPlace) {
  WriteText(R"({"Comment": "kept", "Timeout": 5})");
  // A file newly created under the common umask 022 would end up as 0644, so finding 0600 after
  // the save shows that the mode was carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  SMTPServer server{platform};
  JsonFilePropBag bag(file);
  server.UserControl_ReadProperties(bag);
  // Has to follow the read, which would put the file's 5 back.
  server.Timeout(90);
  server.UserControl_WriteProperties(bag);
  bag.Save();

  EXPECT_EQ(DirEntries(), std::vector<std::string>{"server.json"});
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto text = ReadText();
  EXPECT_NE(text.find("\"Comment\": \"kept\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Timeout\": 90"), std::string::npos) << text;
}

// A settings file kept elsewhere behind a link: the link stays, the file it leads to is saved.
TEST_F(JsonFilePropBagTest, SaveGoesThroughSymbolicLinks) {
  const fs::path elsewhere = dir.Path() / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path real = elsewhere / "real.json";
  struct Case {
    const char* label;
    std::function<void()> link;  // makes file lead to real
  };
  // A relative target is resolved from the directory of the link, not from the working directory:
  // real.json inside middle.json means elsewhere/real.json.
  const Case cases[] = {
      {"absolute link", [&] { fs::create_symlink(real, file); }},
      {"relative link", [&] { fs::create_symlink("elsewhere/real.json", file); }},
      {"link to a link",
       [&] {
         fs::create_symlink("real.json", elsewhere / "middle.json");
         fs::create_symlink(elsewhere / "middle.json", file);
       }},
      {"link to no file yet", [&] { fs::create_symlink(real, file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // fs::remove takes away a link itself and not its target, and a missing path is no error, so
    // the first round passes through here too.
    fs::remove(file);
    fs::remove(elsewhere / "middle.json");
    fs::remove(real);
    // In the last case the link dangles: the bag reports no file, and Save must create real.json
    // where the link points.
    const bool existed = std::string(c.label) != "link to no file yet";
    if (existed) integration::TempDir::Write(real, R"({"Comment": "kept"})");
    c.link();
    JsonFilePropBag bag(file);
    EXPECT_EQ(bag.FileExisted(), existed);
    bag.Write("Timeout", Variant::Integer(9), Variant::Integer(20));
    bag.Save();

    EXPECT_TRUE(fs::is_symlink(file));
    const std::string text = integration::TempDir::Read(real);
    EXPECT_NE(text.find("\"Timeout\": 9"), std::string::npos) << text;
    // The unknown key survives exactly when there was a file to read through the link.
    EXPECT_EQ(text.find("kept") != std::string::npos, existed) << text;
    // Recursive, so a temporary file left beside the real file is found as well as one beside the
    // link.
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
      EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
}

// What would be refused at the next load is not saved.
TEST_F(JsonFilePropBagTest, SaveBeyondTheSizeIsRefusedAndLeavesTheFile) {
  const std::string old = R"({"Timeout": 5})";
  WriteText(old);
  JsonFilePropBag bag(file);
  // The value alone is MaxFileSize characters long, so the key, quotes and braces around it push
  // the text over the bound.
  bag.Write("Comment", Variant(std::string(JsonFilePropBag::MaxFileSize, 'x')), Variant());
  try {
    bag.Save();
    ADD_FAILURE() << "saved";
  } catch (const SMTPError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Cannot save settings file \"" + file.string() + "\": it would hold "),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("more than the " + std::to_string(JsonFilePropBag::MaxFileSize)),
              std::string::npos)
        << what;
  }
  EXPECT_EQ(ReadText(), old);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"server.json"});
}

TEST_F(JsonFilePropBagTest, FailedSaveLeavesNothingBehind) {
  struct Case {
    const char* label;
    fs::path target;
    std::function<void()> before;
  };
  auto blocker = dir.Path() / "server.json";
  const Case cases[] = {
      {"directory missing", dir.Path() / "missing" / "server.json", [] {}},
      {"a directory in the file's place", blocker, [&] { fs::create_directory(blocker); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Opened before the obstacle is put in place: a directory already there would be refused at
    // opening, and Save would never be reached.
    JsonFilePropBag bag(c.target);
    bag.Write("Timeout", Variant::Integer(9), Variant::Integer(20));
    c.before();
    try {
      bag.Save();
      ADD_FAILURE() << "saved";
    } catch (const SMTPError& e) {
      EXPECT_EQ(e.Number(), ErrorNumber::FileError);
      EXPECT_NE(std::string(e.what()).find(c.target.string()), std::string::npos) << e.what();
    }
    for (const auto& name : DirEntries()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// The component's text is one byte a character: text that is not UTF-8 is kept byte for byte,
// in a form of its own; UTF-8 text stays a plain JSON string.
TEST_F(JsonFilePropBagTest, TextThatIsNotUtf8IsKeptByteForByte) {
  // 0xe9 starts a three-byte sequence in UTF-8 and the letter t cannot continue it, so the text as
  // a whole is not UTF-8.
  const std::string latin = "/spool/\xe9t\xe9/\x01\xff";
  {
    JsonFilePropBag bag(file);
    bag.Write("IncommingPath", Variant(latin), Variant("C:\\"));
    bag.Write("LocalIP", Variant("\xc3\xa9"), Variant(""));  // U+00E9 in UTF-8
    bag.Save();
  }
  const std::string text = ReadText();
  EXPECT_NE(text.find(R"("IncommingPath": {)"), std::string::npos) << text;
  // Each byte is stored as the character with the same code: 0xe9 becomes U+00E9, which UTF-8
  // writes as c3 a9, 0xff becomes U+00FF, written c3 bf, and the control byte 0x01 becomes a JSON
  // escape.
  EXPECT_NE(text.find("\"bytes\": \"/spool/\xc3\xa9t\xc3\xa9/\\u0001\xc3\xbf\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"LocalIP\": \"\xc3\xa9\""), std::string::npos) << text;
  JsonFilePropBag reopened(file);
  EXPECT_EQ(reopened.Read("IncommingPath", Variant()).ToString(), latin);
  // Still two bytes: text stored as a plain string is not folded into the single byte 0xe9.
  EXPECT_EQ(reopened.Read("LocalIP", Variant()).ToString(), "\xc3\xa9");

  // U+0100 is one above the largest byte value, so no byte can stand for it. The file still opens,
  // and the error comes when the key is read.
  WriteText(R"({"IncommingPath": {"bytes": "/\u0100/"}})");
  JsonFilePropBag wide(file);
  try {
    wide.Read("IncommingPath", Variant());
    ADD_FAILURE() << "read";
  } catch (const SMTPError& e) {
    EXPECT_NE(std::string(e.what()).find("\"IncommingPath\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("U+00FF"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace smtp
