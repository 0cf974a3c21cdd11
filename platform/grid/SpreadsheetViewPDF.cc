// SpreadsheetView::pdfData — the grid printed on pages of paper with cairo's
// PDF surface.
//
// Text is laid out with Pango over cairo (bidirectional order, shaping, font
// fallback, ellipsis) in DejaVu Sans, looked up through fontconfig by family
// name, so the output looks the same on every machine that has the font; a
// character DejaVu Sans lacks is set in the first font of fontconfig's
// fallback order that has it, and only a character no installed font has is
// drawn as a missing-glyph box. Glyphs are laid out without hinting, at the
// page's own scale. Photos are embedded as their JPEG bytes (cairo writes them
// unchanged as the image's data), each photo once however many cells show it.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/AppEnvironment.h"
#include "platform/grid/ImageView.h"
#include "platform/grid/Label.h"
#include "platform/grid/PageSpans.h"
#include "platform/grid/SpreadsheetView.h"
#include "platform/text/Utf8.h"

namespace platform {
namespace {

constexpr const char* kFontFamily = "DejaVu Sans";
constexpr Color kGridLineColor{0.8, 0.8, 0.8, 1};
constexpr double kGridLineWidth = 0.5;
constexpr double kPageNumberFontSize = 9;
constexpr Color kPageNumberColor{0.4, 0.4, 0.4, 1};
// The widest line Pango is asked to lay out, in points (its sizes are ints of
// 1/1024 point).
constexpr double kMaxLineWidth = 1'000'000;
// Font sizes a label may ask for, in points.
constexpr double kMinFontSize = 1;
constexpr double kMaxFontSize = 1000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

bool isLineBreakOrControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029;
}

// One line of text as a label shows it: valid UTF-8, control characters and
// line or paragraph separators as blanks. Of a long text only its start is
// kept, two characters a point of `width` (more than a line of the narrowest
// letters holds), so that a huge cell is not shaped whole to show its start.
std::string displayText(const std::string& text, double width) {
  const auto kept = static_cast<size_t>(std::ceil(std::min(width, kMaxLineWidth) * 2)) + 16;
  const std::string valid = utf8::replacingInvalid(text);
  const std::string_view cut = utf8::truncatedToCodePoints(valid, kept);
  std::string shown;
  shown.reserve(cut.size());
  for (size_t offset = 0; offset < cut.size();) {
    const utf8::Decoded decoded = utf8::decode(cut, offset);
    if (isLineBreakOrControl(decoded.codePoint)) {
      shown.push_back(' ');
    } else {
      shown.append(cut, offset, decoded.length);
    }
    offset += decoded.length;
  }
  return shown;
}

double component(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

void setColor(cairo_t* cr, const Color& color) {
  cairo_set_source_rgba(cr, component(color.red), component(color.green), component(color.blue),
                        component(color.alpha));
}

// Sets single lines of text with Pango. Fonts come from the thread's own
// font map, which keeps what it loaded for the thread's next rendering.
class TextSetter {
 public:
  TextSetter()
      : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())),
        font_(pango_font_description_new()) {
    // Laid out at the page's own scale, one unit a point, with unhinted
    // metrics: what is measured is what the page shows at any zoom.
    pango_cairo_context_set_resolution(context_.get(), 72);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context_.get(), options);
    cairo_font_options_destroy(options);
    pango_font_description_set_family_static(font_.get(), kFontFamily);
    layout_.reset(pango_layout_new(context_.get()));
    pango_layout_set_single_paragraph_mode(layout_.get(), TRUE);
    pango_layout_set_ellipsize(layout_.get(), PANGO_ELLIPSIZE_END);
    setSize(kReferenceSize);
    // The primary font's ascent and descent place every line's baseline, so a
    // line with a taller fallback font sits where the others do.
    if (GObjectPtr<PangoFont> font{pango_context_load_font(context_.get(), font_.get())}) {
      PangoFontMetrics* metrics = pango_font_get_metrics(font.get(), pango_language_from_string("en"));
      ascentPerPoint_ = pango_font_metrics_get_ascent(metrics) / (kReferenceSize * PANGO_SCALE);
      descentPerPoint_ = pango_font_metrics_get_descent(metrics) / (kReferenceSize * PANGO_SCALE);
      pango_font_metrics_unref(metrics);
    }
  }
  TextSetter(const TextSetter&) = delete;
  TextSetter& operator=(const TextSetter&) = delete;

  struct Style {
    double fontSize;
    double minimumScaleFactor;
    Label::Alignment alignment;
    Color color;
  };

  // Draws `text` as one line in `box` (see Label), clipped to the box.
  void draw(cairo_t* cr, const std::string& text, const Style& style, const Rect& box) {
    if (text.empty() || !(box.width > 0) || !(box.height > 0) || !std::isfinite(style.fontSize)) return;
    const double width = std::min(box.width, kMaxLineWidth);
    double size = std::clamp(style.fontSize, kMinFontSize, kMaxFontSize);
    const std::string shown = displayText(text, width);
    setSize(size);
    pango_layout_set_text(layout_.get(), shown.data(), static_cast<int>(shown.size()));
    pango_layout_set_width(layout_.get(), static_cast<int>(width * PANGO_SCALE));
    const double minimumScale = std::isfinite(style.minimumScaleFactor) ? style.minimumScaleFactor : 1;
    if (minimumScale < 1 && pango_layout_is_ellipsized(layout_.get())) {
      pango_layout_set_width(layout_.get(), -1);
      const double natural = points(naturalWidth());
      // In steps of 1/16 point, down, so that shrunk texts share their fonts.
      size = std::floor(size * std::clamp(width / natural, std::max(minimumScale, kMinFontSize / size), 1.0) * 16) / 16;
      setSize(size);
      pango_layout_set_width(layout_.get(), static_cast<int>(width * PANGO_SCALE));
    }
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout_.get(), 0);
    if (!line) return;
    PangoRectangle logical{};
    pango_layout_line_get_extents(line, nullptr, &logical);
    const double lineWidth = points(logical.width);
    double x = box.x;
    if (style.alignment == Label::Alignment::center) x += (box.width - lineWidth) / 2;
    if (style.alignment == Label::Alignment::right) x += box.width - lineWidth;
    const double ascent = ascentPerPoint_ * size;
    const double baseline = box.y + (box.height - (ascent + descentPerPoint_ * size)) / 2 + ascent;
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    setColor(cr, style.color);
    cairo_move_to(cr, x - points(logical.x), baseline);
    pango_cairo_show_layout_line(cr, line);
    cairo_restore(cr);
  }

 private:
  static constexpr double kReferenceSize = 100;

  struct FontDescriptionFree {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
  };

  void setSize(double size) {
    if (size == size_) return;
    size_ = size;
    pango_font_description_set_absolute_size(font_.get(), size * PANGO_SCALE);
    if (layout_) pango_layout_set_font_description(layout_.get(), font_.get());
  }

  static double points(int pangoUnits) { return static_cast<double>(pangoUnits) / PANGO_SCALE; }

  // The width of the layout's one line, in Pango units.
  int naturalWidth() {
    PangoRectangle logical{};
    if (PangoLayoutLine* line = pango_layout_get_line_readonly(layout_.get(), 0)) {
      pango_layout_line_get_extents(line, nullptr, &logical);
    }
    return logical.width;
  }

  GObjectPtr<PangoContext> context_;
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> font_;
  GObjectPtr<PangoLayout> layout_;
  double size_ = 0;
  double ascentPerPoint_ = 0.8;
  double descentPerPoint_ = 0.2;
};

