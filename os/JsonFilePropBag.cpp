// JsonFilePropBag - the settings document in nlohmann-json, read whole and saved whole.
#include "os/JsonFilePropBag.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "os/AtomicFile.h"

namespace smtp {

// Ordered, so the file lists the keys in the order they were first written.
struct JsonFilePropBag::Document {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
};

namespace {

std::string Quoted(const std::filesystem::path& file) {
  return "\"" + file.string() + "\"";
}

// The file's text, or nothing when there is no such file.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  auto fail = [&](int error) {
    throw SMTPError(ErrorNumber::FileError,
                    "Cannot read settings file " + Quoted(file) + ": " + std::strerror(error));
  };
  if (fd < 0) fail(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      fail(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// "line L, column C" of the character at which the parser gave up (byte is 1-based).
std::string Position(const std::string& text, size_t byte) {
  size_t offset = std::min(byte == 0 ? 0 : byte - 1, text.size());
  auto before = std::string_view(text).substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t lineStart = before.rfind('\n');
  size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own words without its prefix and position ("... parse error at ...: ").
std::string Reason(const nlohmann::json::parse_error& e) {
  std::string_view what = e.what();
  auto start = what.find("parse error");
  auto colon = start == std::string_view::npos ? start : what.find(": ", start);
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

nlohmann::ordered_json Parse(const std::filesystem::path& file, const std::string& text) {
  nlohmann::ordered_json json;
  try {
    json = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw SMTPError(ErrorNumber::InvalidFileFormat, "Settings file " + Quoted(file) +
                                                        " is not valid JSON at " +
                                                        Position(text, e.byte) + ": " + Reason(e));
  }
  if (!json.is_object()) {
    throw SMTPError(ErrorNumber::InvalidFileFormat, "Settings file " + Quoted(file) +
                                                        " holds a JSON " + json.type_name() +
                                                        ", not an object of settings");
  }
  return json;
}

Variant FromJson(const nlohmann::ordered_json& value, const std::filesystem::path& file,
                 const std::string& key) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return {};
    case Type::boolean:
      return Variant::Boolean(value.get<bool>());
    case Type::string:
      return Variant(value.get<std::string>());
    case Type::number_integer:
    case Type::number_unsigned:
      if (value >= INT16_MIN && value <= INT16_MAX) return Variant::Integer(value.get<int16_t>());
      if (value >= INT32_MIN && value <= INT32_MAX) return Variant::Long(value.get<int32_t>());
      return Variant::Double(value.get<double>());
    case Type::number_float:
      return Variant::Double(value.get<double>());
    default:
      throw SMTPError(ErrorNumber::TypeMismatch, "Settings file " + Quoted(file) + ": \"" + key +
                                                     "\" holds a JSON " + value.type_name() +
                                                     ", not a single value");
  }
}

nlohmann::ordered_json ToJson(const Variant& value) {
  switch (value.Type()) {
    case VarType::Empty:
      return nullptr;
    case VarType::Integer:
      return value.ToInteger();
    case VarType::Long:
      return value.ToLong();
    case VarType::Double:
      return value.ToDouble();
    case VarType::Boolean:
      return IsTrue(value.ToBoolean());
    case VarType::String:
      return *value.StringValue();
  }
  return nullptr;
}

}  // namespace

JsonFilePropBag::JsonFilePropBag(std::filesystem::path File)
    : file_(std::move(File)), doc_(std::make_unique<Document>()) {
  auto text = ReadWholeFile(file_);
  existed_ = text.has_value();
  if (existed_) doc_->json = Parse(file_, *text);
}

JsonFilePropBag::~JsonFilePropBag() = default;

Variant JsonFilePropBag::Read(const std::string& Name, const Variant& DefaultValue) {
  auto entry = doc_->json.find(Name);
  return entry == doc_->json.end() ? DefaultValue : FromJson(*entry, file_, Name);
}

void JsonFilePropBag::Write(const std::string& Name, const Variant& Value, const Variant&) {
  auto json = ToJson(Value);
  // JSON text is UTF-8; other bytes would make the whole save fail later, so say which key.
  try {
    (void)json.dump();
  } catch (const nlohmann::json::type_error&) {
    throw SMTPError(ErrorNumber::InvalidArgument, "Cannot save \"" + Name + "\" in settings file " +
                                                      Quoted(file_) + ": its text is not UTF-8");
  }
  doc_->json[Name] = std::move(json);
}

void JsonFilePropBag::Save() const {
  WriteFileAtomically(file_, doc_->json.dump(2) + "\n");
}

}  // namespace smtp
