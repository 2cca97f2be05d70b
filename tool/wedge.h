// A wedge: one plate (or one frame of a sequence) rendered over a grid of
// values, as a labelled contact sheet to choose from by eye. Every cell is
// the render of its values, pixel for pixel, before it is scaled to the
// sheet's cell size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/controls.h"
#include "tool/render_settings.h"

namespace speckwell::tool {

// More cells than this make a sheet too large to choose from.
inline constexpr int64_t kMaxWedgeCells = 100;
// The longer side of a cell by default: a 4K plate gives cells of 512.
inline constexpr int kDefaultCellSize = 512;

struct WedgeOptions {
  std::string input;  // empty: the built-in sample
  std::string output;
  std::string json;              // the cells as JSON: a file, "-" for standard output; empty: none
  std::optional<int32_t> frame;  // of a sequence or a movie; its phase with the phase step
  // The values, each a list: the grid is their product, the first list that
  // has more than one value along the rows.
  std::vector<std::string> noise = {"uniform"};
  std::vector<std::string> variant = {"float"};
  std::vector<double> hue = {0.0};
  std::vector<double> lightness = {0.0};
  std::vector<double> saturation = {0.0};
  std::vector<double> grain_size = {host::kDefaultGrainSize};
  std::vector<double> phase = {0.0};
  double phase_step = 0.0;
  int32_t phase_frame = 0;
  int cell_size = kDefaultCellSize;  // the longer side a cell is scaled down to; 0: full size
  int columns = 0;                   // 0: one per value of the first list that varies
  int jobs = 0;
  int threads = 0;
  // How the plate is read and the sheet written, as render has them.
  std::string colorspace = "auto";
  std::string depth;
  std::string layer;
  std::optional<int> quality;
  std::string compression;
  std::string max_memory;
  std::vector<std::string> allow_formats;
};

// One cell of the grid: its values as render takes them, its label lines
// (the values that vary) and its place.
struct WedgeCell {
  RenderValues values;
  std::vector<std::string> label;
  int column = 0;
  int row = 0;
};

// The grid's cells in order, left to right and top to bottom, every value
// checked as render checks it. Throws UsageError naming the option (also for
// more than kMaxWedgeCells cells).
std::vector<WedgeCell> WedgeCells(const WedgeOptions& options);

// Renders the cells on the workers (within the memory budget), lays them out
// and writes the sheet (and the JSON). Throws UsageError, ToolError or
// host::HostError.
void RunWedge(const WedgeOptions& options, const std::filesystem::path& plugin);

}  // namespace speckwell::tool