void releaseImage(void* closure) { delete static_cast<std::shared_ptr<const Image>*>(closure); }

class Renderer {
 public:
  Renderer(cairo_t* cr, TextSetter& text) : cr_(cr), text_(text) {}
  ~Renderer() {
    for (auto& [image, surface] : surfaces_) cairo_surface_destroy(surface);
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void drawCell(const Cell& cell) {
    const Rect& frame = cell.frame();
    drawBackground(cell, frame.x, frame.y);
    drawView(*cell.contentView(), frame.x, frame.y);
    setColor(cr_, kGridLineColor);
    cairo_set_line_width(cr_, kGridLineWidth);
    cairo_rectangle(cr_, frame.x, frame.y, frame.width, frame.height);
    cairo_stroke(cr_);
  }

 private:
  void drawBackground(const View& view, double x, double y) {
    if (!view.backgroundColor()) return;
    setColor(cr_, *view.backgroundColor());
    cairo_rectangle(cr_, x, y, view.frame().width, view.frame().height);
    cairo_fill(cr_);
  }

  // Draws `view`, whose parent's origin lies at (parentX, parentY).
  void drawView(const View& view, double parentX, double parentY) {
    if (view.isHidden()) return;
    double x = parentX + view.frame().x;
    double y = parentY + view.frame().y;
    drawBackground(view, x, y);
    if (const auto* label = dynamic_cast<const Label*>(&view)) {
      text_.draw(cr_, label->text(),
                 {label->fontSize(), label->minimumScaleFactor(), label->textAlignment(), label->textColor()},
                 Rect{x, y, view.frame().width, view.frame().height});
    }
    if (const auto* imageView = dynamic_cast<const ImageView*>(&view)) drawImage(*imageView, x, y);
    for (const auto& subview : view.subviews()) drawView(*subview, x, y);
  }

  void drawImage(const ImageView& imageView, double x, double y) {
    const std::shared_ptr<const Image>& image = imageView.image();
    if (!image) return;
    Rect box = imageView.imageRect();
    if (box.width <= 0 || box.height <= 0) return;
    cairo_surface_t* surface = surfaceFor(image);
    if (!surface) return;
    cairo_save(cr_);
    cairo_translate(cr_, x + box.x, y + box.y);
    cairo_scale(cr_, box.width / image->displayWidth(), box.height / image->displayHeight());
    // Turned as the camera's orientation tag says.
    const std::array<double, 6> turn = image->orientationMatrix();
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, turn[0], turn[1], turn[2], turn[3], turn[4], turn[5]);
    cairo_transform(cr_, &matrix);
    cairo_set_source_surface(cr_, surface, 0, 0);
    cairo_rectangle(cr_, 0, 0, image->width(), image->height());
    cairo_fill(cr_);
    cairo_restore(cr_);
  }

