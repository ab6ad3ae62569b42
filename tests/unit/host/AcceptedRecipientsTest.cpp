// The recipients the program takes at RCPT: the options' domains and the file's entries, without
// regard to case, the file read again with the list kept when it fails.
#include "host/AcceptedRecipients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace smtp::host {
namespace {

// Turns the outcome of Parse into a string, so a test can compare a whole message or search part
// of it. Only std::runtime_error is caught; another exception type escapes and fails the calling
// test.
std::string ErrorOf(std::string_view text) {
  try {
    AcceptedRecipients::Parse(text, "recipients");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

class AcceptedRecipientsTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read. Opening truncates, so each call replaces the former content.
  void Write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // The process id keeps test processes running at the same time off each other's file.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("accepted-" + std::to_string(::getpid()) + ".txt"))
          .string();
  // A missing file is no error for remove, so tests that never call Write pass through here too.
  ~AcceptedRecipientsTest() override { std::filesystem::remove(file); }
};

TEST_F(AcceptedRecipientsTest, DomainsAndTheFilesEntriesAreTakenWithoutRegardToCase) {
  Write("# who we take\r\n  Alice@Other.TEST \r\n\n@Lists.Example\n");
  const AcceptedRecipients accepted({"Example.Test"}, file);
  struct Case {
    const char* path;
    bool taken;
  };
  // Alice's entry takes her address alone, so eve at the same domain is refused, while the @ entry
  // takes anyone at its domain. In the source route, the mailbox after the colon decides.
  for (const Case& c : std::initializer_list<Case>{
           {"bob@example.test", true},
           {"BOB@EXAMPLE.TEST", true},
           {"eve@other.test", false},
           {"alice@other.test", true},
           {"anyone@lists.example", true},
           {"bob@sub.example.test", false},  // a subdomain is a domain of its own
           {"bob@example.test.evil", false},
           {"example.test", false},
           {"Postmaster", true},  // every server takes it
           {"@relay.example:bob@example.test", true},
           {"", false},
       }) {
    EXPECT_EQ(accepted.Accepts(c.path), c.taken) << c.path;
  }
}

TEST_F(AcceptedRecipientsTest, AMalformedLineIsRefusedNamingIt) {
  EXPECT_EQ(ErrorOf("a@b\nbob\n"),
            "recipients line 2: \"bob\" is neither an address (bob@example.test) nor @domain");
  EXPECT_NE(ErrorOf("@\n").find("line 1"), std::string::npos);
  EXPECT_NE(ErrorOf("bob@example.test alice@example.test\n").find("line 1"), std::string::npos);
  EXPECT_EQ(ErrorOf("# nothing\n\n"), "(no error)");
  EXPECT_THROW(AcceptedRecipients({}, file + ".missing"), std::runtime_error);
}

TEST_F(AcceptedRecipientsTest, AReloadTakesTheNewFileAndAFailedOneKeepsTheList) {
  Write("bob@example.test\n");
  AcceptedRecipients accepted({}, file);
  EXPECT_TRUE(accepted.Accepts("bob@example.test"));
  Write("eve@other.test\n");
  accepted.Reload();
  EXPECT_FALSE(accepted.Accepts("bob@example.test"));
  EXPECT_TRUE(accepted.Accepts("eve@other.test"));
  // One malformed line fails the whole reload, although the line before it is valid.
  Write("eve@other.test\nnot an address\n");
  EXPECT_THROW(accepted.Reload(), std::runtime_error);
  EXPECT_TRUE(accepted.Accepts("eve@other.test"));
}

// A FIFO in the file's place would block the re-reading thread, and the signals behind it.
TEST_F(AcceptedRecipientsTest, AFifoInTheFilesPlaceIsRefusedAtOnceAndTheListKept) {
  Write("bob@example.test\n");
  AcceptedRecipients accepted({}, file);
  // mkfifo fails on an existing path, so the regular file has to go first.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  try {
    accepted.Reload();
    ADD_FAILURE() << "a FIFO was read as the recipients file";
  } catch (const std::runtime_error& e) {
    // The word tells this refusal apart from other runtime errors, such as one for a missing file.
    EXPECT_NE(std::string(e.what()).find("FIFO"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(accepted.Accepts("bob@example.test"));
}

}  // namespace
}  // namespace smtp::host
