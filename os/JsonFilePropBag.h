// JsonFilePropBag - a property store kept in a JSON file, one document per instance.
//
// Values keep their type in the file (integer or fractional number, text, true/false). A text
// that is not UTF-8 (the component's text is one byte a character) is kept losslessly as
// {"bytes": "..."}, each byte the character of its number (U+0000 to U+00FF). Saving replaces
// the file atomically, so a crash mid-save leaves the previous settings intact.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/control/PropBag.h"

namespace smtp {

class JsonFilePropBag final : public PropBag {
 public:
  // The most a settings file may hold, and how deep its JSON may nest (the object of settings is
  // the first level): six settings take a few hundred bytes and one level.
  static constexpr size_t MaxFileSize = 1024 * 1024;
  static constexpr int MaxDepth = 32;

  // Loads File when it exists, else starts empty; fails with an SMTPError naming the file when it
  // is no regular file (it is not opened then, so a FIFO or a device is never read), cannot be
  // read, holds more than MaxFileSize bytes, is not valid JSON (with the line and column), nests
  // deeper than MaxDepth or is not a JSON object.
  explicit JsonFilePropBag(std::filesystem::path File);
  ~JsonFilePropBag() override;
  JsonFilePropBag(const JsonFilePropBag&) = delete;
  JsonFilePropBag& operator=(const JsonFilePropBag&) = delete;

  // An integer in the file comes back as Integer when it fits 16 bits, else as Long; an entry
  // that is no single value (an array or object) fails, naming the key.
  Variant Read(const std::string& Name, const Variant& DefaultValue) override;
  // Every value is kept, defaults too, so the file shows all settings. Only Save touches the file.
  void Write(const std::string& Name, const Variant& Value, const Variant& DefaultValue) override;

  // Writes the document to a temporary file beside File, flushes it and renames it into place;
  // a File that is a symbolic link stays one, and its target is replaced. Entries the component
  // does not know are kept. A document of more than MaxFileSize bytes is refused (it would not
  // load again), leaving File as it was.
  void Save() const;

  // The file it loads from and saves to.
  const std::filesystem::path& File() const { return file_; }
  // Whether the file was there when the store was opened.
  bool FileExisted() const { return existed_; }
  // The keys the document holds, in its order.
  std::vector<std::string> Keys() const;

 private:
  struct Document;
  std::filesystem::path file_;
  bool existed_ = false;
  std::unique_ptr<Document> doc_;
};

}  // namespace smtp
