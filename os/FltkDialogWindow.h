// FltkDialogWindow - one dialog as an FLTK window, built from its layout at 15 twips a pixel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/connection/DialogWindow.h"

class Fl_Widget;
class Fl_Window;

namespace smtp::os {

// Twips to pixels at 96 dots per inch, rounded.
int Pixels(int32_t twips);

class FltkDialogWindow final : public DialogWindow {
 public:
  FltkDialogWindow(const FormLayout& layout, DialogEvents& events);
  ~FltkDialogWindow() override;
  FltkDialogWindow(const FltkDialogWindow&) = delete;
  FltkDialogWindow& operator=(const FltkDialogWindow&) = delete;

  void Show() override;
  bool Visible() const override;

 private:
  // What a widget's callback needs: whose it is and under which name it reports.
  struct Binding {
    FltkDialogWindow* window;
    Fl_Widget* widget;
    std::string element;
  };
  void Build(const FormLayout& layout);
  void MarkToolWindow();
  static void OnClick(Fl_Widget* widget, void* binding);
  static void OnCloseBox(Fl_Widget* widget, void* window);

  DialogEvents& events_;
  Fl_Window* window_ = nullptr;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace smtp::os
