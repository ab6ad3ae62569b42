// FormLayout - a dialog as data: its window and its elements, places and sizes in twips.
//
// A dialog platform builds its window from this; the component never touches a real window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

struct Rgb {
  uint8_t Red = 0, Green = 0, Blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Font {
  std::string Name;
  double Size = 0;  // points
  bool Bold = false;
  bool Italic = false;
  friend bool operator==(const Font&, const Font&) = default;
};

enum class ElementKind { Frame, Label, CommandButton };

struct Element {
  std::string Name;
  ElementKind Kind = ElementKind::Label;
  std::string Container;  // the frame it sits in (its place is relative to it); empty: the form
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  std::string Caption;
  Font TextFont;
  Rgb ForeColor;
  bool AutoSize = false;  // sizes itself to its text; its place stays
  bool TabStop = false;   // takes the keyboard focus
  bool Default = false;   // pressed by the Enter key
};

enum class FormBorder { FixedToolWindow };

struct FormLayout {
  std::string Name;
  std::string Caption;
  int32_t Left = 0, Top = 0;  // the client area's corner, from the screen's
  int32_t ClientWidth = 0, ClientHeight = 0;
  FormBorder Border = FormBorder::FixedToolWindow;  // narrow title bar, not resizable
  bool ControlBox = true;                           // the close box
  bool MinButton = false;
  bool MaxButton = false;
  bool ShowInTaskbar = false;
  std::vector<Element> Elements;

  // The element named name; a name not in the layout is an InvalidArgument error.
  const Element& Find(std::string_view name) const;
};

}  // namespace smtp
