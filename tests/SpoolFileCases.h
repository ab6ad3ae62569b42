// SpoolFileCases - message texts whose spool files the tests check byte for byte, on the fake
// file system and on the real disk alike.
#pragma once

#include <string>
#include <vector>

namespace smtp::testcases {

struct SpoolFileCase {
  const char* label;
  std::string sender, recipient, body;

  // The file's exact bytes.
  std::string File() const { return sender + "\r\n" + recipient + "\r\n" + body + "\r\n"; }
};

inline std::vector<SpoolFileCase> SpoolFileCases() {
  return {
      {"ordinary", "<a@example.org>", "<b@example.org>", "Subject: hi\r\n\r\nHello"},
      {"empty sender", "", "<b@example.org>", "Hello"},
      {"empty recipient", "<a@example.org>", "", "Hello"},
      {"empty body", "<a@example.org>", "<b@example.org>", ""},
      {"all empty", "", "", ""},
      {"body with line ends of its own", "a", "b", "one\r\n\r\ntwo\r\n..three\r\n.\r\n"},
      {"sender holding CR LF", "a\r\nb", "c", "d"},
      {"any byte, bare CR and LF too", "a", "b", std::string("\0\xff\r\x80\n\n", 6)},
  };
}

}  // namespace smtp::testcases
