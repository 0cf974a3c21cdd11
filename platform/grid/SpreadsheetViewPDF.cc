// SpreadsheetView::pdfData and pdfLayout — the grid printed on pages of paper
// with cairo's PDF surface.
//
// A printing is planned before anything is drawn: for each way of laying the
// content on paper worth trying, the breaks between columns; then every item
// is asked for and its labels' texts wrapped (TextSetter) to find how tall
// each row prints, and the breaks between rows, which keep every line of text
// whole. The plan with the fewest pages is drawn, page by page, each page
// asking for the items it meets; the frozen rows and columns print on every
// page, a row continued from an earlier page with its number again. Photos are embedded as their JPEG bytes
// (cairo writes them unchanged as the image's data), each photo once however
// many cells show it.
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/AppEnvironment.h"
#include "platform/grid/ImageView.h"
#include "platform/grid/Label.h"
#include "platform/grid/PageSpans.h"
#include "platform/grid/SpreadsheetView.h"
#include "platform/grid/TextSetter.h"

namespace platform {
namespace {

constexpr Color kGridLineColor{0.8, 0.8, 0.8, 1};
constexpr double kGridLineWidth = 0.5;
constexpr double kPageNumberFontSize = 9;
constexpr Color kPageNumberColor{0.4, 0.4, 0.4, 1};
// A text wrapped into at least this many lines is kept from the plan to the
// drawing, so that a row printed over many pages does not wrap it for each.
constexpr size_t kKeptWrapLines = 64;
// A line whose top lies this close to a page break (in points; in lines when
// lines are counted) counts as lying on it, whichever side rounding put it.
constexpr double kEdgeTolerance = 1e-6;
// How many lines of text a page break steps back over before it cuts one.
constexpr int kMaxBreakSteps = 10'000;

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

Error renderingError(const std::string& what, cairo_status_t status) {
  return Error(kSpreadsheetViewErrorDomain, kSpreadsheetViewErrorRendering,
               what + ": " + cairo_status_to_string(status));
}

Error tooLargeError() {
  return Error(kSpreadsheetViewErrorDomain, kSpreadsheetViewErrorTooLarge, "the grid is too large to render as PDF");
}

void releaseImage(void* closure) { delete static_cast<std::shared_ptr<const Image>*>(closure); }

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

// The fits worth trying, in the order that wins a tie (see SpreadsheetView.h).
std::vector<PageFit> pageFits(const PaperSize& paper, double contentWidth) {
  const double margins = 2 * SpreadsheetView::kPDFPageMargin;
  const double width = paper.width - margins;
  const PaperSize turned{paper.height, paper.width};
  if (!(contentWidth > width)) return {{paper, 1}};
  if (!(contentWidth > turned.width - margins)) return {{turned, 1}};
  if (!(contentWidth > width * SpreadsheetView::kPDFFitOverflow)) return {{paper, width / contentWidth}};
  if (paper.width == paper.height) return {{paper, 1}};
  return {{paper, 1}, {turned, 1}};
}

// Lines of text at `top + k * pitch` for k below `count`, in printed points.
struct TextLines {
  double top = 0;
  double pitch = 0;
  size_t count = 0;

  double bottom() const { return top + pitch * static_cast<double>(count); }
};

// Every line of text of a printing, to keep page breaks out of them. The
// lines of a one-row item lie inside its row, so that a place is looked for
// only among its row's; those of merged blocks may reach over many rows.
class TextLineIndex {
 public:
  void add(const TextLines& lines, bool inOneRow) { (inOneRow ? inRows_ : inBlocks_).push_back(lines); }
  // Sorts what was added, for rows at `rowOffsets`; no more is added after.
  void finish(const std::vector<double>& rowOffsets) {
    rowOffsets_ = &rowOffsets;
    auto byTop = [](const TextLines& a, const TextLines& b) { return a.top < b.top; };
    std::sort(inRows_.begin(), inRows_.end(), byTop);
    std::sort(inBlocks_.begin(), inBlocks_.end(), byTop);
    lowestBlockBottom_.resize(inBlocks_.size());
    double lowest = -INFINITY;
    for (size_t i = 0; i < inBlocks_.size(); ++i) lowestBlockBottom_[i] = lowest = std::max(lowest, inBlocks_[i].bottom());
  }

