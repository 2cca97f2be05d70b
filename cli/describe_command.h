// speckwell describe: what a host learns from the plug-in.
#pragma once

#include <filesystem>

namespace CLI {
class App;
}

namespace speckwell::cli {

struct DescribeOptions {
  bool json = false;
};

inline constexpr char kDescribeName[] = "describe";

CLI::App* AddDescribeCommand(CLI::App& app, DescribeOptions& options);
int RunDescribe(const DescribeOptions& options, const std::filesystem::path& plugin);

}  // namespace speckwell::cli
