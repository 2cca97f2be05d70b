/*
 * Renders the sample in seven kinds at 24 phases and arranges the results as labelled sheets; the
 * first becomes the PNG and all of them the frames of the GIF. RunDemo settles the output folder
 * first, then lets parallel workers fill one flat vector indexed by frame and kind, and reads it
 * back by the same formula once they are done. ContactSheet lays out one frame's tiles, each put
 * over a checkerboard by OverChecker.
 */
#include "cli/demo_command.h"

#include <OpenImageIO/imagebufalgo.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <vector>

#include "plates/atomic_write.h"
#include "plates/errors.h"
#include "plates/image_io.h"
#include "plates/messages.h"
#include "plates/sample_image.h"
#include "tool/contact_sheet.h"
#include "tool/progress.h"
#include "tool/render_engine.h"
#include "tool/value_checks.h"

namespace fs = std::filesystem;

namespace speckwell::cli {
namespace {

// Settings that show every kind clearly on the sample.
constexpr double kHue = 8.0;
constexpr double kLightness = 20.0;
constexpr double kSaturation = 25.0;
constexpr double kGrainSize = 3.0;
// The GIF: the phase advancing 15 degrees per frame over 24 frames, 0 to 345
// degrees. The noise does not repeat at 360 degrees (each quarter turn moves
// on to new values), so the loop jumps back to the first frame.
constexpr int kGifFrames = 24;
constexpr double kGifPhaseStep = 15.0;
// 24 frames at this rate make a loop of 2.4 seconds.
constexpr int kGifFramesPerSecond = 10;

// What the GIF shows, for the help.
std::string GifText() {
  return "a GIF of the phase advancing " + tool::FormatNumber(kGifPhaseStep) +
         " degrees per frame over " + std::to_string(kGifFrames) + " frames";
}

// The sample and the seven kinds make eight tiles, two full rows of four.
constexpr int kColumns = 4;

// The image over a checkerboard, so alpha shows; RGB.
OIIO::ImageBuf OverChecker(const host::Image8& image) {
  OIIO::ImageBuf premultiplied = plates::ToImageBuf(image, 4);
  // "Over" expects colours already multiplied by their alpha; without this step a transparent
  // pixel would add its full colour to the checker.
  OIIO::ImageBufAlgo::premult(premultiplied, premultiplied);
  const float light[4] = {0.62f, 0.62f, 0.62f, 1.0f};
  const float dark[4] = {0.38f, 0.38f, 0.38f, 1.0f};
  const OIIO::ImageSpec rgba(image.width, image.height, 4, OIIO::TypeDesc::FLOAT);
  // Left uninitialised because the checker fill writes every pixel; the composite below is
  // likewise filled whole by "over".
  OIIO::ImageBuf checker = plates::NewImage(rgba, OIIO::InitializePixels::No);
  OIIO::ImageBufAlgo::checker(checker, 8, 8, 1, light, dark);
  OIIO::ImageBuf composite = plates::NewImage(rgba, OIIO::InitializePixels::No);
  OIIO::ImageBufAlgo::over(composite, premultiplied, checker);
  // The checker is opaque, so the composite is too, and dropping its alpha loses nothing.
  const int colour[3] = {0, 1, 2};
  const std::string names[3] = {"R", "G", "B"};
  return plates::PickChannels(composite, colour, {}, names, OIIO::TypeDesc::FLOAT);
}

// Tiles in a labelled grid: the sample first, then the kinds 1 to 7.
host::Image8 ContactSheet(const std::vector<const host::Image8*>& tiles,
                          const std::vector<std::vector<std::string>>& labels, const char* font) {
  std::vector<OIIO::ImageBuf> shown;
  for (const host::Image8* tile : tiles) shown.push_back(OverChecker(*tile));
  // Pointers are taken only when `shown` is complete: a push_back may move its elements and leave
  // earlier pointers dangling.
  std::vector<const OIIO::ImageBuf*> placed;
  for (const OIIO::ImageBuf& tile : shown) placed.push_back(&tile);
  // The first tile sets the size for the layout, so `tiles` must not be empty and the tiles should
  // share one size. `font` is null when RunDemo found none.
  const tool::SheetLayout layout =
      tool::LayOutSheet(tiles.size(), kColumns, tiles[0]->width, tiles[0]->height, labels, font);
  const tool::SheetColours colours{{0.14f, 0.14f, 0.15f}, {0.95f, 0.95f, 0.95f}};
  return plates::FromImageBuf(
      tool::DrawContactSheet(placed, labels, layout, OIIO::TypeDesc::UINT8, colours, font));
}

}  // namespace

// The parser keeps references to the fields of `options`, which must therefore outlive the parse.
// The defaults shown in the help are the values the fields hold during this call.
CLI::App* AddDemoCommand(CLI::App& app, DemoOptions& options) {
  CLI::App* cmd = app.add_subcommand(
      kDemoName, "Render the built-in sample in all seven kinds: a contact sheet and " + GifText());
  cmd->add_option("-o,--output", options.folder,
                  "Folder for contact-sheet.png and phase.gif (" + GifText() +
                      "); made when missing, inside a folder that exists")
      ->capture_default_str();
  cmd->add_option("-j,--jobs", options.jobs, "Renders at once (0 = one per core)")
      ->capture_default_str();
  return cmd;
}

int RunDemo(const DemoOptions& options, const fs::path& plugin) {
  const auto started = std::chrono::steady_clock::now();
  // Refused before anything is created, so a bad value leaves no folder behind.
  if (options.jobs < 0)
    throw plates::UsageError("--jobs: " + std::to_string(options.jobs) + " is below 0");
  fs::path folder(options.folder);
  // A path ending in a slash has no filename; dropping the slash makes the folder itself the last
  // part, so that the check below looks at the folder above it. The root is its own parent and
  // stays as it is.
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();  // "out/"
  const fs::path sheet_path = folder / "contact-sheet.png";
  const fs::path gif_path = folder / "phase.gif";
  // As render does for its output's folder, a missing folder above is
  // refused; only the demo's own folder is made.
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    plates::CheckOutputFolder(folder, "-o");
    // False without an error means that the folder has appeared since the test above, which is no
    // failure.
    if (!fs::create_directory(folder, ec) && ec) {
      throw plates::ToolError("-o: cannot create folder " + plates::Quoted(folder.string()) + ": " +
                              ec.message());
    }
    plates::Notice("created folder " + plates::Quoted(folder.string()));
  }
  // Done ahead of the 168 renders, so that an unusable folder is reported before the work and not
  // after it.
  plates::CheckOutputFolder(sheet_path, "-o");

