// platform::TextSetter — labels' texts set for printing with Pango over
// cairo: wrapped into lines of a given width, and drawn line by line.
//
// Text is laid out in DejaVu Sans, looked up through fontconfig by family
// name, so the output looks the same on every machine that has the font; a
// character DejaVu Sans lacks is set in the first font of fontconfig's
// fallback order that has it, and only a character no installed font has is
// drawn as a missing-glyph box. Glyphs are laid out without hinting, at the
// page's own scale (one unit a point): what is measured is what the page
// shows at any zoom. Each line keeps the order the Unicode bidirectional
// algorithm gives it, in the direction of its paragraph (taken from the
// paragraph's first strong letter), and is shaped (Arabic letters joined).
//
// Wrapping never cuts a text: every character of it lands on exactly one
// line. Lines break between words, and inside a word only where the word
// alone is wider than the line. A line break (LF, CR, CR LF, VT, FF, NEL, and
// the line and paragraph separators) starts a new line; other control
// characters show as blanks. A label that may shrink (minimumScaleFactor
// below 1) first shrinks as it does on screen, so that its widest paragraph
// fits on one line if it can, and wraps only what still does not fit.
//
// Memory and time grow with the text's length, never with its square: Pango
// is handed at most kWrapWindowBytes of a paragraph at a time, and a line is
// drawn from its own bytes alone.
//
// One setter serves one thread (it keeps a Pango context and layout); fonts
// come from the thread's own font map, which keeps what it loaded for the
// thread's next rendering.
#pragma once

#include <cairo.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/grid/Label.h"

namespace platform {

struct TextStyle {
  double fontSize = 17;
  double minimumScaleFactor = 1;
  Label::Alignment alignment = Label::Alignment::left;
  Color color{0, 0, 0, 1};
};

// A text wrapped into lines: what TextSetter::wrap answers.
struct WrappedText {
  struct Line {
    size_t start = 0;  // byte range in `text`
    size_t end = 0;
    bool rightToLeft = false;  // the direction of the line's paragraph
  };

  // The text as it prints: valid UTF-8, each line break one '\n', other
  // control characters blanks.
  std::string text;
  double fontSize = 0;  // after shrinking
  double lineHeight = 0;
  double ascent = 0;  // from a line's top to its baseline
  std::vector<Line> lines;

  double height() const { return static_cast<double>(lines.size()) * lineHeight; }
  std::string_view lineText(size_t index) const {
    return std::string_view(text).substr(lines[index].start, lines[index].end - lines[index].start);
  }
};

// Sets `color` as cairo's source, each component held between 0 and 1.
void setSourceColor(cairo_t* cr, const Color& color);

class TextSetter {
 public:
  // The most bytes of a paragraph that Pango lays out at once.
  static constexpr size_t kWrapWindowBytes = 16 * 1024;

  TextSetter();
  ~TextSetter();
  TextSetter(const TextSetter&) = delete;
  TextSetter& operator=(const TextSetter&) = delete;

  // `text` in `style`, wrapped in lines of at most `width` points (a single
  // character wider than that takes a line of its own). No lines for an
  // empty text or a width that is no size.
  WrappedText wrap(const std::string& text, const TextStyle& style, double width);

  // Draws line `index` of `wrapped` with its baseline at `baseline`, kept to
  // the side of [x, x + width] that `alignment` names, in `color`.
  void drawLine(cairo_t* cr, const WrappedText& wrapped, size_t index, Label::Alignment alignment, const Color& color,
                double x, double width, double baseline);

 private:
  struct Pango;

  void setSize(double size);
  void setDirection(bool rightToLeft);
  // The width, in points, of `text` set on one line at the current size.
  double naturalWidth(std::string_view text);
  // Whether `text` fits on one line of `width` at `size` without being laid
  // out: printable ASCII whose characters' advances leave room to spare.
  bool fitsUnmeasured(std::string_view text, double size, double width) const;
  double shrunkSize(const std::string& text, const TextStyle& style, double width);
  void wrapParagraph(WrappedText& wrapped, size_t start, size_t end, double width);

  std::unique_ptr<Pango> pango_;
  double size_ = 0;
  bool rightToLeft_ = false;
  double ascentPerPoint_ = 0.8;
  double descentPerPoint_ = 0.2;
  // The advance of each printable ASCII character, per point of font size.
  static constexpr char kFirstPrintableASCII = 0x20;
  static constexpr char kLastPrintableASCII = 0x7E;
  std::array<double, kLastPrintableASCII - kFirstPrintableASCII + 1> asciiAdvancePerPoint_{};
};

}  // namespace platform
