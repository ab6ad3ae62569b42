// SMTPAboutFormLayout - the About box's window and elements; labels sit inside Frame1.
#include "SMTPServer/resources/SMTPAboutFormLayout.h"

#include "SMTPServer/resources/Contact.h"

namespace smtp::resources {
namespace {

// Describes the dialog as plain data: the first request fills in the window and its elements, and
// later requests get that same read-only object.
const Font DefaultFont{"Arial", 8.25, false, false};
constexpr Rgb Black{0, 0, 0};
constexpr Rgb Blue{0, 0, 255};

Element Label(std::string name, int32_t left, int32_t top, int32_t width, int32_t height,
              std::string caption, Font font, Rgb colour) {
  // The values follow the order of Element's fields, so reordering those fields breaks this. The
  // closing three flags make a label size itself to its text, take no keyboard focus and ignore
  // Enter.
  return {std::move(name),    ElementKind::Label, "Frame1", left, top,   width, height,
          std::move(caption), std::move(font),    colour,   true, false, false};
}

FormLayout Make() {
  FormLayout form;
  form.Name = "SMTPAboutForm";
  form.Caption = "About...";
  form.Left = 3270;
  form.Top = 2745;
  form.ClientWidth = 2940;
  form.ClientHeight = 2355;
  // The frame and btnOK share a right edge: 60 + 2775 = 1860 + 975 = 2835, within the client width
  // of 2940.
  form.Elements = {
      {"Frame1", ElementKind::Frame, "", 60, 60, 2775, 1815, "", DefaultFont, Black, false, false,
       false},
      Label("Label1", 120, 180, 2445, 240, "SMTP Server OCX Control", {"Arial", 9.75, true, true},
            Black),
      Label("Label2", 180, 660, 2205, 195, std::string(AuthorLine), DefaultFont, Black),
      Label("Label3", 540, 1080, 1740, 195, "EMail: " + std::string(ContactAddress), DefaultFont,
            Blue),
      Label("Label4", 660, 1380, 1440, 195, std::string(WebLine), DefaultFont, Blue),
      {"btnOK", ElementKind::CommandButton, "", 1860, 1980, 975, 315, "OK", DefaultFont, Black,
       false, true, true},
  };
  return form;
}

}  // namespace

const FormLayout& SMTPAboutFormLayout() {
  // Built on the first call, even if threads race for it; the reference stays valid until static
  // destruction at exit.
  static const FormLayout layout = Make();
  return layout;
}

}  // namespace smtp::resources
