/*
 * Declares the preview's command-line options and runs the preview server with what they hold. The
 * two functions meet only in the options record: CLI11 keeps references to its fields and fills
 * them while parsing, so the record must outlive the parse, and RunPreview must come after it.
 * Failures leave RunPreview as exceptions.
 */
#include "cli/preview_command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "host/plugin_host.h"
#include "plates/atomic_write.h"
#include "plates/messages.h"
#include "preview/preview_server.h"

namespace speckwell::cli {

CLI::App* AddPreviewCommand(CLI::App& app, PreviewCommandOptions& p) {
  CLI::App* cmd = app.add_subcommand(
      kPreviewName,
      "Tune the effect in the browser: serves a live preview on 127.0.0.1 and shows the "
      "render command for the values chosen");
  // Every option but --port lands in the nested render record, which goes to the server as a
  // whole.
  tool::RenderOptions& o = p.render;
  cmd->add_option("-i,--input", o.input,
                  "Input image, sequence pattern or movie, as render takes it; omitted: the "
                  "built-in sample");
  cmd->add_option("--frames", o.frames, "Frames of the sequence to show, as render takes them");
  cmd->add_option("--missing", o.missing, "A frame without input file: error, skip or hold")
      ->capture_default_str()
      ->check(CLI::IsMember({"error", "skip", "hold"}));
  // capture_default_str reads the field as it is now for the help text, so the record must hold
  // its defaults before this function is called.
  cmd->add_option("--noise", o.values.noise, "Starting kind")->capture_default_str();
  cmd->add_option("--hue", o.values.hue, "Starting hue amount in percent")->capture_default_str();
  cmd->add_option("--lightness", o.values.lightness, "Starting lightness amount in percent")
      ->capture_default_str();
  cmd->add_option("--saturation", o.values.saturation, "Starting saturation amount in percent")
      ->capture_default_str();
  cmd->add_option("--variant", o.values.variant, "Starting variant: float or fixed")
      ->capture_default_str();
  cmd->add_option("--grain-size", o.values.grain_size, "Starting Grain Size")
      ->capture_default_str();
  cmd->add_option("--phase", o.values.phase, "Starting Noise Phase in degrees")
      ->capture_default_str();
  cmd->add_option("--phase-step", o.phase_step, "Degrees added per frame, as render adds them")
      ->capture_default_str();
  cmd->add_option("--phase-frame", o.phase_frame, "The frame that gets --phase itself")
      ->capture_default_str();
  cmd->add_option("--colorspace", o.colorspace, "Encoding of the input's colour, as for render")
      ->capture_default_str();
  cmd->add_option("--effect-space", o.effect_space, "The effect's display space, as for render");
  cmd->add_option("--ocio-config", o.ocio_config, "The OpenColorIO config, as for render");
  cmd->add_option("--layer", o.layer, "The layer the effect applies to, as for render");
  cmd->add_option("--allow-format", o.allow_formats, "Also read this image format; repeatable");
  cmd->add_option("--max-memory", o.max_memory, "Memory for the frames read, e.g. 4G");
  cmd->add_option("--port", p.port, "Port on 127.0.0.1 (0 = any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  return cmd;
}

int RunPreview(const PreviewCommandOptions& p, const std::filesystem::path& plugin) {
  // Declared before the server that is given it, so it is destroyed after the server.
  const host::PluginLibrary library(plugin);
  // With port 0 the number is not known from the options, so the address printed comes from the
  // server itself.
  preview::PreviewServer server(preview::PreviewOptions{p.render, p.port, {}}, library);
  // The address alone on standard output, for people and scripts alike.
  std::cout << server.url() << std::endl;
  plates::Notice(
      "preview: serving " +
      plates::Quoted(p.render.input.empty() ? std::string("the built-in sample") : p.render.input) +
      " until Ctrl-C");
  {
    // The inner block ends this object before the closing notice and before the server, which the
    // lambda holds by reference, is destroyed.
    const plates::InterruptStop stop([&server] { server.Stop(); });
    server.Serve();
  }
  plates::Notice("preview: stopped");
  return 0;
}

}  // namespace speckwell::cli
