/*
 * Renders one plate under every combination of the given value lists and writes the results as one
 * labelled contact sheet, with an optional JSON list of the cells. The value lists become axes,
 * and a cell's number is decoded into one index per axis, so labels, render values and JSON agree
 * on the order. RunWedge drives it: options are checked and plans made, the plate is read, the
 * sheet is laid out and the memory budget split, and then the cells render in parallel into a
 * shared vector through CellSink. The sheet is drawn and written last, followed by the JSON.
 */
#include "tool/wedge.h"

#include <OpenImageIO/imagebufalgo.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/threads.h"
#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/memory_budget.h"
#include "plates/messages.h"
#include "plates/sample_image.h"
#include "tool/contact_sheet.h"
#include "tool/frame_list.h"
#include "tool/output_sink.h"
#include "tool/progress.h"
#include "tool/render_engine.h"
#include "tool/render_plan.h"
#include "tool/render_sequence.h"
#include "tool/value_checks.h"

namespace fs = std::filesystem;

namespace speckwell::tool {
namespace {

using nlohmann::ordered_json;

constexpr ValueNames kNames = ValueNames::kOptions;

// One list of values: how many, how a cell takes the i-th, and its text.
struct Axis {
  // Spelled with underscores: it is the key in the JSON's "values", LabelLine turns the
  // underscores into spaces, and ValueName makes the option's name from it.
  std::string_view keyword;
  size_t count = 0;
  std::function<void(RenderValues&, size_t)> set;
  std::function<std::string(size_t)> text;
  std::function<ordered_json(size_t)> json;
};

// The functions hold `words` by reference, so an axis must not outlive the WedgeOptions it was
// made from. The member pointer says which field of RenderValues a cell's word goes into.
Axis WordAxis(std::string_view keyword, const std::vector<std::string>& words,
              std::string RenderValues::*field) {
  return {keyword, words.size(),
          [&words, field](RenderValues& v, size_t i) { v.*field = words[i]; },
          [&words](size_t i) { return words[i]; },
          [&words](size_t i) { return ordered_json(words[i]); }};
}

// The same by-reference rule as for WordAxis. The text goes through FormatNumber while the JSON
// keeps a real number, so 12.5 is "12.5" in a label and 12.5 in "values".
Axis NumberAxis(std::string_view keyword, const std::vector<double>& numbers,
                double RenderValues::*field) {
  return {keyword, numbers.size(),
          [&numbers, field](RenderValues& v, size_t i) { v.*field = numbers[i]; },
          [&numbers](size_t i) { return FormatNumber(numbers[i]); },
          [&numbers](size_t i) { return ordered_json(numbers[i]); }};
}

// In the order of render's options; the first that varies runs along the rows.
std::vector<Axis> AxesOf(const WedgeOptions& o) {
  // WedgeCells and CellsJson each build this list anew and must get the same order, since a cell's
  // number has meaning only against it. The noise axis has to stay first: its text and JSON are
  // replaced below through axes[0], and the fallback label uses it too.
  std::vector<Axis> axes;
  axes.push_back(WordAxis("noise", o.noise, &RenderValues::noise));
  axes.push_back(WordAxis("variant", o.variant, &RenderValues::variant));
  axes.push_back(NumberAxis("hue", o.hue, &RenderValues::hue));
  axes.push_back(NumberAxis("lightness", o.lightness, &RenderValues::lightness));
  axes.push_back(NumberAxis("saturation", o.saturation, &RenderValues::saturation));
  axes.push_back(NumberAxis("grain_size", o.grain_size, &RenderValues::grain_size));
  axes.push_back(NumberAxis("phase", o.phase, &RenderValues::phase));
  // A kind by its name, whichever way it was typed.
  axes[0].text = [&o](size_t i) {
    // A word that ParseKind does not know is passed through as typed, so the text function itself
    // does not fail on it.
    const auto kind = host::ParseKind(o.noise[i]);
    return kind ? std::string(host::KindName(*kind)) : o.noise[i];
  };
  // Captures a copy of the text function, not a reference to the axis, because `axes` is local to
  // this call.
  axes[0].json = [text = axes[0].text](size_t i) { return ordered_json(text(i)); };
  return axes;
}

// "hue 10" for --hue; "grain size 3" for --grain-size.
std::string LabelLine(const Axis& axis, size_t i) {
  std::string name(axis.keyword);
  std::replace(name.begin(), name.end(), '_', ' ');
  return name + " " + axis.text(i);
}

// The index of each axis's value in the index-th cell: the first axis fastest.
std::vector<size_t> ValueIndexes(const std::vector<Axis>& axes, size_t index) {
  // The index is read as a number with mixed bases, the first axis being the lowest digit. With
  // counts 3 and 2, cell 4 gives 4 % 3 = 1 and then 4 / 3 = 1, 1 % 2 = 1: the second value of both
  // axes.
  std::vector<size_t> at;
  for (const Axis& axis : axes) {
    // A count of 0 would divide by zero here; CheckCellCount has to have refused empty lists
    // before this is called.
    at.push_back(index % axis.count);
    index /= axis.count;
  }
  return at;
}

// Must run before the counts are multiplied as integers. Its own product is a double, so very long
// lists give a large number and not a wrapped one that might pass the limit.
void CheckCellCount(const std::vector<Axis>& axes) {
  std::string names, product;
  double cells = 1;
  for (const Axis& axis : axes) {
    if (axis.count == 0) {
      throw plates::UsageError(ValueName(kNames, axis.keyword) + ": no values");
    }
    // A list of one value does not change the product, so it is left out of the message: counts
    // 11, 1 and 10 read "11 x 10 = 110 cells".
    if (axis.count == 1) continue;
    names += (names.empty() ? "" : ", ") + ValueName(kNames, axis.keyword);
    product += (product.empty() ? "" : " x ") + std::to_string(axis.count);
    cells *= double(axis.count);
  }
  if (cells > double(kMaxWedgeCells)) {
    throw plates::UsageError(names + ": " + product + " = " + FormatNumber(cells) +
                             " cells, more than the " + std::to_string(kMaxWedgeCells) +
                             " a wedge holds; give fewer values");
  }
}

// The cell's scaled size: the longer side brought down to `cell_size`,
// never enlarged.
std::pair<int, int> CellSize(int width, int height, int cell_size) {
  // Scales both sides by cell_size / longer, rounded to nearest by adding half the divisor. For
  // 1998 x 1080 and a cell size of 512, the height is (1080 * 512 + 999) / 1998 = 277 and the
  // width 512. The product is taken in 64 bits because it can pass the range of int, and a very
  // thin plate keeps at least one pixel on its short side.
  const int longer = std::max(width, height);
  if (cell_size == 0 || longer <= cell_size) return {width, height};
  const auto scaled = [&](int side) {
    return int(std::max<int64_t>(1, (int64_t(side) * cell_size + longer / 2) / longer));
  };
  return {scaled(width), scaled(height)};
}

// Each cell's result, as render would write it, scaled to the cell's size.
class CellSink : public OutputSink {
 public:
  CellSink(std::vector<OIIO::ImageBuf>& cells, int width, int height)
      : cells_(cells), width_(width), height_(height) {}
  // `index` picks the slot to fill. The vector has its full size before rendering starts, so calls
  // for different cells write different elements and need no lock between them.
  void Put(int64_t index, const std::string&, const plates::Plate& layer,
           const plates::EncodedPlate& encoded, host::Image8 rendered) override {
    OIIO::ImageBuf result = plates::ApplyEffect(layer, encoded, rendered);
    // A result already of the cell's size is kept without resampling, which leaves its pixels
    // exactly as rendered.
    if (result.spec().width == width_ && result.spec().height == height_) {
      cells_[size_t(index)] = std::move(result);
      return;
    }
    // ResizePlate takes a plate, so the result is wrapped as one with a single part. The spec is
    // copied before the buffer is moved from.
    plates::Plate cell;
    cell.specs.push_back(result.spec());
    cell.parts.push_back(std::move(result));
    plates::Plate scaled = plates::ResizePlate(cell, width_, height_);
    cells_[size_t(index)] = std::move(scaled.parts[0]);
  }

