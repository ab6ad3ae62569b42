// FltkDialogWindow - the widgets of a layout, their callbacks, and the tool-window hints.
#include "os/FltkDialogWindow.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include <cmath>
#include <map>

namespace smtp::os {
namespace {

constexpr int TwipsPerPixel = 15;

// Callbacks running now: a window unloaded from inside one must outlive it.
int callbackDepth = 0;

struct CallbackScope {
  CallbackScope() { ++callbackDepth; }
  ~CallbackScope() { --callbackDepth; }
};

// The face by name, as the font configuration resolves it (a metric-compatible face stands in
// for a missing one). The toolkit keeps the name's pointer, so the names live in the map.
Fl_Font FontOf(const Font& font) {
  static std::map<std::string, Fl_Font> faces;
  // The toolkit's style prefix: plain, bold, italic, bold italic.
  const char style = font.Bold ? (font.Italic ? 'P' : 'B') : (font.Italic ? 'I' : ' ');
  auto [face, added] = faces.try_emplace(style + font.Name, FL_FREE_FONT);
  if (added) {
    face->second = static_cast<Fl_Font>(FL_FREE_FONT + faces.size() - 1);
    Fl::set_font(face->second, face->first.c_str());
  }
  return face->second;
}

Fl_Fontsize SizeOf(const Font& font) {
  return static_cast<Fl_Fontsize>(std::lround(font.Size * 96.0 / 72.0));
}

Fl_Color ColourOf(const Rgb& colour) {
  return fl_rgb_color(colour.Red, colour.Green, colour.Blue);
}

void SetFont(Fl_Widget& widget, const Element& element) {
  widget.labelfont(FontOf(element.TextFont));
  widget.labelsize(SizeOf(element.TextFont));
  widget.labelcolor(ColourOf(element.ForeColor));
}

// A label sized to its text, as the font draws it; its place stays.
void FitToText(Fl_Widget& widget) {
  fl_font(widget.labelfont(), widget.labelsize());
  int width = 0, height = 0;
  fl_measure(widget.label(), width, height);
  widget.size(width, height);
}

// The toolkit reads '@' as the start of a symbol's name; "@@" draws the character itself.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}

Atom AtomOf(const char* name) {
  return XInternAtom(fl_display, name, False);
}

}  // namespace

int Pixels(int32_t twips) {
  return static_cast<int>((twips * 2 + TwipsPerPixel) / (2 * TwipsPerPixel));
}

FltkDialogWindow::FltkDialogWindow(const FormLayout& layout, DialogEvents& events)
    : events_(events) {
  Build(layout);
}

void FltkDialogWindow::Build(const FormLayout& layout) {
  window_ = new Fl_Double_Window(Pixels(layout.Left), Pixels(layout.Top),
                                 Pixels(layout.ClientWidth), Pixels(layout.ClientHeight));
  window_->copy_label(layout.Caption.c_str());  // a title, drawn by the window manager
  // Fixed size: no resizing, so window managers offer no maximize either.
  window_->size_range(window_->w(), window_->h(), window_->w(), window_->h());
  window_->callback(OnCloseBox, this);

  std::map<std::string, std::pair<int, int>> origins;  // frames' corners, for their children
  for (const auto& element : layout.Elements) {
    auto [left, top] = element.Container.empty() ? std::pair{0, 0} : origins.at(element.Container);
    left += Pixels(element.Left);
    top += Pixels(element.Top);
    const int width = Pixels(element.Width), height = Pixels(element.Height);
    Fl_Widget* widget = nullptr;
    switch (element.Kind) {
      case ElementKind::Frame:
        widget = new Fl_Box(FL_ENGRAVED_FRAME, left, top, width, height, nullptr);
        origins[element.Name] = {left, top};
        break;
      case ElementKind::Label:
        widget = new Fl_Box(FL_NO_BOX, left, top, width, height, nullptr);
        widget->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
        break;
      case ElementKind::CommandButton: {
        // A plain button that Enter presses: the toolkit's return button would draw a glyph
        // beside the caption, which the design does not have.
        auto* button = new Fl_Button(left, top, width, height);
        if (element.Default) button->shortcut(FL_Enter);
        widget = button;
        bindings_.push_back(std::make_unique<Binding>(Binding{this, widget, element.Name}));
        widget->callback(OnClick, bindings_.back().get());
        break;
      }
    }
    if (!element.Caption.empty()) widget->copy_label(Literal(element.Caption).c_str());
    SetFont(*widget, element);
    widget->visible_focus(element.TabStop ? 1 : 0);
    if (element.AutoSize) FitToText(*widget);
  }
  window_->end();
}

FltkDialogWindow::~FltkDialogWindow() {
  window_->hide();
  // Nothing of the window may reach this object from now on.
  auto ignore = [](Fl_Widget*, void*) {};
  window_->callback(ignore, nullptr);
  for (auto& binding : bindings_) binding->widget->callback(ignore, nullptr);
  // From inside one of its callbacks the toolkit still holds the window: it goes at the next
  // dispatch.
  if (callbackDepth > 0) {
    Fl::delete_widget(window_);
  } else {
    delete window_;
  }
  Fl::flush();
}

void FltkDialogWindow::Show() {
  window_->show();  // an open window is raised instead
  MarkToolWindow();
  Fl::flush();
}

bool FltkDialogWindow::Visible() const {
  return window_->shown() && window_->visible();
}

// A tool window with a close box only, kept out of the task bar. Set right after mapping, in the
// same batch of requests, so a window manager finds them when it takes the window on.
void FltkDialogWindow::MarkToolWindow() {
  const Window xid = fl_xid(window_);
  if (!xid) return;
  const Atom utility = AtomOf("_NET_WM_WINDOW_TYPE_UTILITY");
  XChangeProperty(fl_display, xid, AtomOf("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&utility), 1);

  const Atom skipTaskbar = AtomOf("_NET_WM_STATE_SKIP_TASKBAR");
  XChangeProperty(fl_display, xid, AtomOf("_NET_WM_STATE"), XA_ATOM, 32, PropModeAppend,
                  reinterpret_cast<const unsigned char*>(&skipTaskbar), 1);
  XEvent add{};  // and asked for, in case the manager has the window already
  add.xclient.type = ClientMessage;
  add.xclient.window = xid;
  add.xclient.message_type = AtomOf("_NET_WM_STATE");
  add.xclient.format = 32;
  add.xclient.data.l[0] = 1;  // add
  add.xclient.data.l[1] = static_cast<long>(skipTaskbar);
  add.xclient.data.l[3] = 1;  // from an application
  XSendEvent(fl_display, DefaultRootWindow(fl_display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &add);

  // Motif hints: move and close only; border, title and window menu only.
  const unsigned long hints[5] = {1 | 2, 4 | 32, 2 | 8 | 16, 0, 0};
  XChangeProperty(fl_display, xid, AtomOf("_MOTIF_WM_HINTS"), AtomOf("_MOTIF_WM_HINTS"), 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
}

void FltkDialogWindow::OnClick(Fl_Widget*, void* data) {
  auto* binding = static_cast<Binding*>(data);
  CallbackScope scope;
  // A copy: the click may unload the window, and the binding with it.
  const std::string element = binding->element;
  binding->window->events_.Click(element);
}

void FltkDialogWindow::OnCloseBox(Fl_Widget*, void* data) {
  // The toolkit calls this for Escape too; the box has no cancel button, so Escape does nothing.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  CallbackScope scope;
  static_cast<FltkDialogWindow*>(data)->events_.CloseBox();
}

}  // namespace smtp::os
