// StandardOutput - a stream buffer that writes through at once.
#include "host/StandardOutput.h"

#include <unistd.h>

#include <cerrno>
#include <streambuf>

namespace smtp::host {

namespace {
class DescriptorBuffer final : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize size) override {
    std::streamsize done = 0;
    while (done < size) {
      const ssize_t wrote = ::write(STDOUT_FILENO, bytes + done, static_cast<size_t>(size - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;  // the stream goes bad, with errno as the system left it
      done += wrote;
    }
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
};
}  // namespace

std::ostream& StandardOutput() {
  static auto* const stream = new std::ostream(new DescriptorBuffer);
  return *stream;
}

}  // namespace smtp::host