  // An image surface of the photo's size carrying its JPEG bytes, which the
  // PDF surface embeds as they are. Made once per photo and page set.
  cairo_surface_t* surfaceFor(const std::shared_ptr<const Image>& image) {
    if (auto found = surfaces_.find(image.get()); found != surfaces_.end()) return found->second;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image->width(), image->height());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return nullptr;
    }
    auto* keep = new std::shared_ptr<const Image>(image);
    cairo_status_t status = cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG, image->jpegData().data(),
                                                        image->jpegData().size(), releaseImage, keep);
    if (status != CAIRO_STATUS_SUCCESS) {
      delete keep;
      cairo_surface_destroy(surface);
      return nullptr;
    }
    surfaces_[image.get()] = surface;
    return surface;
  }

  cairo_t* cr_;
  TextSetter& text_;
  std::map<const Image*, cairo_surface_t*> surfaces_;
};

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

Error renderingError(const std::string& what, cairo_status_t status) {
  return Error(kSpreadsheetViewErrorDomain, kSpreadsheetViewErrorRendering,
               what + ": " + cairo_status_to_string(status));
}

double pageSide(double side) {
  return std::isfinite(side) ? std::clamp(side, SpreadsheetView::kMinPDFPageSide, SpreadsheetView::kMaxPDFPageSide)
                             : SpreadsheetView::kMinPDFPageSide;
}

// How the content lies on the paper: the paper (turned or not) and the
// scale from content points to page points.
struct PageFit {
  PaperSize paper;
  double scale = 1;
};

// Content a little wider than the printable width goes across one page: on
// the turned paper when it fits there, else scaled down to the width.
PageFit fitColumns(const PaperSize& paper, double contentWidth) {
  const double margins = 2 * SpreadsheetView::kPDFPageMargin;
  const double width = paper.width - margins;
  if (!(contentWidth > width) || contentWidth > width * SpreadsheetView::kPDFFitOverflow) return {paper, 1};
  if (paper.height - margins >= contentWidth) return {PaperSize{paper.height, paper.width}, 1};
  return {paper, width / contentWidth};
}

}  // namespace

PaperSize SpreadsheetView::pdfPageSize() const {
  if (pdfPageSize_) return *pdfPageSize_;
  return PaperSize::forEnvironment(AppEnvironment::shared()->environment());
}

