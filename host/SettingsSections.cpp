// SettingsSections - the file read with each key's line, checked against the options' groups,
// and fed to the options the command line left out.
#include "host/SettingsSections.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/types/SMTPError.h"
#include "host/ClosestName.h"
#include "host/StartCheck.h"
#include "os/JsonFilePropBag.h"
#include "os/RegularFile.h"

namespace smtp::host {

namespace {

using Json = nlohmann::ordered_json;

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// "is a string", "is an array", "holds a boolean": the JSON type of what was given.
std::string Is(const Json& value, const char* verb = "is") {
  const std::string type = value.type_name();
  return std::string(verb) + (type.front() == 'a' || type.front() == 'o' ? " an " : " a ") + type;
}

// Walks the text and counts the lines it passes, so that the parser's callback knows the line of
// the key it has just read (a key ends with its closing quote: no character beyond it is read).
class LineCountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  LineCountingIterator(const char* at, int* newlines) : at_(at), newlines_(newlines) {}
  reference operator*() const { return *at_; }
  LineCountingIterator& operator++() {
    if (*at_ == '\n') ++*newlines_;
    ++at_;
    return *this;
  }
  LineCountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LineCountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const LineCountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  int* newlines_;
};

// The file's JSON, and the line of each key by its dotted path ("tls.cert").
struct Document {
  std::filesystem::path file;
  Json json;
  std::map<std::string, int> lines;

  // Refuses the key at path, why following its name: "Settings file "F", line L: "tls.mode"
  // is no key ..." (or ": why" when why is the value's problem, as problem() puts it).
  [[noreturn]] void Refuse(const std::string& path, const std::string& why) const {
    const auto line = lines.find(path);
    throw SettingsRefusal("Settings file " + Quoted(file.string()) +
                          (line == lines.end() ? "" : ", line " + std::to_string(line->second)) +
                          ": " + Quoted(path) + (why.rfind(':', 0) == 0 ? "" : " ") + why);
  }
};

std::optional<Document> Read(const std::filesystem::path& file, bool mustExist) {
  try {
    // The store's own bounds first (a regular file, its size, its depth, a JSON object).
    if (!JsonFilePropBag(file).FileExisted()) {
      if (mustExist)
        throw SettingsRefusal("Settings file " + Quoted(file.string()) + " does not exist");
      return std::nullopt;
    }
  } catch (const SMTPError& e) {
    throw SettingsRefusal(e.what());
  }
  auto read = os::ReadRegularFile(file, JsonFilePropBag::MaxFileSize);
  if (!std::holds_alternative<std::string>(read)) {
    throw SettingsRefusal("Settings file " + Quoted(file.string()) + " " +
                          std::get<os::FileRefusal>(read).reason);
  }
  const std::string& text = std::get<std::string>(read);
  Document document{file, {}, {}};
  int newlines = 0;
  std::vector<std::string> path;
  const auto keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && parsed.is_string()) {
      path.resize(static_cast<size_t>(std::max(depth - 1, 0)));
      path.push_back(parsed.get<std::string>());
      std::string dotted;
      for (const auto& part : path) dotted += (dotted.empty() ? "" : ".") + part;
      document.lines.emplace(dotted, newlines + 1);
    }
    return true;
  };
  try {
    document.json = Json::parse(LineCountingIterator(text.data(), &newlines),
                                LineCountingIterator(text.data() + text.size(), &newlines), keys);
  } catch (const nlohmann::json::exception& e) {
    // The store has read it already; only a file changed meanwhile gets here.
    throw SettingsRefusal("Settings file " + Quoted(file.string()) + " " + e.what());
  }
  return document;
}

