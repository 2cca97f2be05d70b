/*
 * Declares the command line of a parameter grid render and hands the parsed values to the tool.
 * Setup binds each option to a field of a caller's options record, so parsing the app fills that
 * record in place. The run step then passes the same record to the tool, which does the rendering.
 * The order is therefore add, parse, run, with one record alive throughout.
 */
#include "cli/wedge_command.h"

#include <CLI/CLI.hpp>
#include <string>

#include "tool/value_checks.h"

namespace speckwell::cli {

// CLI11 keeps references to the fields of `o` and writes them during the parse, so `o` must
// outlive that parse. Defaults are also read from `o` here, so set them before this call or the
// help shows stale ones. The returned pointer belongs to `app`.
CLI::App* AddWedgeCommand(CLI::App& app, tool::WedgeOptions& o) {
  CLI::App* cmd = app.add_subcommand(
      kWedgeName,
      "Render an image (or one frame of a sequence) over a grid of values, e.g. --hue 0,10,20 "
      "--lightness 0,25: one contact sheet, each cell labelled with its values and equal to "
      "render's output for them");
  cmd->add_option("-i,--input", o.input,
                  "Input image, movie or sequence pattern (with --frame); omitted: the built-in "
                  "sample");
  // A required option: without it the parse throws and the run step is not reached.
  cmd->add_option("-o,--output", o.output,
                  "The contact sheet, in the input's channels and depth as render writes them; "
                  "its folder must exist")
      ->required();
  cmd->add_option("--json", o.json,
                  "Also write the cells (values, render's options for them, place on the sheet) "
                  "as JSON to this file, or to standard output for -");
  cmd->add_option("--frame", o.frame,
                  "The frame to wedge: of a sequence pattern, or of a movie (counted from 0); "
                  "with --phase-step, it gets the phase render gives that frame");
  // Shared ending for the help of the options that split on commas. Lists multiply: --hue 0,10,20
  // with --lightness 0,25 gives 3 x 2 = 6 cells.
  const std::string list = " (comma-separated values; the grid is the product of the lists)";
  cmd->add_option("--noise", o.noise,
                  "Kinds: uniform, squared, grain, linear, smooth, cubic, coarse, or 1 to 7" + list)
      ->delimiter(',');
  cmd->add_option("--hue", o.hue, "Hue amounts in percent, 0 to 1000" + list)->delimiter(',');
  cmd->add_option("--lightness", o.lightness, "Lightness amounts in percent, 0 to 1000" + list)
      ->delimiter(',');
  cmd->add_option("--saturation", o.saturation, "Saturation amounts in percent, 0 to 1000" + list)
      ->delimiter(',');
  cmd->add_option("--variant", o.variant, "Variants: float or fixed" + list)->delimiter(',');
  // The default in this text is formatted from the host constant, so the help follows a change to
  // it.
  cmd->add_option("--grain-size", o.grain_size,
                  "Grain Sizes, 0 to 10 (default " + tool::FormatNumber(host::kDefaultGrainSize) +
                      ")" + list)
      ->delimiter(',');
  cmd->add_option("--phase", o.phase, "Noise Phases in degrees" + list)->delimiter(',');
  // For example, --phase 30 --phase-step 5 --phase-frame 1 gives --frame 4 the phase 30 + (4 - 1)
  // x 5 = 45 degrees.
  cmd->add_option("--phase-step", o.phase_step,
                  "Degrees added per frame, as render takes it: --frame N gets --phase + (N - "
                  "--phase-frame) x --phase-step")
      ->capture_default_str();
  cmd->add_option("--phase-frame", o.phase_frame, "The frame that gets --phase itself")
      ->capture_default_str();
  cmd->add_option("--cell-size", o.cell_size,
                  "Longest side of a cell in pixels: each cell is rendered at full size, then "
                  "scaled down to it (never up); 0 = full size, each cell render's own pixels")
      ->capture_default_str();
  // With three hues and two lightnesses, 0 means three columns, since --hue comes before
  // --lightness in this order.
  cmd->add_option("--columns", o.columns,
                  "Cells per row (0 = one per value of the first list with several, in the "
                  "order --noise, --variant, --hue, --lightness, --saturation, --grain-size, "
                  "--phase)")
      ->capture_default_str();
  cmd->add_option("-j,--jobs", o.jobs,
                  "Cells rendering at once (0 = one per core, as many as the memory budget "
                  "holds)")
      ->capture_default_str();
  cmd->add_option("--threads", o.threads, "Threads per cell (0 = the cores the cells leave)")
      ->capture_default_str();
  cmd->add_option("--colorspace", o.colorspace,
                  "Encoding of the input's colour, as render takes it: auto, linear, srgb or raw")
      ->capture_default_str();
  cmd->add_option("--depth", o.depth, "Pixel type of the sheet: 8, 16, half or float");
  cmd->add_option("--layer", o.layer, "Apply the effect to this layer's R, G, B");
  cmd->add_option("--quality", o.quality, "Quality of a lossy encoder, 1 to 100");
  cmd->add_option("--compression", o.compression, "Compression of the sheet, one of its format's");
  cmd->add_option("--max-memory", o.max_memory,
                  "Memory for the sheet and the cells in flight, e.g. 4G (default: half of what "
                  "is available)");
  // No delimiter here, unlike the value lists: a comma stays part of the name.
  cmd->add_option("--allow-format", o.allow_formats,
                  "Also read and write this image format; repeatable");
  return cmd;
}

// Returns 0 whenever the tool returns; a failure it throws passes through to the caller.
int RunWedgeCommand(const tool::WedgeOptions& options, const std::filesystem::path& plugin) {
  tool::RunWedge(options, plugin);
  return 0;
}

}  // namespace speckwell::cli
