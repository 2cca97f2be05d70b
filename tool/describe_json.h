// What a host learns from the plug-in (variants, controls, about text, which
// kinds enable Grain Size) as one JSON document: `speckwell describe --json`
// prints it and the Python module's describe() returns it.
#pragma once

#include <nlohmann/json.hpp>

#include "host/plugin_host.h"

namespace speckwell::tool {

// Sets up an instance of every variant to ask it. Throws ToolError (a failed
// command, with the plug-in's code) or host::HostError.
nlohmann::ordered_json DescribePlugin(const host::PluginLibrary& library);

}  // namespace speckwell::tool
