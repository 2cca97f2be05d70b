// Contact sheets: images of one size laid out in a labelled grid, as the
// demo shows the kinds and the wedge shows a grid of values. The sheet has
// the tiles' own pixel type and channels, and each tile lands in it pixel
// for pixel.
#pragma once

#include <OpenImageIO/imagebuf.h>

#include <string>
#include <utility>
#include <vector>

namespace speckwell::tool {

// The first font OpenImageIO can draw labels with, or nullptr.
const char* FindLabelFont();

// Where the tiles go: `columns` to a row, each above its label's lines, with
// a margin around every tile. A column is as wide as the tiles or as the
// widest label line, whichever is wider.
struct SheetLayout {
  int columns = 1;
  int rows = 1;
  int tile_width = 0;
  int tile_height = 0;
  int column_width = 0;
  int label_height = 0;  // 0: no font, no labels
  int width = 0;
  int height = 0;
  // The top-left pixel of the index-th tile, left to right and top to bottom.
  std::pair<int, int> TileAt(size_t index) const;
};

// `labels` holds each tile's lines; `font` null: no labels.
SheetLayout LayOutSheet(size_t tiles, int columns, int tile_width, int tile_height,
                        const std::vector<std::vector<std::string>>& labels, const char* font);

// The values of every channel of the sheet's margins and of its labels' ink.
struct SheetColours {
  std::vector<float> background;
  std::vector<float> ink;
};

// The tiles (each of the layout's tile size; their data windows are pasted)
// on a sheet of `layout` whose pixels are of `pixel_type` with the tiles'
// channels, each tile's label lines drawn under it with `font` (null: none).
OIIO::ImageBuf DrawContactSheet(const std::vector<const OIIO::ImageBuf*>& tiles,
                                const std::vector<std::vector<std::string>>& labels,
                                const SheetLayout& layout, OIIO::TypeDesc pixel_type,
                                const SheetColours& colours, const char* font);

}  // namespace speckwell::tool