// The six properties are the component's to read; the program takes only what it would start
// with, so that a value out of range is refused at its line, not at the start's check.
void CheckProperty(size_t index, const Json& value, const Document& document) {
  const PropertyInfo& property = PropertyTable[index];
  const std::string key(property.Name);
  if (index == property::SaveMessage) {
    if (!value.is_boolean() && !value.is_number()) {
      document.Refuse(key, Is(value) + "; it takes true or false");
    }
    return;
  }
  if (property.IsText()) {
    const bool bytes = value.is_object() && value.size() == 1 && value.contains("bytes");
    if (!value.is_string() && !bytes) {
      document.Refuse(key, Is(value) + "; it takes a string");
    }
    if (index == property::LocalIP && value.is_string()) {
      const std::string problem = LocalIpProblem(value.get<std::string>());
      if (!problem.empty()) document.Refuse(key, ": " + problem);
    }
    return;
  }
  std::string text;
  if (value.is_number_integer()) {
    text = value.dump();
  } else if (value.is_number()) {
    text = std::to_string(std::llround(value.get<double>()));  // the component rounds it
  } else if (value.is_string()) {
    text = value.get<std::string>();  // a number as text, which the component takes
  } else {
    document.Refuse(key, Is(value) + "; it takes a number");
  }
  const std::string problem = NumberProblem(text, ProgramLimit(index));
  if (!problem.empty()) document.Refuse(key, ": " + problem);
}

// An option settable in the file, under its key in its section.
struct Entry {
  std::string key;
  CLI::Option* option;
};

// Each section of the build with its options, from the options' groups.
std::map<std::string, std::vector<Entry>, std::less<>> Sections(const CLI::App& app) {
  std::map<std::string, std::vector<Entry>, std::less<>> sections;
  for (CLI::Option* option : const_cast<CLI::App&>(app).get_options()) {
    const std::string& group = option->get_group();
    if (!IsSettingsSection(group) || option->get_lnames().empty()) continue;
    std::string key = option->get_lnames().front();
    // The section's name in front, or its singular (--limit-sessions in "limits").
    const std::string singular = group.back() == 's' ? group.substr(0, group.size() - 1) : group;
    for (const std::string& front : {group + "-", singular + "-"}) {
      if (key.rfind(front, 0) == 0) {
        key = key.substr(front.size());
        break;
      }
    }
    sections[group].push_back({key, option});
  }
  return sections;
}

bool IsNumberOption(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const std::string name = type.substr(0, type.find(':'));
  return name == "N" || name == "BITS" || name == "SECONDS" || name == "INT" || name == "UINT" ||
         name == "FLOAT";
}