  // The last place at or before `at` that is inside no line: `at` itself, or
  // the top of the line it cuts, and so on up; `start` when that reaches it.
  double breakBefore(double start, double at) const {
    for (int step = 0; step < kMaxBreakSteps; ++step) {
      const std::optional<double> top = lineAround(at);
      if (!top) return at;
      if (*top <= start) return start;
      at = *top;
    }
    return start;
  }

 private:
  static std::optional<double> topOfLineAround(const TextLines& lines, double y) {
    if (!(y < lines.bottom()) || !(lines.pitch > 0)) return std::nullopt;
    const double k = std::floor((y - lines.top) / lines.pitch);
    const double top = lines.top + k * lines.pitch;
    if (y - top > kEdgeTolerance && top + lines.pitch - y > kEdgeTolerance) return top;
    return std::nullopt;
  }

  static std::vector<TextLines>::const_iterator firstFrom(const std::vector<TextLines>& all, double y) {
    return std::lower_bound(all.begin(), all.end(), y, [](const TextLines& lines, double at) { return lines.top < at; });
  }

  // The top of a line that `y` lies inside, if any.
  std::optional<double> lineAround(double y) const {
    const std::vector<double>& rows = *rowOffsets_;
    const auto after = std::upper_bound(rows.begin(), rows.end(), y);
    const double rowTop = after == rows.begin() ? rows.front() : *(after - 1);  // of the row holding y
    for (auto lines = firstFrom(inRows_, rowTop); lines != inRows_.end() && lines->top < y; ++lines) {
      if (std::optional<double> top = topOfLineAround(*lines, y)) return top;
    }
    for (auto i = static_cast<size_t>(firstFrom(inBlocks_, y) - inBlocks_.begin());
         i > 0 && lowestBlockBottom_[i - 1] > y; --i) {
      if (std::optional<double> top = topOfLineAround(inBlocks_[i - 1], y)) return top;
    }
    return std::nullopt;
  }

  const std::vector<double>* rowOffsets_ = nullptr;
  std::vector<TextLines> inRows_;
  std::vector<TextLines> inBlocks_;
  std::vector<double> lowestBlockBottom_;  // the lowest bottom of inBlocks_[0..i]
};

// A label as its item shows it: its box in the item's coordinates, and its
// place among the item's labels.
struct LabelSpot {
  const Label* label = nullptr;
  Rect box;
  size_t ordinal = 0;
};

// Calls visit(view, x, y, grows) for `view` and its visible subviews, parents
// first, with each one's origin in the item's coordinates (the parent's
// origin at (x, y)) and whether it grows as the item grows.
template <typename Visit>
void walk(const View& view, double x, double y, bool grows, Visit& visit) {
  if (view.isHidden()) return;
  x += view.frame().x;
  y += view.frame().y;
  grows = grows && view.resizesWithParent();
  visit(view, x, y, grows);
  for (const auto& subview : view.subviews()) walk(*subview, x, y, grows, visit);
}

// Where a text block of `height` starts in its label's box: centred in it as
// the label shows it, or from its top when the box is too low to hold it.
double textTop(const Rect& box, double height) { return box.y + std::max(0.0, (box.height - height) / 2); }

}  // namespace

// The planning and drawing of one printing. It asks the grid view for its
// items as the page views do (makeCell) and puts every view back for reuse.
class PDFPrinter {
 public:
  // A way of laying the content on paper, with its page breaks.
  struct Plan {
    PageFit fit;
    Rect printable;  // in content points, at the margin's corner
    int64_t headerColumns = 0;
    double headerWidth = 0;
    int64_t headerRows = 0;
    double headerHeight = 0;
    std::vector<PageSpan> columnSpans;
    std::vector<double> rowOffsets;  // the printed rows' tops, one more than the rows
    std::vector<PageSpan> rowSpans;

