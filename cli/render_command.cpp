/*
 * Turns the command line into a tool::RenderOptions record and starts the run from it.
 * AddRenderCommand gives CLI11 references to the record's fields, parsing fills them, and
 * RunRenderCommand then works on its own copy, into which a preset is merged first. The subcommand
 * object is needed again after parsing, because its per-option counts tell typed values from
 * defaults. Apart from type conversion and the required output, parsing checks only the words of
 * --missing and --progress; ranges named in the help texts are not tested here.
 */
#include "cli/render_command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "tool/preset.h"

namespace fs = std::filesystem;

namespace speckwell::cli {

// The record must already hold its defaults, since capture_default_str copies the current values
// into the help, and it must stay in place until parsing is over. The returned pointer is what
// RunRenderCommand later needs as `cmd`. The empty group of --host-fault keeps that option out of
// the help.
CLI::App* AddRenderCommand(CLI::App& app, tool::RenderOptions& o) {
  CLI::App* cmd =
      app.add_subcommand(kRenderName, "Render an image or a frame sequence through the plug-in");
  cmd->add_option("-i,--input", o.input,
                  "Input image, or a sequence pattern: shot.####.exr, shot.%04d.exr, "
                  "shot.@@@@.exr or shot.$F4.exr (4 digits; # or @ once per digit, %d or $F "
                  "unpadded); omitted: the built-in sample");
  // Being required, a missing output fails the parse itself, for a dry run as well.
  cmd->add_option("-o,--output", o.output,
                  "Output image, sequence pattern, or an animated .gif with --frames; its folder "
                  "must exist")
      ->required();
  // ApplyPresetOption looks up the preset's options by the names tool::ValueName gives. An option
  // renamed here must be renamed there too, or get_option throws when a preset is used.
  cmd->add_option("--noise", o.values.noise,
                  "Kind: uniform, squared, grain, linear, smooth, cubic, coarse, or 1 to 7")
      ->capture_default_str();
  cmd->add_option("--hue", o.values.hue, "Hue amount in percent, 0 to 1000 (100 = full slider)")
      ->capture_default_str();
  cmd->add_option("--lightness", o.values.lightness, "Lightness amount in percent, 0 to 1000")
      ->capture_default_str();
  cmd->add_option("--saturation", o.values.saturation, "Saturation amount in percent, 0 to 1000")
      ->capture_default_str();
  cmd->add_option("--variant", o.values.variant,
                  "float (\"ZOLT Speckwell2\", percent sliders) or fixed (\"ZOLT Speckwell\", "
                  "16.16 sliders)")
      ->capture_default_str();
  // The callback runs only when the option is typed, so grain_size_given tells a typed value from
  // the default even when both are the same number.
  cmd->add_option("--grain-size", o.values.grain_size,
                  "Grain Size, 0 to 10; used by the kinds from grain on (a note says when the "
                  "kind does not use it)")
      ->capture_default_str()
      ->each([&o](const std::string&) { o.grain_size_given = true; });
  cmd->add_option("--phase", o.values.phase, "Noise Phase in degrees")->capture_default_str();
  // By this formula, --phase 10 with --phase-step 5 and --phase-frame 1001 gives frame 1001 a
  // phase of 10 and frame 1003 a phase of 10 + 2 x 5 = 20.
  cmd->add_option("--phase-step", o.phase_step,
                  "Degrees added per frame: frame k gets --phase + (k - --phase-frame) x "
                  "--phase-step")
      ->capture_default_str();
  cmd->add_option("--phase-frame", o.phase_frame,
                  "The frame that gets --phase itself, e.g. a shot's first frame 1001, so that "
                  "any chunk of the shot renders the shot's frames")
      ->capture_default_str();
  cmd->add_option("--frames", o.frames,
                  "Frames, comma-separated items N, A-B or A-BxS (every S-th): 1-48x2, "
                  "1,5,10-20, 10-1 (descending), -5-5; each frame once. Default for an input "
                  "pattern: the frames found on disk; for a movie: all its frames, from 0");
  // The word is checked while parsing, so a misspelt one stops the run before the plug-in or a
  // file is touched.
  cmd->add_option("--missing", o.missing,
                  "A frame whose input file does not exist: error, skip (leave it out) or hold "
                  "(render the nearest earlier input frame with this frame's phase)")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "skip", "hold"}));
  cmd->add_option("--tile", o.values.tile,
                  "The input is a tile whose top-left pixel is column X, row Y of the frame "
                  "(needs --frame-size)");
  cmd->add_option("--frame-size", o.values.frame_size,
                  "W,H or WxH of the whole frame, e.g. 1920x1080 (default: the input's size)");
  cmd->add_option("--proxy", o.values.proxy,
                  "Render a reduced preview at N/D of the size, e.g. 1/2, or at a fraction "
                  "such as 0.5");
  cmd->add_flag("--skip-existing", o.skip_existing,
                "Leave output frames that are finished; anything else at an output's name "
                "(empty, damaged, another format, a link, a pipe) is rendered again");
  cmd->add_option("-j,--jobs", o.jobs,
                  "Frames in flight (0 = one per core, as many as the memory budget holds; "
                  "$SPECKWELL_MEMORY_AVAILABLE=BYTES overrides the memory the machine has)")
      ->capture_default_str();
  cmd->add_option("--threads", o.threads,
                  "Threads per frame (0 = the cores the frames in flight leave, at least 1, "
                  "unless $SPECKWELL_THREADS is set)")
      ->capture_default_str();
  cmd->add_option("--fps", o.fps, "Frames per second of an animated GIF, 1 to 100")
      ->capture_default_str();
  cmd->add_option("--colorspace", o.colorspace,
                  "Encoding of the input's colour: auto (half and float are linear), linear, "
                  "srgb, or raw (as stored, alpha not divided out); with an OpenColorIO config, "
                  "also any of its colour spaces by name (auto then takes the file's own label "
                  "where the config knows it). The output keeps the values in this encoding, "
                  "unconverted, labelled as such; a note says when its format is read in the "
                  "other (EXR and HDR as linear, 8 and 16 bits as sRGB)")
      ->capture_default_str();
  cmd->add_option("--effect-space", o.effect_space,
                  "The display space of the config in which the effect works on its 8-bit frame "
                  "(default: sRGB)");
  cmd->add_option("--ocio-config", o.ocio_config,
                  "The OpenColorIO config whose colour spaces --colorspace and --effect-space "
                  "name (default: the one $OCIO names, if any)");
  // As with --layer, --quality and --compression, the default depends on the input or the output
  // format, so the help describes it in words and capture_default_str is not used.
  cmd->add_option("--depth", o.depth,
                  "Pixel type of the output: 8, 16, half or float, one the format holds (default: "
                  "the input's, or the nearest the format holds)");
  cmd->add_option("--layer", o.layer,
                  "Apply the effect to this layer's R, G, B (e.g. diffuse for diffuse.R); "
                  "default: R, G, B of the first part");
  cmd->add_option("--quality", o.quality,
                  "Quality of a lossy encoder (JPEG, WebP, TIFF's jpeg, EXR's dwaa and dwab), 1 "
                  "to 100 (default: the format's)");
  cmd->add_option("--compression", o.compression,
                  "Compression of the output, one of its format's, e.g. zip, piz, dwaa:45, lzw "
                  "(default: the input's, if the format has it)");
  cmd->add_option("--max-memory", o.max_memory,
                  "Memory for the frames in flight, e.g. 4G (default: half of what is available)");
  cmd->add_option("--allow-format", o.allow_formats,
                  "Also read and write this image format (e.g. sgi, iff, dds); repeatable");
  // Parsing stores only the path. The file is read in ApplyPresetOption, once it is settled which
  // options were typed.
  cmd->add_option("--preset", o.preset,
                  "Take the kind, variant, amounts, grain size and phase from this JSON file "
                  "(as --save-preset writes it); options given override its values");
  cmd->add_option("--save-preset", o.save_preset,
                  "Save this run's kind, variant, amounts, grain size and phase to a JSON file, "
                  "once they check, before rendering");
  cmd->add_flag("--dry-run", o.dry_run,
                "Make every check and print the frames, their inputs and outputs, the frames in "
                "flight, threads and memory plan; write nothing");
  // This option sets a bool through a callback and has no bound variable to read a default from,
  // hence the explicit default_str. When the option is not given the callback does not run and
  // json_progress keeps its value.
  cmd->add_option_function<std::string>(
         "--progress", [&o](const std::string& mode) { o.json_progress = mode == "json"; },
         "auto: a bar when standard error is a terminal; json: one JSON object per frame event "
         "on standard error, under --quiet too")
      ->default_str("auto")
      ->check(CLI::IsMember({"auto", "json"}));
  // Makes our host fail on purpose, to show how the tool reports plug-in errors.
  cmd->add_option("--host-fault", o.host_faults, "")->group("");
  return cmd;
}

