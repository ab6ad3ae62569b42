// DiscardingBuffer - an output that counts what it is given and keeps none of it, as a pipe to a
// reader does: for weighing what a writer produces without a sink's own costs.
#pragma once

#include <cstddef>
#include <streambuf>

namespace smtp::testkit {

class DiscardingBuffer final : public std::streambuf {
 public:
  size_t written = 0;  // bytes given so far

 protected:
  int_type overflow(int_type c) override {
    ++written;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    written += static_cast<size_t>(n);
    return n;
  }
};

}  // namespace smtp::testkit
