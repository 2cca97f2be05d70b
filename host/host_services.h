// The services our host offers the plug-in through HostInput: the callback
// tables, and the state of one effect instance that they work on. Private to
// the host layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "interface/host_interface.h"

namespace speckwell::host {

// A string table as the load service hands it to the plug-in.
struct LoadedStringTable {
  struct Entry {
    std::string key;   // "$$$/..." before the '=': what a translation is found by
    std::string text;  // the translation, or the default text after the '='
  };
  std::string name;
  std::vector<Entry> entries;
};

// A block handed out by the new-handle service. The handle is the address of
// `master`, which points at the zeroed storage.
struct HandleBlock {
  void* master = nullptr;
  std::unique_ptr<uint64_t[]> storage;
};

struct InstanceServices {
  HostRecord* record = nullptr;
  HostFaults* faults = nullptr;
  std::map<std::string, std::string> translations;  // key -> text, applied when a table loads
  std::map<const void*, std::unique_ptr<LoadedStringTable>> tables;
  std::map<SwHandle, std::unique_ptr<HandleBlock>> handles;
  int additions_in_command = 0;  // add-parameter calls of the current command
};

// The callbacks that carry no instance reference (string tables, handles,
// suites) serve the instance whose command is running on the calling thread:
// a host issues each command on one thread, and the plug-in calls back on it.
// The scope marks that instance for its lifetime and restores the previous one.
class CommandScope {
 public:
  explicit CommandScope(InstanceServices* services);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  InstanceServices* previous_;
};

extern const SwUtilityCallbacks kUtilityCallbacks;
extern const SwSuiteServices kSuiteServices;

SwError AddParameter(void* instance_ref, int32_t index, const ParamDef* def);
SwError LoadStrings(const void** slot, int32_t flags, void* module_base);
const char* LookupString(const void* table, int32_t index, int32_t reserved1, int32_t reserved2);
SwError ReleaseStrings(const void** slot);

}  // namespace speckwell::host