    size_t pages() const { return columnSpans.size() * rowSpans.size(); }
  };

  explicit PDFPrinter(SpreadsheetView& grid) : grid_(grid) {}
  ~PDFPrinter() {
    for (auto& [image, surface] : surfaces_) cairo_surface_destroy(surface);
  }
  PDFPrinter(const PDFPrinter&) = delete;
  PDFPrinter& operator=(const PDFPrinter&) = delete;

  // The plan with the fewest pages; none when every plan takes more than
  // kMaxPDFPages.
  std::optional<Plan> plan(Error* error);
  // The lines the item at `indexPath` prints as.
  std::vector<std::string> lines(const Plan& plan, const IndexPath& indexPath);
  std::optional<std::vector<uint8_t>> print(const Plan& plan, Error* error);

 private:
  // A wrapped text kept for the next time the same label asks for it.
  struct Kept {
    std::string source;
    TextStyle style;
    double width = 0;
    WrappedText wrapped;
  };

  std::optional<Plan> columnsFor(const PageFit& fit) const;
  // The header rows and the breaks between rows, for rows at `rowOffsets`.
  bool breakRows(Plan& plan, const std::vector<double>& rowOffsets, const BreakFinder& breakBefore) const;
  // Wraps every text to find the printed rows, then breaks them.
  bool measureRows(Plan& plan);
  // The part of [x, x + width) of the content where a text there prints: the
  // widest part of it that one page shows (the first, of parts as wide).
  PageSpan textPart(const Plan& plan, double x, double width) const;
  // The label's text wrapped in `width`; valid until the next call.
  const WrappedText& wrapped(const IndexPath& item, const LabelSpot& spot, double width);
  template <typename Visit>
  void forEachLabel(const Cell& cell, Visit&& visit);

  void drawArea(const Plan& plan, const PageSpan& columns, const PageSpan& rows, double x, double y);
  void drawItem(const Plan& plan, const IndexPath& item, const Cell& cell, const PageSpan& columns,
                const PageSpan& rows);
  void drawText(const Plan& plan, const IndexPath& item, const LabelSpot& spot, const Rect& printed,
                const PageSpan& columns, const PageSpan& rows);
  void drawImage(const ImageView& imageView, double x, double y);
  cairo_surface_t* surfaceFor(const std::shared_ptr<const Image>& image);

