// DataScanner - the data phase's byte-at-a-time state machine, with bulk copies between CRs.
#include "SMTPServer/wire/DataScanner.h"

#include <cstring>

namespace smtp {

namespace {
constexpr size_t MarkerAfterLine = 5;  // CR LF "." CR LF
constexpr size_t MarkerAlone = 3;      // "." CR LF as the very first line

// Where the first CR LF "." at or after from begins, or text.size() when there is none. Dots are
// found with memchr, so text without line-leading dots costs no look at each line.
size_t DottedLineEnd(std::string_view text, size_t from) {
  const size_t n = text.size();
  for (size_t k = from + 2; k < n; ++k) {
    const void* dot = std::memchr(text.data() + k, '.', n - k);
    if (!dot) return n;
    k = static_cast<size_t>(static_cast<const char*>(dot) - text.data());
    if (text[k - 1] == '\n' && text[k - 2] == '\r') return k - 2;
  }
  return n;
}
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
        // Up to the next line that begins with a dot, the text goes as it stands, its line ends
        // and bare CRs included: only that line's CR LF and dot need the states above.
        const size_t end = DottedLineEnd(text, i);
        if (end < n) {
          Append(body, text.substr(i, end - i));
          lineEndPending_ = true;
          state_ = State::LineStart;
          i = end + 2;  // at the dot
          break;
        }
        // A line end at the very end may be the marker's: held back until the next piece shows.
        if (n - i >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') {
          Append(body, text.substr(i, n - 2 - i));
          lineEndPending_ = true;
          state_ = State::LineStart;
        } else if (text[n - 1] == '\r') {
          Append(body, text.substr(i, n - 1 - i));
          state_ = State::CR;
        } else {
          Append(body, text.substr(i));
        }
        i = n;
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
