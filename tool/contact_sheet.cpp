/*
 * Measures a grid of equal tiles with text under them, then paints it. FindLabelFont picks a font
 * that has really drawn something, LayOutSheet turns tile size and label text into a SheetLayout,
 * and DrawContactSheet places tiles and text by that layout. The labels and font given to the
 * painter must be those that were measured, since it does not check text against the column width.
 */
#include "tool/contact_sheet.h"

#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <array>

#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/messages.h"

namespace speckwell::tool {
namespace {

constexpr int kMargin = 8;
// One label line: the font's ascent and descent with room between lines.
constexpr int kLineHeight = 20;
constexpr int kFontSize = 14;
// From the line's top to its baseline: descenders stay within the line.
constexpr int kBaseline = kLineHeight - 5;
constexpr int kTextInset = 2;

// Fonts tried for the labels, by name (OpenImageIO's search) and by path.
constexpr std::array<const char*, 4> kFonts = {"DejaVuSans",
                                               "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                               "LiberationSans-Regular", "FreeSans"};

}  // namespace

const char* FindLabelFont() {
  for (const char* font : kFonts) {
    OIIO::ImageBuf scratch = plates::NewImage(OIIO::ImageSpec(64, 32, 3, OIIO::TypeDesc::UINT8));
    // Drawing is the test: a font is accepted once it has rendered onto a scratch image. The
    // pointer returned is into the static table, so the caller does not free it.
    if (OIIO::ImageBufAlgo::render_text(scratch, 2, 20, "Ag", kFontSize, font)) return font;
    scratch.geterror();  // drop the failed attempt's message
  }
  return nullptr;
}

// With 2 columns 64 wide, tiles 48 high and 40 of label, index 3 is column 1 of row 1: x = 8 + 1 *
// 72 = 80, y = 8 + 1 * 96 = 104. `columns` must not be zero, which LayOutSheet ensures.
std::pair<int, int> SheetLayout::TileAt(size_t index) const {
  return {kMargin + int(index % size_t(columns)) * (column_width + kMargin),
          kMargin + int(index / size_t(columns)) * (tile_height + label_height + kMargin)};
}

SheetLayout LayOutSheet(size_t tiles, int columns, int tile_width, int tile_height,
                        const std::vector<std::vector<std::string>>& labels, const char* font) {
  SheetLayout layout;
  layout.columns = std::max(1, columns);
  // Rounded up so that a part-filled last row counts: 5 tiles in 2 columns give (5 + 1) / 2 = 3
  // rows.
  layout.rows = int((tiles + size_t(layout.columns) - 1) / size_t(layout.columns));
  layout.tile_width = tile_width;
  layout.tile_height = tile_height;
  layout.column_width = tile_width;
  size_t lines = 0;
  if (font) {
    for (const std::vector<std::string>& label : labels) {
      lines = std::max(lines, label.size());
      for (const std::string& line : label) {
        const OIIO::ROI extent = OIIO::ImageBufAlgo::text_size(line, kFontSize, font);
        if (extent.defined()) {
          layout.column_width = std::max(layout.column_width, extent.width() + 2 * kTextInset);
        }
      }
    }
  }
  // The label with the most lines sets the height under every tile, so rows stay evenly spaced.
  layout.label_height = int(lines) * kLineHeight;
  layout.width = kMargin + layout.columns * (layout.column_width + kMargin);
  layout.height = kMargin + layout.rows * (tile_height + layout.label_height + kMargin);
  return layout;
}

OIIO::ImageBuf DrawContactSheet(const std::vector<const OIIO::ImageBuf*>& tiles,
                                const std::vector<std::vector<std::string>>& labels,
                                const SheetLayout& layout, OIIO::TypeDesc pixel_type,
                                const SheetColours& colours, const char* font) {
  // An empty tile list throws std::out_of_range here; the first tile's channels stand for all of
  // them.
  const OIIO::ImageSpec& first = tiles.at(0)->spec();
  OIIO::ImageSpec spec(layout.width, layout.height, first.nchannels, pixel_type);
  spec.channelnames = first.channelnames;
  spec.alpha_channel = first.alpha_channel;
  OIIO::ImageBuf sheet = plates::NewImage(spec);
  OIIO::ImageBufAlgo::fill(sheet, colours.background);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const auto [x, y] = layout.TileAt(i);
    if (!OIIO::ImageBufAlgo::paste(sheet, x, y, 0, 0, *tiles[i])) {
      throw plates::ToolError("contact sheet: " + plates::OneLine(sheet.geterror()));
    }
    // There may be fewer labels than tiles; the tiles beyond them stay bare.
    if (!font || i >= labels.size()) continue;
    for (size_t line = 0; line < labels[i].size(); ++line) {
      OIIO::ImageBufAlgo::render_text(sheet, x + kTextInset,
                                      y + layout.tile_height + int(line) * kLineHeight + kBaseline,
                                      labels[i][line], kFontSize, font, colours.ink);
    }
  }
  return sheet;
}

}  // namespace speckwell::tool