  SpreadsheetView& grid_;
  TextSetter text_;
  std::map<std::pair<IndexPath, size_t>, Kept> kept_;
  WrappedText scratch_;
  cairo_t* cr_ = nullptr;
  std::map<const Image*, cairo_surface_t*> surfaces_;
};

std::optional<PDFPrinter::Plan> PDFPrinter::plan(Error* error) {
  std::optional<Plan> best;
  for (const PageFit& fit : pageFits(grid_.pdfPageSize(), grid_.contentWidth())) {
    std::optional<Plan> candidate = columnsFor(fit);
    // Rows only grow when their texts are wrapped: content too long for the
    // paper before is refused without wrapping a text.
    if (!candidate || !breakRows(*candidate, grid_.rowOffsets_, nullptr) || !measureRows(*candidate)) continue;
    if (!best || candidate->pages() < best->pages()) best = std::move(candidate);
  }
  if (!best) setError(error, tooLargeError());
  return best;
}

std::optional<PDFPrinter::Plan> PDFPrinter::columnsFor(const PageFit& fit) const {
  const double margins = 2 * SpreadsheetView::kPDFPageMargin;
  Plan plan;
  plan.fit = fit;
  // Scaled, the printable area is as wide as the content, so that no
  // rounding pushes the last column onto a page of its own.
  plan.printable = {0, 0, fit.scale < 1 ? grid_.contentWidth() : fit.paper.width - margins,
                    (fit.paper.height - margins) / fit.scale};
  // The frozen lines repeat on every page while they leave most of it to the rest.
  plan.headerColumns = grid_.frozenColumns_;
  plan.headerWidth = grid_.columnOffsets_[static_cast<size_t>(plan.headerColumns)];
  if (plan.headerWidth > plan.printable.width / 2) {
    plan.headerColumns = 0;
    plan.headerWidth = 0;
  }
  auto spans = pageSpans(grid_.columnOffsets_, plan.headerColumns, plan.printable.width - plan.headerWidth,
                         SpreadsheetView::kMaxPDFPages);
  if (!spans) return std::nullopt;
  plan.columnSpans = std::move(*spans);
  return plan;
}

bool PDFPrinter::breakRows(Plan& plan, const std::vector<double>& rowOffsets, const BreakFinder& breakBefore) const {
  plan.headerRows = grid_.frozenRows_;
  plan.headerHeight = rowOffsets[static_cast<size_t>(plan.headerRows)];
  if (plan.headerHeight > plan.printable.height / 2) {
    plan.headerRows = 0;
    plan.headerHeight = 0;
  }
  auto spans = pageSpans(rowOffsets, plan.headerRows, plan.printable.height - plan.headerHeight,
                         SpreadsheetView::kMaxPDFPages / plan.columnSpans.size(), breakBefore);
  if (!spans) return false;
  plan.rowSpans = std::move(*spans);
  return true;
}

bool PDFPrinter::measureRows(Plan& plan) {
  const std::vector<double>& own = grid_.rowOffsets_;
  const std::vector<CellRange>& blocks = grid_.blocks_;
  const int64_t rows = grid_.numberOfRows();
  const int64_t columns = grid_.numberOfColumns();
  // The blocks by their last row, and how much taller each one's texts want it.
  std::vector<size_t> byLastRow(blocks.size());
  for (size_t i = 0; i < byLastRow.size(); ++i) byLastRow[i] = i;
  std::stable_sort(byLastRow.begin(), byLastRow.end(),
                   [&](size_t a, size_t b) { return blocks[a].bottomRow() < blocks[b].bottomRow(); });
  std::vector<double> blockNeeds(blocks.size(), 0);
  size_t nextBlock = 0;

  std::vector<double> printed(own.size(), 0);
  TextLineIndex lineIndex;
  for (int64_t row = 0; row < rows; ++row) {
    const auto r = static_cast<size_t>(row);
    double extra = 0;
    for (int64_t column = 0; column < columns; ++column) {
      const int64_t block = grid_.blockIndexAt(row, column);
      if (block >= 0 && (blocks[static_cast<size_t>(block)].topRow() != row ||
                         blocks[static_cast<size_t>(block)].leftColumn() != column)) {
        continue;
      }
      const IndexPath item{row, column};
      std::shared_ptr<Cell> cell = grid_.makeCell(item);
      if (!cell) continue;
      forEachLabel(*cell, [&](const LabelSpot& spot) {
        const PageSpan part = textPart(plan, cell->frame().x + spot.box.x, spot.box.width);
        if (!(part.length() > 0)) return;
        const WrappedText& text = wrapped(item, spot, part.length());
        if (text.lines.empty()) return;
        const double need = std::max(0.0, text.height() - spot.box.height);
        double& wanted = block >= 0 ? blockNeeds[static_cast<size_t>(block)] : extra;
        wanted = std::max(wanted, need);
        lineIndex.add({printed[r] + textTop(spot.box, text.height()), text.lineHeight, text.lines.size()}, block < 0);
      });
      grid_.recycle(cell);
    }
    // A block's last row grows by what the block still lacks.
    for (; nextBlock < byLastRow.size() && blocks[byLastRow[nextBlock]].bottomRow() == row; ++nextBlock) {
      const size_t block = byLastRow[nextBlock];
      const auto top = static_cast<size_t>(blocks[block].topRow());
      const double has = printed[r] - printed[top] + (own[r + 1] - own[r]) + extra;
      const double wants = own[r + 1] - own[top] + blockNeeds[block];
      extra += std::max(0.0, wants - has);
    }
    printed[r + 1] = printed[r] + (own[r + 1] - own[r]) + extra;
  }
  plan.rowOffsets = std::move(printed);
  lineIndex.finish(plan.rowOffsets);
  return breakRows(plan, plan.rowOffsets,
                   [&lineIndex](double start, double at) { return lineIndex.breakBefore(start, at); });
}

PageSpan PDFPrinter::textPart(const Plan& plan, double x, double width) const {
  PageSpan best{x, x};
  if (!(width > 0)) return best;
  auto consider = [&](const PageSpan& area) {
    const PageSpan part{std::max(area.start, x), std::min(area.end, x + width)};
    if (part.length() > best.length()) best = part;
  };
  if (plan.headerColumns > 0) consider({0, plan.headerWidth});
  const std::vector<PageSpan>& spans = plan.columnSpans;
  auto span = std::partition_point(spans.begin(), spans.end(), [&](const PageSpan& s) { return s.end <= x; });
  for (; span != spans.end() && span->start < x + width; ++span) consider(*span);
  return best;
}

const WrappedText& PDFPrinter::wrapped(const IndexPath& item, const LabelSpot& spot, double width) {
  const Label& label = *spot.label;
  const TextStyle style{label.fontSize(), label.minimumScaleFactor(), label.textAlignment(), label.textColor()};
  const auto key = std::make_pair(item, spot.ordinal);
  if (auto found = kept_.find(key); found != kept_.end()) {
    const Kept& kept = found->second;
    if (kept.width == width && kept.style.fontSize == style.fontSize &&
        kept.style.minimumScaleFactor == style.minimumScaleFactor && kept.source == label.text()) {
      return kept.wrapped;
    }
  }
  WrappedText text = text_.wrap(label.text(), style, width);
  if (text.lines.size() >= kKeptWrapLines) {
    Kept& kept = kept_[key];
    kept = Kept{label.text(), style, width, std::move(text)};
    return kept.wrapped;
  }
  scratch_ = std::move(text);
  return scratch_;
}

template <typename Visit>
void PDFPrinter::forEachLabel(const Cell& cell, Visit&& visit) {
  size_t ordinal = 0;
  auto visitor = [&](const View& view, double x, double y, bool) {
    const auto* label = dynamic_cast<const Label*>(&view);
    if (!label || label->text().empty()) return;
    visit(LabelSpot{label, Rect{x, y, view.frame().width, view.frame().height}, ordinal++});
  };
  walk(*cell.contentView(), 0, 0, true, visitor);
}

std::vector<std::string> PDFPrinter::lines(const Plan& plan, const IndexPath& indexPath) {
  std::vector<std::string> result;
  if (!grid_.contains(indexPath)) return result;
  const IndexPath item = grid_.itemOrigin(indexPath);
  std::shared_ptr<Cell> cell = grid_.makeCell(item);
  if (!cell) return result;
  forEachLabel(*cell, [&](const LabelSpot& spot) {
    const PageSpan part = textPart(plan, cell->frame().x + spot.box.x, spot.box.width);
    if (!(part.length() > 0)) return;
    const WrappedText& text = wrapped(item, spot, part.length());
    for (size_t i = 0; i < text.lines.size(); ++i) result.emplace_back(text.lineText(i));
  });
  grid_.recycle(cell);
  return result;
}

std::optional<std::vector<uint8_t>> PDFPrinter::print(const Plan& plan, Error* error) {
  const PaperSize& paper = plan.fit.paper;
  const double margin = SpreadsheetView::kPDFPageMargin;
  std::vector<uint8_t> pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(appendBytes, &pdf, paper.width, paper.height);
  cr_ = cairo_create(surface);
  const double bodyX = plan.headerWidth;
  const double bodyY = plan.headerHeight;
  const PageSpan headerColumns{0, plan.headerWidth};
  const PageSpan headerRows{0, plan.headerHeight};
  int64_t page = 0;
  for (const PageSpan& columns : plan.columnSpans) {
    for (const PageSpan& rows : plan.rowSpans) {
      if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) break;
      cairo_save(cr_);
      cairo_translate(cr_, margin, margin);
      cairo_scale(cr_, plan.fit.scale, plan.fit.scale);
      // The headers last, over whatever of the body reaches under their edges.
      drawArea(plan, columns, rows, bodyX, bodyY);
      drawArea(plan, headerColumns, rows, 0, bodyY);
      drawArea(plan, columns, headerRows, bodyX, 0);
      drawArea(plan, headerColumns, headerRows, 0, 0);
      cairo_restore(cr_);
      const WrappedText number = text_.wrap(
          std::to_string(++page), {kPageNumberFontSize, 1, Label::Alignment::center, kPageNumberColor}, paper.width);
      text_.drawLine(cr_, number, 0, Label::Alignment::center, kPageNumberColor, 0, paper.width,
                     paper.height - margin + (margin - number.lineHeight) / 2 + number.ascent);
      cairo_show_page(cr_);
    }
  }
  cairo_status_t status = cairo_status(cr_);
  cairo_destroy(cr_);
  cr_ = nullptr;
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    setError(error, renderingError("cannot render the grid as PDF", status));
    return std::nullopt;
  }
  return pdf;
}

