// RegularFile - a file read whole, but only a regular one (a FIFO would block its reader until a
// writer came, a device might never end) and only up to a bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace smtp::os {

// Why a file was not read: its words continue a sentence that names the file.
struct FileRefusal {
  enum class Why { Missing, Unreadable, NotRegular, TooLarge };
  Why why;
  // Missing, Unreadable: the system's reason ("Permission denied"); NotRegular: "is a FIFO, not
  // a regular file"; TooLarge: "holds 2000000 bytes, more than the 1048576" (or "holds more
  // than the 1048576 bytes" when it grew while read).
  std::string reason;
};

std::variant<std::string, FileRefusal> ReadRegularFile(const std::filesystem::path& file,
                                                       size_t maxSize);

}  // namespace smtp::os