void SpreadsheetView::setPDFPageSize(const PaperSize& size) {
  pdfPageSize_ = PaperSize{pageSide(size.width), pageSide(size.height)};
}

std::optional<std::vector<uint8_t>> SpreadsheetView::pdfData(Error* error) {
  const double contentWidth = this->contentWidth();
  const PageFit fit = fitColumns(pdfPageSize(), contentWidth);
  const PaperSize& paper = fit.paper;
  // The printable area in content points, its origin at the margin's corner.
  // Scaled, it is as wide as the content, so that no rounding pushes the last
  // column onto a page of its own.
  const Rect printable{0, 0, fit.scale < 1 ? contentWidth : paper.width - 2 * kPDFPageMargin,
                       (paper.height - 2 * kPDFPageMargin) / fit.scale};
  // The frozen lines repeat on every page while they leave most of it to the rest.
  int64_t headerColumns = frozenColumns_;
  double headerWidth = columnOffsets_[static_cast<size_t>(headerColumns)];
  if (headerWidth > printable.width / 2) {
    headerColumns = 0;
    headerWidth = 0;
  }
  int64_t headerRows = frozenRows_;
  double headerHeight = rowOffsets_[static_cast<size_t>(headerRows)];
  if (headerHeight > printable.height / 2) {
    headerRows = 0;
    headerHeight = 0;
  }
  const auto columnSpans = pageSpans(columnOffsets_, headerColumns, printable.width - headerWidth, kMaxPDFPages);
  const auto rowSpans = pageSpans(rowOffsets_, headerRows, printable.height - headerHeight, kMaxPDFPages);
  if (!columnSpans || !rowSpans || columnSpans->size() * rowSpans->size() > kMaxPDFPages) {
    setError(error, Error(kSpreadsheetViewErrorDomain, kSpreadsheetViewErrorTooLarge,
                          "the grid is too large to render as PDF"));
    return std::nullopt;
  }

  std::vector<uint8_t> pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(appendBytes, &pdf, paper.width, paper.height);
  cairo_t* cr = cairo_create(surface);
  {
    TextSetter text;
    Renderer renderer(cr, text);
    // Draws the items of `area` of the content with its top-left corner at
    // (x, y) of the page, cut at the area's edges (grown by half a grid line,
    // so that the lines along them are whole).
    auto drawArea = [&](const Rect& area, double x, double y) {
      if (area.width <= 0 || area.height <= 0) return;
      cairo_save(cr);
      const double half = kGridLineWidth / 2;
      cairo_rectangle(cr, x - half, y - half, area.width + 2 * half, area.height + 2 * half);
      cairo_clip(cr);
      cairo_translate(cr, x - area.x, y - area.y);
      for (const IndexPath& item : itemsInRect(area)) {
        std::shared_ptr<Cell> cell = makeCell(item);
        if (!cell) continue;
        renderer.drawCell(*cell);
        recycle(cell);
      }
      cairo_restore(cr);
    };
    const double bodyX = printable.x + headerWidth;
    const double bodyY = printable.y + headerHeight;
    int64_t page = 0;
    for (const PageSpan& columns : *columnSpans) {
      for (const PageSpan& rows : *rowSpans) {
        if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) break;
        cairo_save(cr);
        cairo_translate(cr, kPDFPageMargin, kPDFPageMargin);
        cairo_scale(cr, fit.scale, fit.scale);
        // The headers last, over whatever of the body reaches under their edges.
        drawArea({columns.start, rows.start, columns.length(), rows.length()}, bodyX, bodyY);
        drawArea({0, rows.start, headerWidth, rows.length()}, printable.x, bodyY);
        drawArea({columns.start, 0, columns.length(), headerHeight}, bodyX, printable.y);
        drawArea({0, 0, headerWidth, headerHeight}, printable.x, printable.y);
        cairo_restore(cr);
        text.draw(cr, std::to_string(++page), {kPageNumberFontSize, 1, Label::Alignment::center, kPageNumberColor},
                  {0, paper.height - kPDFPageMargin, paper.width, kPDFPageMargin});
        cairo_show_page(cr);
      }
    }
  }
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    setError(error, renderingError("cannot render the grid as PDF", status));
    return std::nullopt;
  }
  return pdf;
}

}  // namespace platform