// Draws the items of the content that meet `columns` and `rows` (printed
// points) with that area's top-left corner at (x, y) of the page, cut at the
// area's edges (grown by half a grid line, so that the lines along them are
// whole).
void PDFPrinter::drawArea(const Plan& plan, const PageSpan& columns, const PageSpan& rows, double x, double y) {
  if (columns.length() <= 0 || rows.length() <= 0) return;
  cairo_save(cr_);
  const double half = kGridLineWidth / 2;
  cairo_rectangle(cr_, x - half, y - half, columns.length() + 2 * half, rows.length() + 2 * half);
  cairo_clip(cr_);
  cairo_translate(cr_, x - columns.start, y - rows.start);
  for (const IndexPath& item :
       grid_.itemsInRect({columns.start, rows.start, columns.length(), rows.length()}, plan.rowOffsets)) {
    std::shared_ptr<Cell> cell = grid_.makeCell(item);
    if (!cell) continue;
    drawItem(plan, item, *cell, columns, rows);
    grid_.recycle(cell);
  }
  cairo_restore(cr_);
}

// Draws an item over its printed rectangle: the views that grow with it
// (backgrounds) to its printed height, the others (photos) as they are.
void PDFPrinter::drawItem(const Plan& plan, const IndexPath& item, const Cell& cell, const PageSpan& columns,
                          const PageSpan& rows) {
  const Rect printed = grid_.rectForItem(item, plan.rowOffsets);
  const double growth = printed.height - cell.frame().height;
  if (cell.backgroundColor()) {
    setSourceColor(cr_, *cell.backgroundColor());
    cairo_rectangle(cr_, printed.x, printed.y, printed.width, printed.height);
    cairo_fill(cr_);
  }
  size_t ordinal = 0;
  auto visit = [&](const View& view, double x, double y, bool grows) {
    if (view.backgroundColor()) {
      setSourceColor(cr_, *view.backgroundColor());
      cairo_rectangle(cr_, printed.x + x, printed.y + y, view.frame().width,
                      view.frame().height + (grows ? growth : 0));
      cairo_fill(cr_);
    }
    if (const auto* label = dynamic_cast<const Label*>(&view); label && !label->text().empty()) {
      drawText(plan, item, {label, {x, y, view.frame().width, view.frame().height}, ordinal++}, printed, columns,
               rows);
    }
    if (const auto* imageView = dynamic_cast<const ImageView*>(&view)) {
      drawImage(*imageView, printed.x + x, printed.y + y);
    }
  };
  walk(*cell.contentView(), 0, 0, true, visit);
  setSourceColor(cr_, kGridLineColor);
  cairo_set_line_width(cr_, kGridLineWidth);
  cairo_rectangle(cr_, printed.x, printed.y, printed.width, printed.height);
  cairo_stroke(cr_);
}

