#include "platform/grid/TextSetter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/text/Utf8.h"

namespace platform {
namespace {

constexpr const char* kFontFamily = "DejaVu Sans";
// The widest line Pango is asked to lay out, in points (its sizes are ints of
// 1/1024 point).
constexpr double kMaxLineWidth = 1'000'000;
// Font sizes a label may ask for, in points.
constexpr double kMinFontSize = 1;
constexpr double kMaxFontSize = 1000;
// The size the font's metrics are read at.
constexpr double kReferenceSize = 100;
// How much of a shrinking label's text is measured to choose its size: its
// paragraphs' beginnings up to this many bytes in all.
constexpr size_t kShrinkProbeBytes = 4096;
// A line of printable ASCII characters whose advances add up to its width,
// with this much to spare for kerning, fits without being laid out.
constexpr double kKerningAllowance = 1.05;
// A long paragraph is wrapped a window at a time: the first of this many
// bytes, the next ones sized to hold about kLinesAWindow lines.
constexpr size_t kFirstWindowBytes = 1024;
constexpr size_t kMinWindowBytes = 128;
constexpr size_t kLinesAWindow = 8;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct FontDescriptionFree {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

double points(int pangoUnits) { return static_cast<double>(pangoUnits) / PANGO_SCALE; }

bool isLineBreak(char32_t codePoint) {
  return codePoint == U'\n' || codePoint == U'\r' || codePoint == 0x0B || codePoint == 0x0C || codePoint == 0x85 ||
         codePoint == 0x2028 || codePoint == 0x2029;
}

bool isControl(char32_t codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F); }

// The text as it prints: valid UTF-8, each line break (CR LF counting as
// one) a '\n', other control characters blanks.
std::string printedText(const std::string& text) {
  const std::string valid = utf8::replacingInvalid(text);
  std::string printed;
  printed.reserve(valid.size());
  for (size_t offset = 0; offset < valid.size();) {
    const utf8::Decoded decoded = utf8::decode(valid, offset);
    if (decoded.codePoint == U'\r' && offset + 1 < valid.size() && valid[offset + 1] == '\n') {
      offset += 1;  // the LF that follows stands for both
      continue;
    }
    if (isLineBreak(decoded.codePoint)) {
      printed.push_back('\n');
    } else if (isControl(decoded.codePoint)) {
      printed.push_back(' ');
    } else {
      printed.append(valid, offset, decoded.length);
    }
    offset += decoded.length;
  }
  return printed;
}

// The start of the code point that holds byte `offset` of valid UTF-8.
size_t codePointStart(const std::string& text, size_t offset) {
  while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
  return offset;
}

}  // namespace

void setSourceColor(cairo_t* cr, const Color& color) {
  auto component = [](double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; };
  cairo_set_source_rgba(cr, component(color.red), component(color.green), component(color.blue),
                        component(color.alpha));
}

struct TextSetter::Pango {
  GObjectPtr<PangoContext> context;
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> font;
  GObjectPtr<PangoLayout> layout;
};

TextSetter::TextSetter() : pango_(std::make_unique<Pango>()) {
  pango_->context.reset(pango_font_map_create_context(pango_cairo_font_map_get_default()));
  pango_->font.reset(pango_font_description_new());
  PangoContext* context = pango_->context.get();
  pango_cairo_context_set_resolution(context, 72);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_font_description_set_family_static(pango_->font.get(), kFontFamily);
  pango_->layout.reset(pango_layout_new(context));
  PangoLayout* layout = pango_->layout.get();
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  // A word broken across lines is printed as its characters alone, so it is
  // measured without the hyphen Pango would add.
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  pango_layout_set_attributes(layout, attributes);
  pango_attr_list_unref(attributes);
  setSize(kReferenceSize);
  // The primary font's ascent and descent place every line's baseline, so a
  // line with a taller fallback font sits where the others do.
  if (GObjectPtr<PangoFont> font{pango_context_load_font(context, pango_->font.get())}) {
    PangoFontMetrics* metrics = pango_font_get_metrics(font.get(), pango_language_from_string("en"));
    ascentPerPoint_ = pango_font_metrics_get_ascent(metrics) / (kReferenceSize * PANGO_SCALE);
    descentPerPoint_ = pango_font_metrics_get_descent(metrics) / (kReferenceSize * PANGO_SCALE);
    pango_font_metrics_unref(metrics);
  }
  for (char ch = kFirstPrintableASCII; ch <= kLastPrintableASCII; ++ch) {
    asciiAdvancePerPoint_[static_cast<size_t>(ch - kFirstPrintableASCII)] =
        naturalWidth(std::string_view(&ch, 1)) / kReferenceSize;
  }
}

TextSetter::~TextSetter() = default;

void TextSetter::setSize(double size) {
  if (size == size_) return;
  size_ = size;
  pango_font_description_set_absolute_size(pango_->font.get(), size * PANGO_SCALE);
  pango_layout_set_font_description(pango_->layout.get(), pango_->font.get());
}

void TextSetter::setDirection(bool rightToLeft) {
  pango_layout_set_auto_dir(pango_->layout.get(), FALSE);
  if (rightToLeft == rightToLeft_) return;
  rightToLeft_ = rightToLeft;
  pango_context_set_base_dir(pango_->context.get(), rightToLeft ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  pango_layout_context_changed(pango_->layout.get());
}

double TextSetter::naturalWidth(std::string_view text) {
  PangoLayout* layout = pango_->layout.get();
  pango_layout_set_width(layout, -1);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoRectangle logical{};
  if (PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0)) {
    pango_layout_line_get_extents(line, nullptr, &logical);
  }
  return points(logical.width);
}

bool TextSetter::fitsUnmeasured(std::string_view text, double size, double width) const {
  double advances = 0;
  for (char ch : text) {
    if (ch < kFirstPrintableASCII || ch > kLastPrintableASCII) return false;
    advances += asciiAdvancePerPoint_[static_cast<size_t>(ch - kFirstPrintableASCII)];
  }
  return advances * size * kKerningAllowance <= width;
}

double TextSetter::shrunkSize(const std::string& text, const TextStyle& style, double width) {
  double size = std::clamp(style.fontSize, kMinFontSize, kMaxFontSize);
  const double minimumScale = std::isfinite(style.minimumScaleFactor) ? style.minimumScaleFactor : 1;
  if (minimumScale >= 1) return size;
  setSize(size);
  setDirection(false);
  pango_layout_set_auto_dir(pango_->layout.get(), TRUE);
  double widest = 0;
  size_t probed = 0;
  for (size_t start = 0; start <= text.size() && probed < kShrinkProbeBytes;) {
    size_t end = std::min(text.find('\n', start), text.size());
    const size_t cut = codePointStart(text, std::min(end, start + (kShrinkProbeBytes - probed)));
    const std::string_view probe = std::string_view(text).substr(start, cut - start);
    if (!fitsUnmeasured(probe, size, width)) widest = std::max(widest, naturalWidth(probe));
    probed += cut - start + 1;
    start = end + 1;
  }
  if (!(widest > width)) return size;
  // In steps of 1/16 point, down, so that shrunk texts share their fonts.
  return std::floor(size * std::clamp(width / widest, std::max(minimumScale, kMinFontSize / size), 1.0) * 16) / 16;
}

WrappedText TextSetter::wrap(const std::string& text, const TextStyle& style, double width) {
  WrappedText wrapped;
  if (text.empty() || !(width > 0) || !std::isfinite(style.fontSize)) return wrapped;
  width = std::min(width, kMaxLineWidth);
  double size = std::clamp(style.fontSize, kMinFontSize, kMaxFontSize);
  const bool oneLine = fitsUnmeasured(text, size, width);  // most cells: a short text, as it is
  wrapped.text = oneLine ? text : printedText(text);
  if (!oneLine) size = shrunkSize(wrapped.text, style, width);
  setSize(size);
  wrapped.fontSize = size;
  wrapped.ascent = ascentPerPoint_ * size;
  wrapped.lineHeight = (ascentPerPoint_ + descentPerPoint_) * size;
  if (oneLine) {
    wrapped.lines.push_back({0, text.size(), false});
    return wrapped;
  }
  for (size_t start = 0; start <= wrapped.text.size();) {
    const size_t end = std::min(wrapped.text.find('\n', start), wrapped.text.size());
    wrapParagraph(wrapped, start, end, width);
    start = end + 1;
  }
  return wrapped;
}

void TextSetter::wrapParagraph(WrappedText& wrapped, size_t start, size_t end, double width) {
  const std::string& text = wrapped.text;
  const std::string_view paragraph = std::string_view(text).substr(start, end - start);
  if (paragraph.empty() || fitsUnmeasured(paragraph, size_, width)) {
    wrapped.lines.push_back({start, end, false});
    return;
  }
  PangoLayout* layout = pango_->layout.get();
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  // The paragraph's direction comes from its first window; later windows,
  // which start in the middle of it, are set in the same direction.
  bool directionKnown = false;
  bool rightToLeft = false;
  size_t window = kFirstWindowBytes;
  for (size_t position = start; position < end;) {
    const bool last = end - position <= window;
    const size_t windowEnd = last ? end : codePointStart(text, position + window);
    if (directionKnown) {
      setDirection(rightToLeft);
    } else {
      setDirection(false);
      pango_layout_set_auto_dir(layout, TRUE);
    }
    pango_layout_set_text(layout, text.data() + position, static_cast<int>(windowEnd - position));
    GSList* lines = pango_layout_get_lines_readonly(layout);
    const auto count = static_cast<size_t>(g_slist_length(lines));
    if (count == 0) break;
    // A window's last line may go on past the window: it is laid out again
    // as the start of the next one. A window of one line is too small to
    // tell, and is tried again larger.
    if (!last && count < 2 && window < kWrapWindowBytes) {
      window = std::min(window * 4, kWrapWindowBytes);
      continue;
    }
    if (!directionKnown) {
      rightToLeft = static_cast<PangoLayoutLine*>(lines->data)->resolved_dir == PANGO_DIRECTION_RTL;
      directionKnown = true;
    }
    const size_t kept = last ? count : std::max<size_t>(count - 1, 1);
    size_t next = windowEnd;
    size_t index = 0;
    for (GSList* item = lines; item; item = item->next, ++index) {
      const auto* line = static_cast<const PangoLayoutLine*>(item->data);
      const size_t lineStart = position + static_cast<size_t>(line->start_index);
      if (index == kept) {
        next = lineStart;
        break;
      }
      size_t lineEnd = std::min(windowEnd, lineStart + static_cast<size_t>(line->length));
      // The blanks where a line wraps end it unseen; keeping them would push
      // a right-aligned line off its edge.
      if (!(last && index + 1 == count)) {
        while (lineEnd > lineStart && text[lineEnd - 1] == ' ') --lineEnd;
      }
      wrapped.lines.push_back({lineStart, lineEnd, rightToLeft});
    }
    if (next <= position) next = windowEnd;
    // Pango breaks a word longer than a line in time that grows with the
    // word's length in the window: the next window holds about as many lines
    // as kLinesAWindow of these.
    window = std::clamp((next - position) / kept * kLinesAWindow, kMinWindowBytes, kWrapWindowBytes);
    position = next;
  }
}

void TextSetter::drawLine(cairo_t* cr, const WrappedText& wrapped, size_t index, Label::Alignment alignment,
                          const Color& color, double x, double width, double baseline) {
  if (index >= wrapped.lines.size()) return;
  const std::string_view text = wrapped.lineText(index);
  if (text.empty()) return;
  setSize(wrapped.fontSize);
  setDirection(wrapped.lines[index].rightToLeft);
  PangoLayout* layout = pango_->layout.get();
  pango_layout_set_width(layout, -1);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
  if (!line) return;
  PangoRectangle logical{};
  pango_layout_line_get_extents(line, nullptr, &logical);
  const double lineWidth = points(logical.width);
  if (alignment == Label::Alignment::center) x += (width - lineWidth) / 2;
  if (alignment == Label::Alignment::right) x += width - lineWidth;
  setSourceColor(cr, color);
  cairo_move_to(cr, x - points(logical.x), baseline);
  pango_cairo_show_layout_line(cr, line);
}

}  // namespace platform
