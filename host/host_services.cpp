// The host services of one effect instance. Every callback is entered from the
// plug-in's C frames, so none lets an exception out: running out of memory
// becomes a code or a null result.
#include "host/host_services.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

namespace speckwell::host {
namespace {

// The instance whose command runs on this thread; see CommandScope.
thread_local InstanceServices* t_current = nullptr;

InstanceServices* FromRef(void* instance_ref) {
  return static_cast<InstanceServices*>(instance_ref);
}

// Writes into a text buffer of fixed capacity and never past it; whatever
// does not fit is dropped, and the text is always terminated.
class BoundedWriter {
 public:
  BoundedWriter(char* dest, size_t capacity) : dest_(dest), limit_(capacity - 1) {}
  void Put(std::string_view text) {
    const size_t n = text.size() < limit_ - used_ ? text.size() : limit_ - used_;
    if (n == 0) return;  // an empty view may have no data pointer at all
    std::memcpy(dest_ + used_, text.data(), n);
    used_ += n;
  }
  void Finish() { dest_[used_] = '\0'; }

 private:
  char* dest_;
  size_t limit_;  // characters that fit before the terminating zero
  size_t used_ = 0;
};

// ---- utilities ----

SwHandle NewHandle(uint64_t size) {
  InstanceServices* services = t_current;
  if (services == nullptr || services->faults->new_handle_returns_null) return nullptr;
  try {
    auto block = std::make_unique<HandleBlock>();
    const uint64_t words = size / sizeof(uint64_t) + 1;
    block->storage.reset(new uint64_t[words]());
    block->master = block->storage.get();
    SwHandle handle = &block->master;
    services->handles.emplace(handle, std::move(block));
    ++services->record->handles_alive;
    return handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Handles that this instance did not hand out are left alone.
void DisposeHandle(SwHandle handle) {
  InstanceServices* services = t_current;
  if (services == nullptr || handle == nullptr) return;
  if (services->handles.erase(handle) != 0) --services->record->handles_alive;
}

void CopyText(char* dest, size_t capacity, const char* text) {
  if (dest == nullptr || capacity == 0) return;
  BoundedWriter writer(dest, capacity);
  writer.Put(text != nullptr ? std::string_view(text) : std::string_view());
  writer.Finish();
}

// Fills "%ld" with the next value when it is an integer and "%s" when it is a
// text, and turns "%%" into '%'. Any other '%' sequence, and a conversion
// whose value is missing or of the other kind, is written as it stands and
// uses up no value: the format can never read more than it was given.
void FormatText(char* dest, size_t capacity, const char* format, const SwFormatValue* values,
                int32_t value_count) {
  if (dest == nullptr || capacity == 0) return;
  BoundedWriter writer(dest, capacity);
  const int32_t count = values != nullptr && value_count > 0 ? value_count : 0;
  int32_t next = 0;
  const std::string_view f = format != nullptr ? std::string_view(format) : std::string_view();
  size_t i = 0;
  while (i < f.size()) {
    const size_t percent = f.find('%', i);
    if (percent == std::string_view::npos) {
      writer.Put(f.substr(i));
      break;
    }
    writer.Put(f.substr(i, percent - i));
    const std::string_view rest = f.substr(percent);
    if (rest.starts_with("%%")) {
      writer.Put("%");
      i = percent + 2;
    } else if (rest.starts_with("%ld")) {
      if (next < count && values[next].kind == SW_FORMAT_INTEGER) {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, values[next].integer);
        writer.Put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
        ++next;
      } else {
        writer.Put("%ld");
      }
      i = percent + 3;
    } else if (rest.starts_with("%s")) {
      if (next < count && values[next].kind == SW_FORMAT_TEXT) {
        const char* text = values[next].text;
        writer.Put(text != nullptr ? std::string_view(text) : std::string_view());
        ++next;
      } else {
        writer.Put("%s");
      }
      i = percent + 2;
    } else {
      writer.Put("%");
      i = percent + 1;
    }
  }
  writer.Finish();
}

// Row offsets in ptrdiff_t: a tall layer with a wide stride must not wrap
// around 32 bits to a wrong address.
char* RowAddress(const Layer8& layer, int32_t row) {
  return reinterpret_cast<char*>(layer.data) + static_cast<ptrdiff_t>(row) * layer.row_bytes;
}

// Copies the part that both layers hold, row by row: layers may differ in
// size, in row stride and in direction (negative strides).
SwError CopyLayer(void* instance_ref, const Layer8* src, Layer8* dst, const void* /*reserved1*/,
                  const void* /*reserved2*/) {
  InstanceServices* services = FromRef(instance_ref);
  if (services != nullptr) {
    ++services->record->copy_layer_calls;
    if (services->faults->copy_layer_code != 0) return services->faults->copy_layer_code;
  }
  if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) {
    return kHostErrBadArgument;
  }
  const int32_t width = src->width < dst->width ? src->width : dst->width;
  const int32_t height = src->height < dst->height ? src->height : dst->height;
  if (width <= 0 || height <= 0) return SW_ERR_NONE;
  const size_t row_size = static_cast<size_t>(width) * sizeof(Pixel8);
  for (int32_t r = 0; r < height; ++r) {
    std::memmove(RowAddress(*dst, r), RowAddress(*src, r), row_size);
  }
  return SW_ERR_NONE;
}

// What the Grain kind's selector hands out: the grain filter, with the call recorded.
SwError GrainFunction(const HostInput* in, HostOutput* out, double grain, const int32_t* levels,
                      int32_t depth, Layer8* output) {
  InstanceServices* services = in != nullptr ? FromRef(in->instance_ref) : nullptr;
  if (services != nullptr) {
    ++services->record->grain_calls;
    services->record->last_grain_factor = grain;
    if (services->faults->grain_function_code != 0) return services->faults->grain_function_code;
  }
  return GrainFilter(in, out, grain, levels, depth, output);
}

SwError GetCallbackAddress(void* instance_ref, int32_t /*quality*/, int32_t /*flags*/,
                           int32_t selector, SwGrainFunction* slot) {
  InstanceServices* services = FromRef(instance_ref);
  if (services != nullptr && services->faults->callback_query_code != 0) {
    return services->faults->callback_query_code;
  }
  if (slot == nullptr) return kHostErrBadArgument;
  if (selector != SW_GRAIN_FUNCTION_SELECTOR) return kHostErrUnknownSelector;
  *slot = &GrainFunction;
  return SW_ERR_NONE;
}

// ---- suites ----

SwError UpdateParamUi(void* instance_ref, int32_t index, const ParamDef* def) {
  InstanceServices* services = FromRef(instance_ref);
  if (services == nullptr || def == nullptr) return kHostErrBadArgument;
  HostRecord& record = *services->record;
  ++record.ui_updates;
  record.last_ui_flags = def->ui_flags;
  record.last_ui_index = index;
  record.last_ui_definition = *def;
  return SW_ERR_NONE;
}

const SwParamUtilsSuite3 kParamUtilsSuite = {&UpdateParamUi};

bool IsParamUtilsSuite(const char* name, int32_t version) {
  return name != nullptr && std::strcmp(name, SW_PARAM_UTILS_SUITE_NAME) == 0 &&
         version == SW_PARAM_UTILS_SUITE_VERSION;
}

SwError AcquireSuite(const char* name, int32_t version, const void** suite_slot) {
  InstanceServices* services = t_current;
  if (services != nullptr) {
    ++services->record->suite_acquires;
    if (services->faults->acquire_leaves_slot_null) return kHostErrRefused;
  }
  if (suite_slot == nullptr) return kHostErrBadArgument;
  if (!IsParamUtilsSuite(name, version)) return kHostErrNoSuchSuite;
  *suite_slot = &kParamUtilsSuite;
  return SW_ERR_NONE;
}

SwError ReleaseSuite(const char* name, int32_t version) {
  if (InstanceServices* services = t_current) ++services->record->suite_releases;
  return IsParamUtilsSuite(name, version) ? SW_ERR_NONE : kHostErrNoSuchSuite;
}

}  // namespace

CommandScope::CommandScope(InstanceServices* services) : previous_(t_current) {
  t_current = services;
}

CommandScope::~CommandScope() { t_current = previous_; }

const SwUtilityCallbacks kUtilityCallbacks = {
    &NewHandle, &DisposeHandle, &CopyText, &FormatText, &CopyLayer, &GetCallbackAddress,
};

const SwSuiteServices kSuiteServices = {&AcquireSuite, &ReleaseSuite};

SwError AddParameter(void* instance_ref, int32_t /*index: always appends*/, const ParamDef* def) {
  InstanceServices* services = FromRef(instance_ref);
  if (services == nullptr || def == nullptr) return kHostErrBadArgument;
  HostRecord& record = *services->record;
  const HostFaults& faults = *services->faults;
  ++record.add_param_calls;
  const int addition = services->additions_in_command++;
  if (addition == faults.add_param_fail_at) {
    return faults.add_param_code != 0 ? faults.add_param_code : kHostErrRefused;
  }
  try {
    record.definitions.push_back(*def);
  } catch (const std::bad_alloc&) {
    return kHostErrNoMemory;
  }
  return SW_ERR_NONE;
}

// Reads the plug-in's table up to its closing entry (null text) and keeps
// each text split into its key and its default, translated where the host has
// a translation for the key.
SwError LoadStrings(const void** slot, int32_t flags, void* module_base) {
  InstanceServices* services = t_current;
  if (services == nullptr) return kHostErrBadArgument;
  HostRecord& record = *services->record;
  ++record.string_loads;
  record.last_load_flags = flags;
  record.last_module_base = module_base;
  if (services->faults->load_strings_code != 0) return services->faults->load_strings_code;
  if (slot == nullptr || *slot == nullptr) return kHostErrBadArgument;
  const auto* desc = static_cast<const SwStringTableDesc*>(*slot);
  if (desc->count < 0 || (desc->count > 0 && desc->entries == nullptr)) return kHostErrBadArgument;
  try {
    auto table = std::make_unique<LoadedStringTable>();
    if (desc->name != nullptr) table->name = desc->name;
    for (int32_t i = 0; i < desc->count && desc->entries[i].text != nullptr; ++i) {
      const LocalizedText split = SplitLocalized(desc->entries[i].text);
      LoadedStringTable::Entry entry;
      entry.key = split.key;
      entry.text = split.text;
      if (auto it = services->translations.find(entry.key); it != services->translations.end()) {
        entry.text = it->second;
      }
      table->entries.push_back(std::move(entry));
    }
    const void* loaded = table.get();
    services->tables.emplace(loaded, std::move(table));
    ++record.tables_alive;
    *slot = loaded;
  } catch (const std::bad_alloc&) {
    return kHostErrNoMemory;
  }
  return SW_ERR_NONE;
}

// Texts stay valid until their table is released. An index the table does
// not hold gives an empty text.
const char* LookupString(const void* table, int32_t index, int32_t /*reserved1*/,
                         int32_t /*reserved2*/) {
  InstanceServices* services = t_current;
  if (services == nullptr) return "";
  const auto it = services->tables.find(table);
  if (it == services->tables.end()) return "";
  const auto& entries = it->second->entries;
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return "";
  return entries[static_cast<size_t>(index)].text.c_str();
}

// Frees the table in the slot if this instance loaded it; anything else in
// the slot (say, the plug-in's own descriptor after a failed load) is not ours
// to free.
SwError ReleaseStrings(const void** slot) {
  InstanceServices* services = t_current;
  if (services == nullptr) return kHostErrBadArgument;
  ++services->record->string_releases;
  if (slot != nullptr && *slot != nullptr && services->tables.erase(*slot) != 0) {
    --services->record->tables_alive;
    *slot = nullptr;
  }
  return services->faults->release_strings_code;
}

}  // namespace speckwell::host