// Draws the lines of a label's text whose tops lie in `rows`, when its text
// prints in `columns`.
void PDFPrinter::drawText(const Plan& plan, const IndexPath& item, const LabelSpot& spot, const Rect& printed,
                          const PageSpan& columns, const PageSpan& rows) {
  const PageSpan part = textPart(plan, printed.x + spot.box.x, spot.box.width);
  if (!(part.length() > 0) || part.start < columns.start || part.start >= columns.end) return;
  const WrappedText& text = wrapped(item, spot, part.length());
  if (text.lines.empty() || !(text.lineHeight > 0)) return;
  const double top = printed.y + textTop(spot.box, text.height());
  const auto count = static_cast<double>(text.lines.size());
  auto firstLineFrom = [&](double y) {
    return static_cast<size_t>(std::clamp(std::ceil((y - top) / text.lineHeight - kEdgeTolerance), 0.0, count));
  };
  size_t first = firstLineFrom(rows.start);
  size_t end = firstLineFrom(rows.end);
  double shift = 0;
  // An item of the header columns (a row's number) whose row began on an
  // earlier page and whose text printed there is shown again at the top of
  // the part of the row this page holds, as far down from it as it stood
  // from the row's top: a row continued here still says which row it is.
  if (first >= end && item.section < plan.headerColumns && printed.y < rows.start - kEdgeTolerance &&
      top + text.lineHeight <= rows.start + kEdgeTolerance) {
    shift = rows.start - printed.y;
    const double room = std::min(rows.end, printed.maxY()) - (top + shift);
    first = 0;
    end = static_cast<size_t>(std::clamp(std::floor(room / text.lineHeight + kEdgeTolerance), 0.0, count));
  }
  if (first >= end) return;
  cairo_save(cr_);
  cairo_rectangle(cr_, part.start, printed.y, part.length(), printed.height);
  cairo_clip(cr_);
  for (size_t line = first; line < end; ++line) {
    text_.drawLine(cr_, text, line, spot.label->textAlignment(), spot.label->textColor(), part.start,
                   part.length(), top + shift + static_cast<double>(line) * text.lineHeight + text.ascent);
  }
  cairo_restore(cr_);
}

