/*
 * Prints what the plug-in reports about itself, as text or as JSON. RunDescribe loads the library
 * and has tool::DescribePlugin build a single JSON document, which is either dumped as it is or
 * laid out by PrintText, so both forms show the same data. PrintText looks values up by key, so a
 * key renamed in the document has to be renamed here too.
 */
#include "cli/describe_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/plugin_host.h"
#include "tool/describe_json.h"
#include "tool/value_checks.h"

namespace speckwell::cli {
namespace {

using nlohmann::ordered_json;

std::string Hex(uint32_t value) {
  // Room enough: "0x", at most eight digits and the terminating zero take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string Number(const ordered_json& value) {
  // Floats take the tool's own number format; any other value is printed as JSON, so a string
  // would keep its quotes.
  if (value.is_number_float()) return tool::FormatNumber(value.get<double>());
  return value.dump();
}

void PrintText(const ordered_json& doc) {
  // Looking up a missing key in a const document is undefined in this JSON library, so the keys
  // read without a contains() test must be present.
  std::cout << "Plug-in: " << doc["plugin"].get<std::string>() << "\n";
  for (const ordered_json& v : doc["variants"]) {
    std::cout << "\nVariant \"" << v["match_name"].get<std::string>() << "\" (entry point "
              << v["entry_point"].get<std::string>() << ", " << v["sliders"].get<std::string>()
              << " amount sliders)\n";
    std::cout << "  display name: " << v["display_name"].get<std::string>() << "\n";
    std::cout << "  category:     " << v["category"].get<std::string>() << "\n";
    std::cout << "  kind:         " << v["kind"].get<std::string>() << " " << v["numbers"][0] << " "
              << v["numbers"][1] << "\n";
    // Each line of the about text under the first.
    std::string about = v["about"].get<std::string>();
    // The 16 spaces match the width of the "about:" label with its indent. They hold no line
    // break, so the search can go on right behind the one just handled.
    for (size_t at = about.find('\n'); at != std::string::npos; at = about.find('\n', at + 1)) {
      about.insert(at + 1, "                ");
    }
    std::cout << "  about:        " << about << "\n";
    std::cout << "  controls (" << v["parameter_count"] << " parameters with the input layer):\n";
    for (const ordered_json& c : v["controls"]) {
      std::cout << "    " << c["id"] << " " << c["name"].get<std::string>() << ": "
                << c["type"].get<std::string>();
      if (c.contains("choices")) {
        std::cout << " [";
        for (size_t i = 0; i < c["choices"].size(); ++i) {
          std::cout << (i ? "|" : "") << c["choices"][i].get<std::string>();
        }
        std::cout << "]";
      }
      // valid_min stands for the whole group: a control that has it must also carry valid_max, the
      // slider's ends, the precision and the display flags.
      if (c.contains("valid_min")) {
        std::cout << ", valid " << Number(c["valid_min"]) << " to " << Number(c["valid_max"])
                  << ", slider " << Number(c["slider_min"]) << " to " << Number(c["slider_max"])
                  << ", precision " << c["precision"] << ", display flags " << c["display_flags"];
      }
      if (c.contains("value")) std::cout << ", value " << Number(c["value"]);
      if (c.contains("default")) std::cout << ", default " << Number(c["default"]);
      std::cout << ", flags " << Hex(c["flags"].get<uint32_t>()) << ", interface flags "
                << Hex(c["ui_flags"].get<uint32_t>()) << "\n";
    }
    std::cout << "  Grain Size enabled for:";
    for (const ordered_json& kind : v["grain_size_enabled_kinds"])
      std::cout << " " << kind.get<std::string>();
    std::cout << "\n";
  }
}

}  // namespace

CLI::App* AddDescribeCommand(CLI::App& app, DescribeOptions& options) {
  CLI::App* cmd = app.add_subcommand(
      kDescribeName, "Show what a host learns from the plug-in: variants, controls, about text");
  cmd->add_flag("--json", options.json, "Print JSON");
  return cmd;
}

int RunDescribe(const DescribeOptions& options, const std::filesystem::path& plugin) {
  host::PluginLibrary library(plugin);
  const ordered_json doc = tool::DescribePlugin(library);
  if (options.json) {
    // Indented by two, with non-ASCII text left as it is. Bytes that are not valid UTF-8 are
    // replaced; the default handler would throw on them.
    std::cout << doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) << "\n";
  } else {
    PrintText(doc);
  }
  return 0;
}

}  // namespace speckwell::cli