void ApplyPresetOption(const CLI::App& cmd, tool::RenderOptions& o) {
  // Without --preset the record stays exactly as parsed.
  if (o.preset.empty()) return;
  const tool::Preset preset = tool::ReadPreset(o.preset, "--preset");
  // What was typed wins, whatever its value: CLI11 counts what was given.
  tool::ApplyPreset(preset, o, [&cmd](std::string_view keyword) {
    // The preset's keyword is turned into the option's name to ask CLI11 about it. If the preset
    // has a hue of 40 and --hue 100 was typed, the count is 1 and 100 stays; an amount not typed
    // has count 0 and comes from the preset.
    const std::string name = tool::ValueName(tool::ValueNames::kOptions, keyword);
    return cmd.get_option(name)->count() > 0;
  });
}

// The options are taken by value, so merging the preset leaves the caller's record alone. Errors
// are thrown, and 0 is the only value returned.
int RunRenderCommand(const CLI::App& cmd, tool::RenderOptions o, const fs::path& plugin,
                     tool::RenderCounts* counts) {
  // This comes first so that the dry run, the saved preset and the render see the same merged
  // values. With both --preset and --save-preset, the new file therefore holds the old preset plus
  // what was typed.
  ApplyPresetOption(cmd, o);
  // Returning here keeps a dry run from writing the --save-preset file, and leaves `counts`
  // untouched.
  if (o.dry_run) {
    std::cout << tool::DryRun(o, plugin);
    return 0;
  }
  if (!o.save_preset.empty()) {
    // The plan is thrown away; the call is there to throw on bad values before SavePreset writes
    // anything.
    tool::MakePlan(o);  // a preset holds only values that render
    // Saved ahead of the render, so the settings are on disk even when the render fails later.
    tool::SavePreset(o, o.save_preset);
  }
  tool::RenderSequence(o, plugin, counts);
  return 0;
}

}  // namespace speckwell::cli