void PDFPrinter::drawImage(const ImageView& imageView, double x, double y) {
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
// PDF surface embeds as they are. Made once per photo and printing.
cairo_surface_t* PDFPrinter::surfaceFor(const std::shared_ptr<const Image>& image) {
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

PaperSize SpreadsheetView::pdfPageSize() const {
  if (pdfPageSize_) return *pdfPageSize_;
  return PaperSize::forEnvironment(AppEnvironment::shared()->environment());
}

void SpreadsheetView::setPDFPageSize(const PaperSize& size) {
  pdfPageSize_ = PaperSize{pageSide(size.width), pageSide(size.height)};
}

std::optional<std::vector<uint8_t>> SpreadsheetView::pdfData(Error* error) {
  PDFPrinter printer(*this);
  std::optional<PDFPrinter::Plan> plan = printer.plan(error);
  if (!plan) return std::nullopt;
  return printer.print(*plan, error);
}

std::optional<SpreadsheetView::PDFLayout> SpreadsheetView::pdfLayout(const std::vector<IndexPath>& linesOf,
                                                                     Error* error) {
  PDFPrinter printer(*this);
  std::optional<PDFPrinter::Plan> plan = printer.plan(error);
  if (!plan) return std::nullopt;
  PDFLayout layout;
  layout.paper = plan->fit.paper;
  layout.scale = plan->fit.scale;
  layout.pages = plan->pages();
  for (size_t row = 0; row + 1 < plan->rowOffsets.size(); ++row) {
    layout.rowHeights.push_back(plan->rowOffsets[row + 1] - plan->rowOffsets[row]);
  }
  for (const IndexPath& item : linesOf) layout.lines.push_back(printer.lines(*plan, item));
  return layout;
}

}  // namespace platform