  const host::Image8 sample = plates::MakeSampleImage();
  host::ControlValues base;
  // The same three amounts in percent and in fixed point; the two must be changed together.
  base.percent_amounts = {kHue, kLightness, kSaturation};
  base.fixed_amounts = {host::PercentToFixed16(kHue), host::PercentToFixed16(kLightness),
                        host::PercentToFixed16(kSaturation)};
  // The constant is well inside the 16.16 range, so the optional holds a value: 3.0 becomes
  // 196608.
  base.grain_size = *host::NearestFixed16(kGrainSize);

  // Task t renders kind (t % 7) + 1 at GIF frame t / 7; frame 0 is the sheet.
  const int64_t tasks = int64_t(kGifFrames) * host::kKindCount;
  // Sized in advance: each task writes its own element and the vector never grows, so the workers
  // need no lock.
  std::vector<host::Image8> renders(static_cast<size_t>(tasks));
  plates::StartImageLibraryThreads();
  host::PluginLibrary library(plugin);
  {
    // The block destroys `progress` before the notices and the summary below are printed.
    tool::Progress progress(tasks, "renders");
    tool::RunParallel(
        library, host::kFloatMatchName, {}, tasks, tool::WorkerCount(options.jobs, tasks),
        [&](tool::Renderer& renderer, int64_t t) {
          host::ControlValues values = base;
          // Task 9, for example, is kind 9 % 7 + 1 = 3 at frame 9 / 7 = 1, a phase of 15 degrees.
          values.noise_type = int32_t(t % host::kKindCount) + 1;
          values.phase = *host::NearestFixed16(double(t / host::kKindCount) * kGifPhaseStep);
          renders[size_t(t)] = renderer.Render(values, {}, sample);
          progress.Advance();
        });
  }

  const char* font = tool::FindLabelFont();
  // The names in this text follow the order of the tiles and must change with it.
  if (!font) {
    plates::Notice(
        "no font found for the labels; tiles, left to right and top to bottom: "
        "sample, uniform, squared, grain, linear, smooth, cubic, coarse");
  }
  // One entry per tile in the order of `tiles` below: the sample, then the kinds by number.
  std::vector<std::vector<std::string>> labels = {{"Sample"}};
  for (int32_t kind = 1; kind <= host::kKindCount; ++kind)
    labels.push_back({host::KindLabel(kind)});
  std::vector<host::Image8> sheets;
  for (int frame = 0; frame < kGifFrames; ++frame) {
    std::vector<const host::Image8*> tiles = {&sample};
    for (int kind = 0; kind < host::kKindCount; ++kind) {
      // The inverse of the task numbering: frame 1 and zero-based kind 2 give 9, the render of
      // kind 3.
      tiles.push_back(&renders[size_t(frame * host::kKindCount + kind)]);
    }
    sheets.push_back(ContactSheet(tiles, labels, font));
  }
  plates::WriteImage(sheet_path, sheets[0], 3);
  plates::WriteAnimatedGif(gif_path, sheets, kGifFramesPerSecond);
  // Counts the GIF's frames, not the seven renders behind each.
  tool::PrintSummary(
      {kGifFrames, 0, 0},
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  std::cout << sheet_path.string() << "\n" << gif_path.string() << "\n";
  return 0;
}

}  // namespace speckwell::cli
