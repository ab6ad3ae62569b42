// DataScanner - finds the end of a message in arriving text and removes the stuffed dots.
//
// Incremental: each byte is looked at once, whatever the pieces the text arrives in, so a message
// costs the same per byte in one piece or in many. Only CR LF "." CR LF ends a message (a "."
// line first of all ends an empty one); a line's first dot is removed, so ".." arrives as ".".
// The CR LF that ends the last line belongs to the marker and is not part of the text.
// A failure to append (out of memory) never cuts the scan short: the message is marked failed,
// its text released, and the scan goes on to the marker, so that what follows stays in step.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace smtp {

class DataScanner {
 public:
  struct Result {
    size_t consumed;  // bytes of the input taken, the marker included when it ended
    bool ended;       // the end-of-data marker was found
  };

  // Starts a message; limit is the largest size accepted (as received, marker not counted).
  void Begin(size_t limit);
  // Takes text up to the end of the message, appending the message text to body. Past the limit
  // nothing more is appended and body is released; the scan goes on to the marker. Never throws.
  Result Consume(std::string_view text, std::string& body) noexcept;
  // The message, as received, was larger than the limit.
  bool TooBig() const { return size_ > limit_; }
  size_t Limit() const { return limit_; }
  // Why the text could not be kept (null while it could): body lacks part of the message.
  std::exception_ptr Failure() const { return failure_; }
  bool operator==(const DataScanner&) const = default;

 private:
  enum class State { LineStart, Dot, DotCR, Text, CR };
  void Append(std::string& body, std::string_view text);
  void EndPreviousLine(std::string& body);

  State state_ = State::LineStart;
  bool lineEndPending_ =
      false;               // the previous line's CR LF, held back until it is not the marker's
  bool overflow_ = false;  // nothing more is appended
  std::exception_ptr failure_;
  size_t received_ = 0;
  size_t size_ = 0;
  size_t limit_ = 0;
};

}  // namespace smtp