 private:
  // Owned by RenderCells, and has to outlive the sink.
  std::vector<OIIO::ImageBuf>& cells_;
  int width_;
  int height_;
};

// What the sheet is drawn in: the plate's colour channels grey on an opaque
// background, other channels 0.
SheetColours ColoursFor(const plates::Plate& plate) {
  const int channels = plate.pixels().spec().nchannels;
  SheetColours colours{std::vector<float>(size_t(channels), 0.0f),
                       std::vector<float>(size_t(channels), 0.0f)};
  // The colours go in by channel index, not position, so a plate that stores its channels as B, G,
  // R still gets the background's slightly larger value in blue.
  const int colour[3] = {plate.red, plate.green, plate.blue};
  const float background[3] = {0.14f, 0.14f, 0.15f};
  for (int c = 0; c < 3; ++c) {
    colours.background[size_t(colour[c])] = background[c];
    colours.ink[size_t(colour[c])] = 0.95f;
  }
  // A negative index means the plate has no alpha. Otherwise alpha is 1 in both background and
  // ink.
  if (plate.alpha >= 0)
    colours.background[size_t(plate.alpha)] = colours.ink[size_t(plate.alpha)] = 1.0f;
  return colours;
}

// The plate whose one part is the sheet, read and labelled as the input was.
plates::Plate SheetPlate(const plates::Plate& plate, OIIO::ImageBuf sheet) {
  plates::Plate out;
  // Starts from the spec of the input part that was read, so whatever else it carries goes on to
  // the sheet, and then replaces the geometry.
  OIIO::ImageSpec spec = plate.specs[size_t(plate.part)];
  // The input's data window may be offset or smaller than its full window; the sheet starts at 0,
  // 0 and fills its own.
  spec.x = spec.y = spec.full_x = spec.full_y = 0;
  spec.width = spec.full_width = sheet.spec().width;
  spec.height = spec.full_height = sheet.spec().height;
  // The size was taken from `sheet` above, before this move empties it. `parts` and `specs` must
  // stay matched by index.
  out.parts.push_back(std::move(sheet));
  out.specs.push_back(std::move(spec));
  out.red = plate.red;
  out.green = plate.green;
  out.blue = plate.blue;
  out.alpha = plate.alpha;
  out.associated = plate.associated;
  out.linear = plate.linear;
  out.raw = plate.raw;
  return out;
}

// The input of the wedge: its frame's file and the frames of a movie.
struct WedgeInput {
  std::string path;  // empty: the sample
  int32_t movie_frames = 0;
};

WedgeInput FindInput(const WedgeOptions& o, const plates::ReadLimits& limits) {
  WedgeInput in;
  std::error_code ec;
  // The error_code overloads make a path that cannot be examined count as no file here, without a
  // filesystem exception.
  const bool file = !o.input.empty() && fs::is_regular_file(o.input, ec);
  // An existing path is taken literally even if its name looks like a frame pattern. The demand
  // for --frame applies when nothing of that name exists.
  if (!o.input.empty() && !file && !fs::exists(o.input, ec) &&
      FramePattern(o.input, "-i").has_field() && !o.frame) {
    throw plates::UsageError("-i: " + plates::Quoted(o.input) +
                             " names a sequence; choose the frame to wedge with --frame N");
  }
  // Stays 0 for the sample and for a path that is not a regular file, such as a sequence pattern.
  if (file) in.movie_frames = plates::CountMovieFrames(o.input, "-i", limits);
  // A movie of one frame needs no --frame; ReadWedgePlate then falls back to frame 0.
  if (in.movie_frames > 1 && !o.frame) {
    throw plates::UsageError("-i: " + plates::Quoted(o.input) + " is a movie of " +
                             std::to_string(in.movie_frames) +
                             " frames; choose the frame to wedge with --frame N (from 0)");
  }
  return in;
}

// The cells, with render's options for each: its values and, for a frame,
// the frame and its phase step.
ordered_json CellsJson(const WedgeOptions& o, const std::vector<WedgeCell>& cells,
                       const SheetLayout& layout, const std::string& sheet) {
  // Rebuilt from the same options as in WedgeCells, so ValueIndexes decodes cell c into the values
  // it was rendered with.
  const std::vector<Axis> axes = AxesOf(o);
  ordered_json doc;
  doc["sheet"] = sheet;
  doc["width"] = layout.width;
  doc["height"] = layout.height;
  doc["columns"] = layout.columns;
  doc["rows"] = layout.rows;
  doc["frame"] = o.frame ? ordered_json(*o.frame) : ordered_json(nullptr);
  ordered_json varied = ordered_json::array();
  for (const Axis& axis : axes) {
    // Lists with a single value are left out of "varied" but still appear in each cell's "values"
    // and "options".
    if (axis.count < 2) continue;
    ordered_json values = ordered_json::array();
    for (size_t i = 0; i < axis.count; ++i) values.push_back(axis.json(i));
    varied.push_back({{"option", ValueName(kNames, axis.keyword)}, {"values", values}});
  }
  doc["varied"] = varied;
  ordered_json frame_options = ordered_json::array();
  if (o.frame) {
    // The phase depends on the frame through the step and its reference frame, so all three go
    // together; without a frame none is listed.
    frame_options = {"--frames",      std::to_string(*o.frame),
                     "--phase-step",  FormatNumber(o.phase_step),
                     "--phase-frame", std::to_string(o.phase_frame)};
  }
  ordered_json list = ordered_json::array();
  for (size_t c = 0; c < cells.size(); ++c) {
    const auto [x, y] = layout.TileAt(c);
    ordered_json values;
    ordered_json options = ordered_json::array();
    const std::vector<size_t> at = ValueIndexes(axes, c);
    for (size_t a = 0; a < axes.size(); ++a) {
      values[std::string(axes[a].keyword)] = axes[a].json(at[a]);
      // Options alternate name and text, one argument per element, so a reader can pass them on
      // without splitting or quoting.
      options.push_back(ValueName(kNames, axes[a].keyword));
      options.push_back(axes[a].text(at[a]));
    }
    for (const ordered_json& word : frame_options) options.push_back(word);
    list.push_back({{"index", c},
                    {"column", cells[c].column},
                    {"row", cells[c].row},
                    {"x", x},
                    {"y", y},
                    {"width", layout.tile_width},
                    {"height", layout.tile_height},
                    {"values", values},
                    {"options", options},
                    {"label", cells[c].label}});
  }
  doc["cells"] = list;
  return doc;
}

void WriteJson(const std::string& where, const ordered_json& doc) {
  // Paths and words may hold bytes that are not valid UTF-8. The default handler would throw on
  // them; this one writes a replacement character.
  const std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  if (where == "-") {
    std::cout << text;
    return;
  }
  plates::AtomicOutput out(where);
  out.Write(text.data(), text.size());
  // Comes after the whole text is written, so an exception from Write skips it.
  out.Commit();
}

// Throws UsageError when writing the JSON at `json` would replace the
// input or the sheet.
void CheckJsonPath(const std::string& json, const std::string& input, const std::string& sheet) {
  // Without a JSON file there is no path that could collide.
  if (json.empty() || json == "-") return;
  plates::CheckOutputFolder(json, "--json");
  std::error_code ec;
  // Comparing the text catches the same name when neither file exists yet; fs::equivalent catches
  // two names for one existing file, such as a link.
  if (json == sheet ||
      (fs::exists(json, ec) && fs::exists(sheet, ec) && fs::equivalent(json, sheet, ec))) {
    throw plates::UsageError("--json: " + plates::Quoted(json) + " is the sheet's own file (-o)");
  }
  if (!input.empty() && fs::exists(json, ec) && fs::equivalent(json, input, ec)) {
    throw plates::UsageError("--json: " + plates::Quoted(json) + " is the input (-i)");
  }
}

}  // namespace

std::vector<WedgeCell> WedgeCells(const WedgeOptions& o) {
  // The axes refer into `o`, which outlives them here.
  const std::vector<Axis> axes = AxesOf(o);
  // Has to come first: it rules out empty lists, so there is at least one cell, and bounds the
  // product computed below.
  CheckCellCount(axes);
  if (o.columns < 0) {
    throw plates::UsageError("--columns: " + std::to_string(o.columns) + " is below 0");
  }
  size_t count = 1;
  size_t columns = 0;
  for (const Axis& axis : axes) {
    count *= axis.count;
    // Takes the first list with more than one value, so a row runs through that list once unless
    // --columns says otherwise.
    if (columns == 0 && axis.count > 1) columns = axis.count;
  }
  if (o.columns > 0) columns = size_t(o.columns);
  // When no list varies the count is still 0, and the column and row arithmetic below would divide
  // by it.
  columns = std::max<size_t>(columns, 1);
  std::vector<WedgeCell> cells(count);
  for (size_t c = 0; c < count; ++c) {
    WedgeCell& cell = cells[c];
    const std::vector<size_t> at = ValueIndexes(axes, c);
    for (size_t a = 0; a < axes.size(); ++a) {
      axes[a].set(cell.values, at[a]);
      if (axes[a].count > 1) cell.label.push_back(LabelLine(axes[a], at[a]));
    }
    // Called for its exception; the settings it returns are fetched again in CheckWedge, when the
    // plans are made.
    CheckRenderValues(cell.values, kNames);
    // With nothing varying, the single cell is labelled with its noise kind so that the label is
    // not empty.
    if (cell.label.empty()) cell.label.push_back(LabelLine(axes[0], 0));
    // Cells fill a row before the next begins: with 3 columns, cell 7 is in column 7 % 3 = 1 and
    // row 7 / 3 = 2.
    cell.column = int(c % columns);
    cell.row = int(c / columns);
  }
  return cells;
}

namespace {

// Everything settled before the first pixel is read.
struct CheckedWedge {
  std::vector<WedgeCell> cells;
  RenderOptions render;  // what render would be given, less the cell's values
  // Made from the first cell's values; what does not vary between cells, such as formats, memory
  // budget and plate options, is read from here.
  Plan base;
  // Parallel to `cells`: plans[c] belongs to cells[c].
  std::vector<Plan> plans;  // each cell's
  plates::ReadLimits limits;
  WedgeInput input;
  std::string input_path;  // the frame's file; empty: the sample
  std::string sheet_path;
};

RenderOptions RenderOptionsOf(const WedgeOptions& o, const RenderValues& values) {
  RenderOptions render;
  render.input = o.input;
  render.output = o.output;
  render.values = values;
  render.phase_step = o.phase_step;
  render.phase_frame = o.phase_frame;
  render.jobs = o.jobs;
  render.threads = o.threads;
  render.colorspace = o.colorspace;
  render.depth = o.depth;
  render.layer = o.layer;
  render.quality = o.quality;
  render.compression = o.compression;
  render.max_memory = o.max_memory;
  render.allow_formats = o.allow_formats;
  return render;
}

// The values, the input and the sheet's name, checked as render checks them.
CheckedWedge CheckWedge(const WedgeOptions& o) {
  CheckedWedge w;
  w.cells = WedgeCells(o);
  if (o.cell_size < 0) {
    throw plates::UsageError("--cell-size: " + std::to_string(o.cell_size) + " is below 0");
  }
  // MakePlan needs one full set of values, and cells[0] is there because WedgeCells refuses empty
  // lists. The loop below then replaces settings and phase in each cell's copy of the plan.
  w.render = RenderOptionsOf(o, w.cells[0].values);
  w.base = MakePlan(w.render);
  for (const WedgeCell& cell : w.cells) {
    Plan plan = w.base;
    plan.settings = CheckRenderValues(cell.values, kNames);
    plan.phase = cell.values.phase;
    // The result is dropped; the call is made so that a bad phase is reported before any
    // rendering.
    PhaseOf(plan, o.frame);  // a phase that the frame's step takes out of range
    w.plans.push_back(std::move(plan));
  }
  // Set before FindInput, which opens a movie under these limits to count its frames.
  w.limits = plates::ReadLimits{w.base.formats, w.base.memory_budget};
  w.input = FindInput(o, w.limits);
  // The chosen frame goes in as a frame list of one, or as empty text when none was given.
  FrameList frames(o.input, o.output, o.frame ? std::to_string(*o.frame) : "",
                   MissingFrames::kError, w.input.movie_frames, kNames);
  frames.Check(false, w.limits);
  w.sheet_path = frames.OutputPath(o.frame);
  // Left empty for the sample, which is what ReadWedgePlate tests for.
  if (!frames.sample()) w.input_path = frames.InputPath(o.frame);
  CheckWritableFormat(w.sheet_path, "-o", w.base.formats);
  CheckWriteOptions(w.sheet_path, w.base.plate);
  // Needs both resolved paths, since with a sequence the options hold a pattern and not the file's
  // name.
  CheckJsonPath(o.json, w.input_path, w.sheet_path);
  return w;
}

// The plate of the wedge's frame, and its file's header for the budget.
plates::Plate ReadWedgePlate(const CheckedWedge& w, std::optional<int32_t> frame,
                             plates::ImageHeader& header) {
  // `header` is filled on both branches, because CellsInFlight works out the memory of one render
  // from it.
  if (w.input_path.empty()) {
    // The sample is generated and has no file to open, so its header is written out by hand.
    header =
        plates::ImageHeader{plates::kSampleWidth, plates::kSampleHeight, 4, 1, 0, 1, "png", {}};
    return plates::PlateFromImage(plates::MakeSampleImage());
  }
  header = plates::OpenImage(w.input_path, "-i", w.limits).header;
  // The frame number is passed on for a movie alone. For a sequence the frame already chose the
  // path, so 0 is read from that file.
  return ReadPlate(w.input_path, "-i", w.base.plate,
                   w.input.movie_frames > 0 ? frame.value_or(0) : 0, w.limits);
}

// How many cells render at once: the cells kept and the sheet (with the
// writer's float copy) come first; the cells in flight share what is left.
int CellsInFlight(const CheckedWedge& w, int jobs, const SheetLayout& layout,
                  const OIIO::ImageSpec& part, const plates::ImageHeader& header) {
  // The sums are done in double because byte counts of large sheets could overflow an int.
  const double budget = w.base.memory_budget;
  const double pixel_bytes = double(part.pixel_bytes());
  // Ten cells of 512 x 288 at 8 bytes a pixel keep 147456 * 10 * 8 = 11796480 bytes. The sheet
  // adds its own pixels plus 4 bytes per channel for the float copy.
  const double kept =
      double(w.cells.size()) * layout.tile_width * layout.tile_height * pixel_bytes +
      double(layout.width) * layout.height * (pixel_bytes + 4.0 * part.nchannels);
  const double need = plates::FrameBytes(header);
  // If the kept memory exceeds the budget the quotient is negative and fails the test below. The
  // cap at 1e9 keeps the conversion to an integer in range. With 1000 to spend, 400 kept and 250 a
  // render, 2.4 becomes 2.
  const int64_t fit = int64_t(std::min((budget - kept) / need, 1e9));
  if (fit < 1) {
    throw plates::ToolError("-o: a sheet of " + std::to_string(w.cells.size()) + " cells of " +
                            SizeText(layout.tile_width, layout.tile_height) + " needs " +
                            plates::ByteText(kept) + " beside " + plates::ByteText(need) +
                            " for a cell rendering, more than the memory budget of " +
                            plates::ByteText(budget) +
                            " (--max-memory); give a smaller --cell-size or fewer values");
  }
  const int workers = WorkerCount(jobs, int64_t(w.cells.size()));
  if (fit >= workers) return workers;
  // The reduction is announced when the user asked for a number of jobs; a count chosen
  // automatically is lowered silently.
  if (jobs > 0) {
    plates::Notice("--jobs: " + std::to_string(workers) + " cells at once do not fit the " +
                   "memory budget of " + plates::ByteText(budget) + " (--max-memory); rendering " +
                   std::to_string(fit) + " at a time");
  }
  return int(fit);
}

// Every cell rendered as render renders a frame, on `workers` threads.
std::vector<OIIO::ImageBuf> RenderCells(const CheckedWedge& w, std::optional<int32_t> frame,
                                        const plates::Plate& plate, const SheetLayout& layout,
                                        int workers, const fs::path& plugin) {
  // Before the plug-in is loaded, as render sets it: read at its global setup.
  ::setenv(kThreadsVariable, std::to_string(ThreadsPerFrame(w.render, workers)).c_str(), 1);
  // Lives for the whole function, so the library outlasts the workers that use it.
  const host::PluginLibrary library(plugin);
  // Sized in full now because the sink assigns by index and never appends.
  std::vector<OIIO::ImageBuf> rendered(w.cells.size());
  CellSink sink(rendered, layout.tile_width, layout.tile_height);
  // Each worker's effect instance is of one variant: the cells go by variant.
  std::vector<std::string> variants;
  // Collects the distinct variants in order of first appearance, so the groups run in the order
  // the user listed them.
  for (const Plan& plan : w.plans) {
    if (std::find(variants.begin(), variants.end(), plan.settings.match_name) == variants.end()) {
      variants.push_back(plan.settings.match_name);
    }
  }
  Progress progress(int64_t(w.cells.size()), "cells");
  try {
    for (const std::string& match_name : variants) {
      // Maps a position in this group to a cell number. With two variants and two hues, cells 0
      // and 2 can form one group and 1 and 3 the next.
      std::vector<size_t> group;
      for (size_t c = 0; c < w.cells.size(); ++c) {
        if (w.plans[c].settings.match_name == match_name) group.push_back(c);
      }
      // Groups run one after another, and a group smaller than the worker count gets no more
      // workers than it has cells.
      RunParallel(library, match_name, {}, int64_t(group.size()),
                  std::min(workers, int(group.size())), [&](Renderer& renderer, int64_t g) {
                    const size_t c = group[size_t(g)];
                    // The cell number, not the position in the group, is passed as the index, so
                    // the results land in sheet order whatever order they finish in.
                    RenderFrame(renderer, w.plans[c], plate, frame, int64_t(c), w.sheet_path,
                                w.sheet_path, sink);
                    progress.Advance();
                  });
    }
  } catch (...) {
    // Progress is finished on the failing path too, before the exception goes on to the caller.
    progress.Finish();
    throw;
  }
  progress.Finish();
  return rendered;
}

}  // namespace

void RunWedge(const WedgeOptions& o, const fs::path& plugin) {
  const auto started = std::chrono::steady_clock::now();
  // Throws on bad options before the plate is read, so a typing error costs no rendering time.
  const CheckedWedge w = CheckWedge(o);
  plates::StartImageLibraryThreads();
  plates::ImageHeader header;
  const plates::Plate plate = ReadWedgePlate(w, o.frame, header);

  // The sheet is laid out before any cell renders: its size and memory are known.
  const OIIO::ImageSpec& part = plate.pixels().spec();
  // Sizes come from the part's data window, the pixels actually held, not its full window.
  const auto [cell_w, cell_h] = CellSize(part.width, part.height, o.cell_size);
  const char* font = FindLabelFont();
  std::vector<std::vector<std::string>> labels;
  int columns = 1;
  for (const WedgeCell& cell : w.cells) {
    labels.push_back(cell.label);
    // The width is taken from the columns in use: --columns 10 with 4 cells gives a sheet of 4
    // columns, not one with six empty places.
    columns = std::max(columns, cell.column + 1);
  }
  const SheetLayout layout = LayOutSheet(w.cells.size(), columns, cell_w, cell_h, labels, font);
  // Checked before rendering, so a sheet too large for its format is refused without the wait.
  plates::CheckEncoderLimits(w.sheet_path, layout.width, layout.height);
  const int workers = CellsInFlight(w, o.jobs, layout, part, header);
  const std::vector<OIIO::ImageBuf> rendered =
      RenderCells(w, o.frame, plate, layout, workers, plugin);

  // A missing font is not an error: the sheet is still drawn, and the notice tells the user how to
  // match cells to values.
  if (!font) {
    plates::Notice(
        "no font found for the labels; the cells go left to right and top to bottom "
        "as --json lists them");
  }
  // Pointers into `rendered`, which must stay alive and unchanged until the sheet is drawn.
  std::vector<const OIIO::ImageBuf*> tiles;
  for (const OIIO::ImageBuf& cell : rendered) tiles.push_back(&cell);
  // The sheet takes its pixel type from the first cell; there is one, since a wedge has at least
  // one cell.
  const plates::Plate sheet = SheetPlate(
      plate,
      DrawContactSheet(tiles, labels, layout, rendered[0].spec().format, ColoursFor(plate), font));
  plates::WritePlate(w.sheet_path, sheet, sheet.parts[0], w.base.plate, w.base.formats);
  // Written after the sheet, so if writing the sheet throws, no JSON is left describing it.
  if (!o.json.empty()) WriteJson(o.json, CellsJson(o, w.cells, layout, w.sheet_path));
  PrintSummary({1, 0, 0},
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace speckwell::tool
