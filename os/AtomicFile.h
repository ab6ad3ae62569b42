// AtomicFile - replacing a file's whole content so that readers and crashes see old or new, never
// a mix.
#pragma once

#include <filesystem>
#include <string_view>

namespace smtp {

// Writes Text to a temporary file in File's directory, flushes it to disk, renames it over File
// and flushes the directory. On failure File is untouched, the temporary file is removed and an
// SMTPError (FileError) says which step failed and why. An existing File keeps its permissions.
// A File that is a symbolic link stays one: the file its links end at is replaced (or created).
void WriteFileAtomically(const std::filesystem::path& File, std::string_view Text);

// The file WriteFileAtomically(File, ...) replaces: the end of File's chain of symbolic links
// (File itself when it is none), beside which the temporary file is made.
std::filesystem::path AtomicWriteTarget(const std::filesystem::path& File);

}  // namespace smtp
