// The two kinds of failure the tool reports. Both carry one line for the user,
// naming the file or option and what is wrong; main() turns them into the exit
// status (2 for a command line that cannot work, 1 for everything else).
#pragma once

#include <stdexcept>
#include <string>

namespace speckwell::plates {

// The command line is wrong: unknown option or kind, value out of range,
// malformed frame range or pattern, output onto the input.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something failed while running: unreadable file, unwritable folder, a
// plug-in error code.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A render or setup command the plug-in refused, with the plug-in's code.
class PluginError : public ToolError {
 public:
  PluginError(int code, const std::string& what) : ToolError(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace speckwell::plates
