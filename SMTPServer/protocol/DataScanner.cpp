// DataScanner - the data phase's byte-at-a-time state machine, with bulk copies between CRs.
#include "SMTPServer/protocol/DataScanner.h"

#include <cstring>

namespace smtp {

namespace {
constexpr size_t MarkerAfterLine = 5;  // CR LF "." CR LF
constexpr size_t MarkerAlone = 3;      // "." CR LF as the very first line
}  // namespace

void DataScanner::Begin(size_t limit) {
  state_ = State::LineStart;
  lineEndPending_ = false;
  overflow_ = false;
  failure_ = nullptr;
  received_ = 0;
  size_ = 0;
  limit_ = limit;
}

void DataScanner::Append(std::string& body, std::string_view text) {
  if (overflow_) return;
  try {
    body.append(text);
  } catch (...) {
    failure_ = std::current_exception();
    overflow_ = true;
    std::string().swap(body);
  }
}

void DataScanner::EndPreviousLine(std::string& body) {
  if (lineEndPending_) Append(body, "\r\n");
  lineEndPending_ = false;
}

DataScanner::Result DataScanner::Consume(std::string_view text, std::string& body) noexcept {
  if (!overflow_ && received_ > limit_ + MarkerAfterLine) {
    overflow_ = true;  // can no longer fit, whatever comes: stop holding it
    std::string().swap(body);
  }
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::LineStart:
        if (text[i] == '.') {
          state_ = State::Dot;
          ++i;
        } else {
          EndPreviousLine(body);
          state_ = State::Text;
        }
        break;
      case State::Dot:
        if (text[i] == '\r') {
          state_ = State::DotCR;
          ++i;
        } else {
          EndPreviousLine(body);  // the stuffed dot goes
          state_ = State::Text;
        }
        break;
      case State::DotCR:
        if (text[i] == '\n') {
          ++i;
          received_ += i;
          size_ = received_ - (lineEndPending_ ? MarkerAfterLine : MarkerAlone);
          return {i, true};
        }
        EndPreviousLine(body);  // a line of "." and more: the dot goes, its CR stays
        state_ = State::CR;
        break;
      case State::Text: {
        const void* cr = std::memchr(text.data() + i, '\r', n - i);
        const size_t end = cr ? static_cast<size_t>(static_cast<const char*>(cr) - text.data()) : n;
        Append(body, text.substr(i, end - i));
        i = end;
        if (cr) {
          state_ = State::CR;
          ++i;
        }
        break;
      }
      case State::CR:
        if (text[i] == '\n') {
          lineEndPending_ = true;
          state_ = State::LineStart;
          ++i;
        } else {
          Append(body, "\r");  // a bare CR is text
          state_ = State::Text;
        }
        break;
    }
  }
  received_ += n;
  return {n, false};
}

}  // namespace smtp