// A scalar as the text the command line would have given, or why it is of the wrong type.
std::optional<std::string> Input(const CLI::Option& option, const Json& value) {
  if (option.get_expected_min() == 0) {
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  } else if (IsNumberOption(option)) {
    if (value.is_number_integer()) return value.dump();
  } else if (value.is_string()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::string Expected(const CLI::Option& option) {
  const bool repeats = option.get_items_expected_max() > 1;
  const std::string one = option.get_expected_min() == 0 ? "true or false"
                          : IsNumberOption(option)       ? "a whole number"
                                                         : "a string";
  return repeats ? one + " or an array of them" : one;
}

std::vector<std::string> Inputs(const Entry& entry, const Json& value, const std::string& path,
                                const Document& document) {
  const CLI::Option& option = *entry.option;
  const auto mismatch = [&](const Json& given, const char* verb) {
    document.Refuse(path, Is(given, verb) + "; it takes " + Expected(option));
  };
  std::vector<std::string> inputs;
  if (value.is_array() && option.get_items_expected_max() > 1) {
    for (const Json& element : value) {
      auto input = Input(option, element);
      if (!input) mismatch(element, "holds");
      inputs.push_back(std::move(*input));
    }
    if (inputs.empty()) document.Refuse(path, "is an empty array; leave the key out instead");
    return inputs;
  }
  auto input = Input(option, value);
  if (!input) mismatch(value, "is");
  inputs.push_back(std::move(*input));
  return inputs;
}

// The option's own checks, so that the refusal names the line; then its callback.
void Apply(const Entry& entry, const Json& value, const std::string& path,
           const Document& document) {
  CLI::Option& option = *entry.option;
  if (option.count() > 0) return;  // the command line wins
  std::vector<std::string> inputs = Inputs(entry, value, path, document);
  for (const std::string& input : inputs) {
    for (int index = 0;; ++index) {
      CLI::Validator* validator = nullptr;
      try {
        validator = option.get_validator(index);
      } catch (const CLI::OptionNotFound&) {
        break;
      }
      std::string copy = input;
      const std::string problem = (*validator)(copy);
      if (!problem.empty()) document.Refuse(path, ": " + problem);
    }
  }
  try {
    if (option.get_expected_min() == 0) {
      option.add_result(option.get_flag_value(option.get_lnames().front(), inputs.front()));
    } else {
      option.add_result(inputs);
    }
    option.run_callback();
  } catch (const CLI::Error& e) {
    document.Refuse(path, ": " + std::string(e.what()));
  }
}

std::vector<std::string_view> Names(const std::vector<Entry>& entries) {
  std::vector<std::string_view> names;
  for (const auto& entry : entries) names.push_back(entry.key);
  return names;
}

std::string Listed(const std::vector<std::string_view>& names) {
  std::string list;
  for (std::string_view name : names) list += (list.empty() ? "" : ", ") + Quoted(name);
  return list;
}

[[noreturn]] void RefuseUnknown(const Document& document, const std::string& path,
                                std::string_view key, const std::vector<std::string_view>& known,
                                const std::string& noun, const std::string& of = "") {
  std::string why = "is no " + noun + of;
  if (auto closest = ClosestName(key, known)) {
    why += "; did you mean " + Quoted(*closest) + "?";
  } else {
    why += "; the " + noun + "s" + of + " are " + Listed(known);
  }
  document.Refuse(path, why);
}

void ApplySection(const std::string& section, const std::vector<Entry>& entries, const Json& value,
                  const Document& document) {
  if (!value.is_object()) {
    // The option named as its section may stand alone: "workers": 4.
    for (const auto& entry : entries) {
      if (entry.key == section) return Apply(entry, value, section, document);
    }
    document.Refuse(section, Is(value) + "; it takes an object of " + Listed(Names(entries)));
  }
  for (const auto& [key, inner] : value.items()) {
    const std::string path = section + "." + key;
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&key = key](const Entry& e) { return e.key == key; });
    if (entry == entries.end()) {
      RefuseUnknown(document, path, key, Names(entries), "key", " of " + Quoted(section));
    }
    Apply(*entry, inner, path, document);
  }
}

}  // namespace

bool IsSettingsSection(std::string_view key) {
  return std::find(kSettingsSections.begin(), kSettingsSections.end(), key) !=
         kSettingsSections.end();
}

void ApplySettingsSections(CLI::App& app, const std::filesystem::path& file, bool mustExist) {
  const auto document = Read(file, mustExist);
  if (!document) return;
  const auto sections = Sections(app);
  std::vector<std::string_view> known;
  for (const auto& property : PropertyTable) known.push_back(property.Name);
  for (const auto& [name, entries] : sections) known.push_back(name);
  for (const auto& [key, value] : document->json.items()) {
    const auto property = std::find_if(PropertyTable.begin(), PropertyTable.end(),
                                       [&key = key](const auto& p) { return p.Name == key; });
    if (property != PropertyTable.end()) {
      CheckProperty(static_cast<size_t>(property - PropertyTable.begin()), value, *document);
      continue;
    }
    const auto section = sections.find(key);
    if (section != sections.end()) {
      ApplySection(key, section->second, value, *document);
    } else if (IsSettingsSection(key)) {
      document->Refuse(key, "is a section this build of smtpserver has no option of");
    } else {
      RefuseUnknown(*document, key, key, known, "setting");
    }
  }
}

}  // namespace smtp::host
