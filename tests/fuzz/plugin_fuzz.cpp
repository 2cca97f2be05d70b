// A hostile host for the plug-in: turns the input bytes into a run of commands
// sent through the library's real exports, with fuzzed records, layers that do
// not fit the frame, and host services that fail at random. Every layer sits
// in its own allocation of exactly the bytes its geometry needs, so that the
// address sanitizer sees any access outside it.
//
// Beyond "no crash, no leak, no undefined behaviour" the host checks what a
// real host relies on and aborts (a finding) when it does not hold:
// - every code that comes back is 0, one of the plug-in's own codes, or one
//   that a host service returned during the command;
// - a render never writes the input layer, nor the padding between rows;
// - the plug-in never writes the host's input record (except the global-data
//   handle) and never hands a text callback more room than the field has;
// - global setup that fails leaves no handle or table behind, and teardown
//   releases both;
// - the host callbacks get the arguments the interface promises.
//
// Built twice: as a libFuzzer target (fuzz build) and into a replay program
// that runs committed inputs as an ordinary test.
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "interface/host_interface.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using speckwell::fuzz::FuzzInput;
using speckwell::fuzz::PixelNoise;

// The printf attribute makes the compiler check each call's arguments against its format string.
// Aborting, rather than returning, is what makes libFuzzer treat the input as a crash and keep it.
[[noreturn, gnu::format(printf, 1, 2)]] void Finding(const char* format, ...) {
  std::fputs("plugin fuzz: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::abort();
}

// The condition is evaluated exactly once, so it may do work, as the erase in DisposeHandle does.
// The message arguments are evaluated only on failure, and the do/while wrapper makes the macro
// one statement that is safe after a bare if.
#define FUZZ_CHECK(cond, ...)          \
  do {                                 \
    if (!(cond)) Finding(__VA_ARGS__); \
  } while (0)

// RunCommand draws from this list for selectors 11, 12 and 14, one byte modulo the 12 entries. The
// render number, 11, is left out because a render needs layers that this path does not build.
constexpr uint32_t kIdleCommands[] = {2, 5, 6, 7, 8, 9, 10, 12, 15, 16, 0x7FFFFFFFu, 0xFFFFFFFFu};

// ---- the library ----

struct Library {
  // Nothing here closes the library, so the function pointers below stay valid for the whole
  // process.
  void* handle = nullptr;
  SwPluginDataEntryFn data_entry = nullptr;
  // RunCommand sends fixed-point sliders to entry 0 and floating-point sliders to entry 1, so the
  // order here must match the record types that FillControls writes.
  SwEntryFn entries[2] = {nullptr, nullptr};  // FilterMain, main_new
};
Library g_library;

// ---- per-input host state ----

// What the host services do wrong during one command.
struct Faults {
  // Each flag is read by the service it names. A default-made Faults means that all services work,
  // which the final teardown relies on.
  bool new_handle_null = false;
  // Nonzero whenever load_fails is set: FuzzFaults drops the fault when it draws a code of 0,
  // because a load that reports success must have replaced the slot.
  SwError load_code = 0;
  bool load_fails = false;
  SwError release_code = 0;
  bool lookup_null = false;
  bool no_suites = false;
  // Independent of acquire_code, so an acquire can report success without a suite, or report an
  // error and still fill the slot.
  bool acquire_leaves_null = false;
  SwError acquire_code = 0;
  // Counted from 0 within one command; -1 matches no addition. The code that goes with it may
  // itself be 0, and then the chosen addition succeeds.
  int add_param_fail_at = -1;
  SwError add_param_code = 0;
  bool copy_fails = false;
  SwError copy_code = 0;
  bool query_fails = false;
  SwError query_code = 0;
  bool query_null_function = false;
  bool grain_fails = false;
  SwError grain_code = 0;
  uint8_t grain_action = 0;  // 0: the host's real grain filter, 1: scribble, 2: nothing
};

// Stands for one loaded table. It holds a pointer to the plug-in's descriptor, not a copy of the
// texts, so the descriptor must stay valid while the table is loaded. Its own address is what
// identifies the table in Host::tables.
struct StringTableCopy {
  const SwStringTableDesc* desc;
};

// One Host lives for one input, and its address serves as the instance_ref that callbacks must
// hand back. The faults, the returned codes and the addition count start afresh with each command,
// while the handle, the two live sets and the records carry over, so a setup can be followed by
// renders and a teardown later in the same input.
struct Host {
  HostInput* in = nullptr;
  HostOutput* out = nullptr;
  SwHandle handle = nullptr;  // what the host hands back with every command
  Faults faults;
  std::set<SwHandle> handles;    // handed out, not yet disposed
  std::set<const void*> tables;  // loaded, not yet released
  std::set<SwError> returned;    // codes the services returned in this command
  int additions = 0;
  // The render in flight, for the callbacks to check their arguments against.
  const Layer8* render_input = nullptr;
  // Compared by address in the callbacks, so the plug-in must pass on the very record it was
  // given. Set by Render for the length of one call and null otherwise.
  Layer8* render_output = nullptr;
  double expected_grain = 0.0;
  bool rendering = false;
  PixelNoise scribble{1};
};
// Several callbacks receive no instance_ref, so they reach the current Host through this pointer.
// It is set for the length of one input.
Host* g_host = nullptr;

// Services pass their result through here so that RunCommand can tell a code the plug-in merely
// forwarded from one it made up.
SwError Returned(SwError code) {
  g_host->returned.insert(code);
  return code;
}

// ---- utilities ----

SwHandle NewHandle(uint64_t size) {
  FUZZ_CHECK(size > 0 && size <= 4096, "new_handle asked for %llu bytes", (unsigned long long)size);
  // No code goes into the returned set here, so whatever the plug-in reports for this failure has
  // to be one of its own codes.
  if (g_host->faults.new_handle_null) return nullptr;
  // A handle is a pointer to a pointer: the outer block gives it its identity and the inner one
  // holds the data. The inner block is zeroed, so the table pointer that RunCommand reads from its
  // start is null until the plug-in stores one.
  auto* handle = static_cast<SwHandle>(std::malloc(sizeof(void*)));
  *handle = std::calloc(1, size);
  g_host->handles.insert(handle);
  return handle;
}

// Frees both blocks but leaves the live set alone, which lets the clean-up at the end of an input
// call it while walking that set.
void FreeHandle(SwHandle handle) {
  std::free(*handle);
  std::free(handle);
}

// The erase both tests and removes the entry, so a second disposal of the same handle finds
// nothing and is reported before any memory is freed twice.
void DisposeHandle(SwHandle handle) {
  FUZZ_CHECK(g_host->handles.erase(handle) == 1, "dispose_handle of a handle the host never gave");
  FreeHandle(handle);
}

// The plug-in writes texts only into the output record's message and into
// the fixed text fields of a parameter record.
void CheckTextDestination(const char* dest, size_t capacity, const char* what) {
  FUZZ_CHECK(dest != nullptr, "%s into a null destination", what);
  const char* message = g_host->out->message;
  if (dest == message) {
    // A capacity of at least 1 is needed by BoundedCopy, which subtracts 1 to leave room for the
    // terminator; a capacity of 0 would wrap round to a huge length.
    FUZZ_CHECK(capacity >= 1 && capacity <= SW_MESSAGE_CAPACITY,
               "%s into the message with capacity %zu", what, capacity);
  } else {
    // Any destination other than the start of the message is taken for a parameter text field and
    // held to that field's limit.
    FUZZ_CHECK(capacity >= 1 && capacity <= SW_PARAM_TEXT_CAPACITY,
               "%s into a field with capacity %zu", what, capacity);
  }
}

// Copies as much as fits and fills the rest with zeros, so the result is terminated. With capacity
// 4, "hello" becomes "hel" and one zero byte; a null text becomes all zeros.
void BoundedCopy(char* dest, size_t capacity, const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n > capacity - 1) n = capacity - 1;
  if (n > 0) std::memcpy(dest, text, n);
  // The whole capacity is written, so a capacity larger than the field shows.
  std::memset(dest + n, 0, capacity - n);
}

void CopyText(char* dest, size_t capacity, const char* text) {
  CheckTextDestination(dest, capacity, "copy_text");
  BoundedCopy(dest, capacity, text);
}

void FormatText(char* dest, size_t capacity, const char* format, const SwFormatValue* values,
                int32_t value_count) {
  CheckTextDestination(dest, capacity, "format_text");
  FUZZ_CHECK(value_count >= 0 && value_count <= 16, "format_text with %d values", value_count);
  FUZZ_CHECK(value_count == 0 || values != nullptr, "format_text values missing");
  for (int32_t i = 0; i < value_count; ++i) {
    FUZZ_CHECK(values[i].kind == SW_FORMAT_INTEGER || values[i].kind == SW_FORMAT_TEXT,
               "format_text value of kind %d", values[i].kind);
    // Walking the text to its end lets the address sanitizer report one that is freed or not
    // terminated.
    if (values[i].kind == SW_FORMAT_TEXT && values[i].text != nullptr) {
      (void)std::strlen(values[i].text);
    }
  }
  // The format itself is written as it stands; what it says does not matter here.
  BoundedCopy(dest, capacity, format);
}

// The last row counts its pixels only, without trailing padding. A layer 10 pixels wide and 3 high
// with 48 bytes per row spans 48 * 2 + 40 = 136 bytes. The stride's sign does not change the span,
// and an empty layer spans 0.
size_t LayerSpanBytes(const Layer8& layer) {
  if (layer.width <= 0 || layer.height <= 0) return 0;
  return size_t(std::llabs(int64_t(layer.row_bytes))) * size_t(layer.height - 1) +
         size_t(layer.width) * 4;
}

// layer.data addresses row 0, which is the highest row in memory when row_bytes is negative; the
// signed offset then walks downwards.
unsigned char* RowAt(const Layer8& layer, int32_t row) {
  return reinterpret_cast<unsigned char*>(layer.data) + ptrdiff_t(row) * layer.row_bytes;
}

SwError CopyLayer(void* instance_ref, const Layer8* src, Layer8* dst, const void* reserved1,
                  const void* reserved2) {
  FUZZ_CHECK(instance_ref == g_host, "copy_layer with a foreign instance_ref");
  FUZZ_CHECK(g_host->rendering, "copy_layer outside a render");
  FUZZ_CHECK(src != nullptr && dst != nullptr, "copy_layer with a null layer");
  // The source is compared by content, so the plug-in may pass its own copy of the input record.
  // The destination below must be the same object.
  FUZZ_CHECK(std::memcmp(src, g_host->render_input, sizeof(Layer8)) == 0,
             "copy_layer source is not the input layer");
  FUZZ_CHECK(dst == g_host->render_output, "copy_layer destination is not the output layer");
  FUZZ_CHECK(reserved1 == nullptr && reserved2 == nullptr, "copy_layer reserved arguments set");
  // Faults come after the argument checks, so the arguments are verified even in a run where the
  // copy is made to fail.
  if (g_host->faults.copy_fails) return Returned(g_host->faults.copy_code);
  if (src->data == nullptr || dst->data == nullptr)
    return Returned(speckwell::host::kHostErrBadArgument);
  // Copies the area both layers share. A width or height of zero or less copies nothing and still
  // reports success.
  const int32_t w = std::min(src->width, dst->width);
  const int32_t h = std::min(src->height, dst->height);
  for (int32_t r = 0; r < h && w > 0; ++r) {
    // An in-place render has the same memory on both sides, and rows of one layer may overlap, so
    // memcpy would not do here.
    std::memmove(RowAt(*dst, r), RowAt(*src, r), size_t(w) * 4);
  }
  return Returned(SW_ERR_NONE);
}

// The host's grain function as the plug-in gets it.
SwError GrainFunction(const HostInput* in, HostOutput* out, double grain, const int32_t* levels,
                      int32_t depth, Layer8* output) {
  FUZZ_CHECK(g_host->rendering, "grain function outside a render");
  FUZZ_CHECK(in == g_host->in && out == g_host->out, "grain function with foreign records");
  FUZZ_CHECK(levels != nullptr && levels[0] == 333 && levels[1] == 666 && levels[2] == 999,
             "grain function levels wrong");
  FUZZ_CHECK(depth == 126, "grain function depth %d", depth);
  FUZZ_CHECK(output == g_host->render_output, "grain function on another layer");
  // The factor must match bit for bit, which tells 0.0 from -0.0 and allows no rounding
  // difference. NaN is the exception: any NaN matches any other, since its sign and payload carry
  // no meaning here.
  const double want = g_host->expected_grain;
  FUZZ_CHECK(
      std::memcmp(&grain, &want, sizeof grain) == 0 || (std::isnan(grain) && std::isnan(want)),
      "grain factor %.17g, expected %.17g", grain, want);
  const Faults& f = g_host->faults;
  if (f.grain_fails) return Returned(f.grain_code);
  // FuzzFaults supplies 0 to 3, and the remainder folds 3 back onto the real filter, which
  // therefore runs for two of the four values.
  switch (f.grain_action % 3) {
    case 0:
      return Returned(speckwell::host::GrainFilter(in, out, grain, levels, depth, output));
    case 1:
      // Any byte is a valid result of a grain function.
      for (int32_t r = 0; r < output->height && output->width > 0; ++r) {
        unsigned char* row = RowAt(*output, r);
        for (int32_t i = 0; i < output->width * 4; ++i) row[i] = g_host->scribble.Next();
      }
      return Returned(SW_ERR_NONE);
    default:
      return Returned(SW_ERR_NONE);
  }
}

SwError GetCallbackAddress(void* instance_ref, int32_t quality, int32_t flags, int32_t selector,
                           SwGrainFunction* slot) {
  FUZZ_CHECK(instance_ref == g_host, "callback query with a foreign instance_ref");
  FUZZ_CHECK(g_host->rendering, "callback query outside a render");
  FUZZ_CHECK(quality == g_host->in->quality, "callback query with quality %d", quality);
  FUZZ_CHECK(flags == 1 && selector == -2, "callback query flags %d selector %d", flags, selector);
  FUZZ_CHECK(slot != nullptr, "callback query without a slot");
  const Faults& f = g_host->faults;
  // A failed query leaves the slot untouched, so the plug-in has to go by the code and not by what
  // the slot holds.
  if (f.query_fails) return Returned(f.query_code);
  *slot = f.query_null_function ? nullptr : &GrainFunction;
  // The slot may hold null here although the query reports success, so the plug-in must test the
  // pointer as well as the code.
  return Returned(SW_ERR_NONE);
}

// The initialisers are matched by position, so their order must follow the member order of
// SwUtilityCallbacks.
const SwUtilityCallbacks kUtilities = {&NewHandle,  &DisposeHandle, &CopyText,
                                       &FormatText, &CopyLayer,     &GetCallbackAddress};

// ---- strings ----

SwError LoadStrings(const void** slot, int32_t flags, void* module_base) {
  // The slot works both ways: it arrives pointing at the plug-in's descriptor and leaves pointing
  // at the loaded table.
  FUZZ_CHECK(slot != nullptr && *slot != nullptr, "load_strings without a descriptor");
  FUZZ_CHECK(flags == 4178, "load_strings flags %d", flags);
  FUZZ_CHECK(module_base != nullptr, "load_strings without the module base");
  const Faults& f = g_host->faults;
  // A failed load leaves the slot pointing at the descriptor, which is not a table; a lookup
  // through it would be reported by LookupString.
  if (f.load_fails) return Returned(f.load_code);
  const auto* desc = static_cast<const SwStringTableDesc*>(*slot);
  // The table has ten texts, indices 0 to 9, and a closing entry whose text is null, which the
  // checks below confirm in turn.
  FUZZ_CHECK(desc->count == 11 && desc->entries != nullptr, "string table of %d entries",
             desc->count);
  for (int32_t i = 0; i < 10; ++i) {
    FUZZ_CHECK(desc->entries[i].text != nullptr, "string table entry %d has no text", i);
  }
  FUZZ_CHECK(desc->entries[10].text == nullptr, "string table not closed");
  // Each load makes a separate object, so two loads of one descriptor count as two tables, each
  // needing its own release.
  auto* table = new StringTableCopy{desc};
  g_host->tables.insert(table);
  *slot = table;
  return Returned(SW_ERR_NONE);
}

// Returns the part after the first '=', so an entry "key=text" yields "text"; an entry without one
// is returned whole. The result points into the plug-in's own string and is not the caller's to
// free.
const char* LookupString(const void* table, int32_t index, int32_t reserved1, int32_t reserved2) {
  FUZZ_CHECK(g_host->tables.count(table) == 1, "lookup in a table that is not loaded");
  FUZZ_CHECK(index >= 0 && index < 10, "lookup of text %d", index);
  FUZZ_CHECK(reserved1 == 0 && reserved2 == 0, "lookup reserved arguments set");
  if (g_host->faults.lookup_null) return nullptr;
  const char* text = static_cast<const StringTableCopy*>(table)->desc->entries[index].text;
  const char* equals = std::strchr(text, '=');
  return equals != nullptr ? equals + 1 : text;
}

// A null slot, or one that holds no loaded table, is left as it is. A live table is freed and the
// slot cleared even when release_code is an error, so an error here does not mean that the table
// still exists.
SwError ReleaseStrings(const void** slot) {
  FUZZ_CHECK(slot != nullptr, "release_strings without a slot");
  if (*slot != nullptr && g_host->tables.erase(*slot) == 1) {
    delete static_cast<const StringTableCopy*>(*slot);
    *slot = nullptr;
  }
  return Returned(g_host->faults.release_code);
}

// ---- suites and parameters ----

SwError UpdateParamUi(void* instance_ref, int32_t index, const ParamDef* def) {
  FUZZ_CHECK(instance_ref == g_host, "update_param_ui with a foreign instance_ref");
  FUZZ_CHECK(index == 5 && def != nullptr, "update_param_ui of parameter %d", index);
  // Copying the whole record touches each field, so a record that is too short or already freed
  // shows up under the sanitizer.
  const ParamDef copy = *def;
  FUZZ_CHECK(copy.ui_flags == 0 || copy.ui_flags == SW_PARAM_UI_DISABLED, "interface flags 0x%x",
             copy.ui_flags);
  return Returned(SW_ERR_NONE);
}

const SwParamUtilsSuite3 kParamUtils = {&UpdateParamUi};

bool IsParamUtils(const char* name, int32_t version) {
  return name != nullptr && std::strcmp(name, SW_PARAM_UTILS_SUITE_NAME) == 0 &&
         version == SW_PARAM_UTILS_SUITE_VERSION;
}

SwError AcquireSuite(const char* name, int32_t version, const void** suite_slot) {
  FUZZ_CHECK(IsParamUtils(name, version), "acquire of an unexpected suite");
  FUZZ_CHECK(suite_slot != nullptr, "acquire without a slot");
  const Faults& f = g_host->faults;
  // When the fault is set the slot keeps whatever the caller put there; the host does not write
  // null itself.
  if (!f.acquire_leaves_null) *suite_slot = &kParamUtils;
  return Returned(f.acquire_code);
}

SwError ReleaseSuite(const char* name, int32_t version) {
  FUZZ_CHECK(IsParamUtils(name, version), "release of an unexpected suite");
  // Release has no fault of its own and reuses the acquire code.
  return Returned(g_host->faults.acquire_code);
}

const SwSuiteServices kSuites = {&AcquireSuite, &ReleaseSuite};

SwError AddParam(void* instance_ref, int32_t index, const ParamDef* def) {
  FUZZ_CHECK(instance_ref == g_host, "add_param with a foreign instance_ref");
  FUZZ_CHECK(index == -1 && def != nullptr, "add_param at index %d", index);
  const ParamDef copy = *def;
  // The search is limited to the field, so a name that fills it without a terminator is caught
  // instead of being read past its end.
  FUZZ_CHECK(std::memchr(copy.name, 0, sizeof copy.name) != nullptr,
             "parameter name not terminated");
  if (copy.type == SW_PARAM_FIXED_SLIDER) {
    FUZZ_CHECK(std::memchr(copy.u.fixed.value_text, 0, SW_PARAM_TEXT_CAPACITY) != nullptr &&
                   std::memchr(copy.u.fixed.description, 0, SW_PARAM_TEXT_CAPACITY) != nullptr,
               "slider texts not terminated");
  }
  // The count goes up before the fault is tested, so a failed addition also takes a number, and a
  // failure index of 0 hits the first one.
  const int addition = g_host->additions++;
  if (addition == g_host->faults.add_param_fail_at) return Returned(g_host->faults.add_param_code);
  return Returned(SW_ERR_NONE);
}

// ---- registration ----

struct RegistrationRun {
  // The replies for the first and the second registration, drawn before the library is called.
  SwError codes[2];
  int calls = 0;
};

SwError Register(void* host, const char* display_name, const char* match_name, const char* category,
                 const char* entry_point, uint32_t kind, int32_t major, int32_t minor,
                 uint32_t reserved) {
  auto* run = static_cast<RegistrationRun*>(host);
  FUZZ_CHECK(run != nullptr, "registration without the host pointer");
  FUZZ_CHECK(run->calls < 2, "more than two registrations");
  FUZZ_CHECK(display_name && match_name && category && entry_point, "registration without names");
  // The order is part of the check: FilterMain has to be registered first and main_new second,
  // with the calls so far as the index.
  static const char* const kEntries[2] = {"FilterMain", "main_new"};
  static const char* const kMatch[2] = {"ZOLT Speckwell", "ZOLT Speckwell2"};
  FUZZ_CHECK(std::strcmp(entry_point, kEntries[run->calls]) == 0 &&
                 std::strcmp(match_name, kMatch[run->calls]) == 0,
             "registration %d is %s / %s", run->calls, match_name, entry_point);
  FUZZ_CHECK(kind == SW_EFFECT_KIND_CODE && major == 13 && minor == 23 && reserved == 0,
             "registration numbers wrong");
  // This code bypasses Returned because FuzzRegistration compares the final result exactly, and
  // RunCommand skips its own code check for registrations.
  return run->codes[run->calls++];
}

void FuzzRegistration(FuzzInput& input) {
  // Braced initialisers are evaluated from left to right, so an input's bytes are read in the same
  // order under every compiler.
  RegistrationRun run{{input.Bool() ? input.EdgyI32() : 0, input.Bool() ? input.EdgyI32() : 0}};
  const SwError code = g_library.data_entry(&run, &Register);
  // The first refusal must stop the run and be passed on. Codes {7, 5} give 7 after one call; {0,
  // 5} give 5 after two.
  const SwError want = run.codes[0] != 0 ? run.codes[0] : run.codes[1];
  FUZZ_CHECK(code == want, "registration returned %d, expected %d", code, want);
  FUZZ_CHECK(run.calls == (run.codes[0] != 0 ? 1 : 2), "registration made %d calls", run.calls);
}

// ---- layers and parameters ----

// One layer in an allocation of exactly the bytes it spans. Any bytes in
// front of the pixels (to misalign them) are poisoned.
struct TestLayer {
  unsigned char* raw = nullptr;
  // The lowest address of the pixels. It is also row 0 unless the stride is negative; the snapshot
  // comparisons work from here, so they do not depend on the stride's sign.
  unsigned char* base = nullptr;
  size_t front = 0;
  size_t bytes = 0;
  Layer8 layer{};
  std::vector<unsigned char> before;

  TestLayer() = default;
  // The struct owns raw, and a copy would free it a second time.
  TestLayer(const TestLayer&) = delete;
  TestLayer& operator=(const TestLayer&) = delete;
  ~TestLayer() {
    if (raw != nullptr) {
      // Lifts the poison that Make laid before the block goes back to the allocator. For an empty
      // layer front was set to 1, so its single byte is covered too.
      ASAN_UNPOISON_MEMORY_REGION(raw, front);
      std::free(raw);
    }
  }

  // Draws the size, then a shape byte that settles the stride, the misalignment and whether an
  // empty layer has null data. The allocation is made from the finished geometry, so the stride
  // must be final before LayerSpanBytes is called.
  void Make(FuzzInput& input, PixelNoise& noise) {
    const int32_t width = int32_t(input.U8() % 71) - 6;   // -6 .. 64
    const int32_t height = int32_t(input.U8() % 71) - 6;  // -6 .. 64
    const uint8_t shape = input.U8();
    const int32_t packed = width > 0 ? width * 4 : 0;
    // From 0 to 15 bytes, so a row's length need not be a multiple of the 4-byte pixel.
    const int32_t pad = (shape >> 2) & 15;
    int32_t row_bytes = packed;
    switch (shape & 3) {
      case 0:
        break;
      case 1:
        row_bytes = packed + pad;
        break;
      case 2:
        row_bytes = -(packed + pad);
        break;
      default:
        // Rows that overlap (or, for a single row, any stride at all).
        if (height == 1) {
          // With one row the stride is multiplied by zero in the span, so even an extreme value
          // leaves the allocation small.
          row_bytes = input.EdgyI32();
        } else {
          // Gives a stride from 0 up to the packed length. With 4 pixels (16 bytes) and shape
          // 0x2B, 10 % 17 = 10, so rows start 10 bytes apart and each overlaps the next by 6.
          row_bytes = packed > 0 ? int32_t((shape >> 2) % uint32_t(packed + 1)) : 0;
          if (shape & 0x80) row_bytes = -row_bytes;
        }
        break;
    }
    // Shifts the pixels by 0 to 3 bytes. These two bits are shared with the stride choice above,
    // where bit 7 also gives the sign.
    front = (shape >> 6) & 3;
    layer = Layer8{nullptr, row_bytes, width, height};
    bytes = LayerSpanBytes(layer);
    raw = static_cast<unsigned char*>(std::malloc(front + bytes + (front + bytes == 0 ? 1 : 0)));
    if (front + bytes == 0) {
      // An empty layer: its one byte is poisoned, so that any access shows.
      ASAN_POISON_MEMORY_REGION(raw, 1);
      front = 1;
    }
    ASAN_POISON_MEMORY_REGION(raw, front);
    base = raw + front;
    for (size_t i = 0; i < bytes; ++i) base[i] = noise.Next();
    unsigned char* data = base;
    // Puts row 0 at the top of the span so that later rows step down to base. With a stride of -48
    // and 3 rows, data is base + 96 and row 2 lands on base. Negating in 64 bits keeps the
    // smallest 32-bit stride from overflowing.
    if (row_bytes < 0 && height > 1) data += size_t(-int64_t(row_bytes)) * size_t(height - 1);
    layer.data = reinterpret_cast<Pixel8*>(data);
    // Null data is given only to layers without bytes, where a correct render has nothing to read
    // or write.
    if (bytes == 0 && (shape & 0x20)) layer.data = nullptr;
  }

  void Snapshot() { before.assign(base, base + bytes); }
  // The size test comes first because an empty snapshot may hand memcmp a null pointer.
  bool Unchanged() const { return bytes == 0 || std::memcmp(before.data(), base, bytes) == 0; }

  // The bytes between the end of one row's pixels and the start of the next.
  bool PaddingUnchanged() const {
    // Works in memory order from base, so the absolute stride serves both directions. With a
    // stride of 48 and 40 bytes used, the gaps are bytes 40 to 47, 88 to 95 and so on.
    const int64_t stride = std::llabs(int64_t(layer.row_bytes));
    const int64_t used = int64_t(layer.width) * 4;
    // Packed and overlapping rows have no gap to compare.
    if (bytes == 0 || stride <= used) return true;
    // Stops before the last row, since the allocation ends with that row's pixels.
    for (int64_t row = 0; row + 1 < layer.height; ++row) {
      const size_t from = size_t(row * stride + used);
      const size_t to = size_t((row + 1) * stride);
      if (std::memcmp(before.data() + from, base + from, to - from) != 0) return false;
    }
    return true;
  }
};

// Each record and the list itself are separate allocations, so running off the end of one is
// visible to the address sanitizer instead of landing in its neighbour.
struct TestParams {
  ParamDef* records[7];
  ParamDef** list;
  TestParams() {
    list = new ParamDef*[7];
    for (int i = 0; i < 7; ++i) {
      records[i] = new ParamDef{};
      records[i]->id = i;
      list[i] = records[i];
    }
  }
  ~TestParams() {
    // Frees through records and not through list, so the clean-up does not depend on what the
    // plug-in may have done to the list it was handed.
    for (ParamDef* record : records) delete record;
    delete[] list;
  }
  TestParams(const TestParams&) = delete;
  TestParams& operator=(const TestParams&) = delete;
};

int32_t FuzzMode(FuzzInput& input) {
  const uint8_t b = input.U8();
  // Three quarters of the byte values give a small mode, evenly spread: 13 gives 13 % 12 - 2 = -1.
  // The rest draw from the whole integer range.
  if (b < 0xC0) return int32_t(b % 12) - 2;  // -2 .. 9
  return input.EdgyI32();
}

// Fills records 1 to 6 and leaves record 0, the layer, to Render. The slider type must match the
// entry point being called, which is why fixed comes from the same bit that picks the entry.
void FillControls(FuzzInput& input, TestParams& params, bool fixed) {
  ParamDef& popup = *params.records[1];
  popup.type = SW_PARAM_POPUP;
  popup.u.popup.value = FuzzMode(input);
  for (int i = 2; i <= 4; ++i) {
    ParamDef& amount = *params.records[i];
    if (fixed) {
      amount.type = SW_PARAM_FIXED_SLIDER;
      amount.u.fixed.value = input.EdgyI32();
    } else {
      amount.type = SW_PARAM_FLOAT_SLIDER;
      amount.u.fslider.value = input.EdgyDouble();
    }
  }
  // Grain stays fixed-point for both entry points; Render reads this value back to work out the
  // factor it expects.
  ParamDef& grain = *params.records[5];
  grain.type = SW_PARAM_FIXED_SLIDER;
  grain.ui_flags = input.U32();
  grain.u.fixed.value = input.EdgyI32();
  ParamDef& phase = *params.records[6];
  phase.type = SW_PARAM_ANGLE;
  phase.u.angle.value = input.Bool() ? input.I32() : input.EdgyI32();
}

// ---- commands ----

Faults FuzzFaults(FuzzInput& input) {
  // Two bytes hold the fault switches, and a code is read only for a fault that is on, so a
  // command without faults uses up little input.
  const uint8_t a = input.U8();
  const uint8_t b = input.U8();
  Faults f;
  f.new_handle_null = a & 0x01;
  f.load_fails = a & 0x02;
  f.no_suites = a & 0x04;
  f.acquire_leaves_null = a & 0x08;
  f.copy_fails = a & 0x10;
  f.query_fails = a & 0x20;
  f.query_null_function = a & 0x40;
  f.grain_fails = a & 0x80;
  f.lookup_null = b & 0x01;
  f.grain_action = (b >> 1) & 3;
  // Picks an index from 0 to 7. If the command makes fewer additions than that, the fault does not
  // strike.
  if (b & 0x08) f.add_param_fail_at = (b >> 4) & 7;
  // A load that reports success has loaded the table.
  if (f.load_fails) f.load_code = input.EdgyI32();
  if (f.load_code == 0) f.load_fails = false;
  if (f.copy_fails) f.copy_code = input.EdgyI32();
  if (f.query_fails) f.query_code = input.EdgyI32();
  if (f.grain_fails) f.grain_code = input.EdgyI32();
  if (f.add_param_fail_at >= 0) f.add_param_code = input.EdgyI32();
  if (b & 0x80) {
    f.release_code = input.EdgyI32();
    f.acquire_code = input.EdgyI32();
  }
  return f;
}

// The codes the plug-in may return on its own account. Anything else must have come from a host
// service during the same command.
bool PluginCode(SwError code) {
  return code == SW_ERR_NONE || code == SW_ERR_OUT_OF_MEMORY || code == SW_ERR_SUITE_UNAVAILABLE ||
         code == SW_ERR_NO_GLOBAL_DATA || code == SW_ERR_BAD_DOWNSAMPLE ||
         code == SW_ERR_NO_HOST_FUNCTION;
}

// The HostInput as the plug-in must leave it: everything but the handle.
std::vector<unsigned char> InputRecordBytes(const HostInput& in) {
  // The handle is blanked because setup and teardown may change it; without this, the byte
  // comparison would report those legitimate writes.
  HostInput copy = in;
  copy.global_data = nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(&copy);
  return std::vector<unsigned char>(p, p + sizeof copy);
}

// Changes the shared input record, and the values stay for later commands until another render
// replaces them. It has to run before Render takes its copy of the record.
void FuzzFrame(FuzzInput& input, HostInput& in, const Layer8& layer) {
  in.quality = input.I32();
  if (input.Bool()) {
    // A frame that fits the layer, as most hosts send.
    in.width = layer.width;
    in.height = layer.height;
    in.downsample_x = SwRatio{1, 1};
    in.downsample_y = SwRatio{1, 1};
    in.origin_x = int32_t(input.U8() % 5) - 2;
    in.origin_y = int32_t(input.U8() % 5) - 2;
    return;
  }
  in.width = input.EdgyI32();
  in.height = input.EdgyI32();
  // The denominator may be 0, and the same ratio is often used for both axes so that equal but
  // unusual scales get tested.
  in.downsample_x = SwRatio{input.EdgyI32(), input.EdgyU32()};
  in.downsample_y = input.Bool() ? in.downsample_x : SwRatio{input.EdgyI32(), input.EdgyU32()};
  in.origin_x = input.EdgyI32();
  in.origin_y = input.EdgyI32();
}

// The grain size is 16.16 fixed point, so 65536 means 1.0. A ratio of 1/2 and a size of 5898240
// (90.0) give 45.0. The comparison is exact, so the order of the operations matters. A zero
// denominator gives an infinity or NaN instead of a trap.
double ExpectedGrain(const HostInput& in, int32_t grain_size) {
  return (double(in.downsample_x.num) / double(in.downsample_x.den)) *
         (double(grain_size) * 0x1p-16);
}

// Builds the layers and parameters, snapshots everything the plug-in must leave alone, makes one
// call and compares. The returned code goes back to RunCommand, which checks where it came from.
SwError Render(FuzzInput& input, SwEntryFn entry, bool fixed) {
  Host& host = *g_host;
  PixelNoise noise(input.U32());
  host.scribble = PixelNoise(input.U32());
  TestLayer source;
  source.Make(input, noise);
  // One byte value in eight renders in place, with the input and output records describing the
  // same pixels.
  const bool in_place = (input.U8() & 7) == 0;
  TestLayer target;
  if (!in_place) target.Make(input, noise);
  TestParams params;
  params.records[0]->type = SW_PARAM_LAYER;
  params.records[0]->u.layer = source.layer;
  FillControls(input, params, fixed);
  FuzzFrame(input, *host.in, source.layer);

  // A heap object of its own, so that access beyond the record is visible to the sanitizer.
  auto* output = new Layer8(in_place ? source.layer : target.layer);
  source.Snapshot();
  if (!in_place) target.Snapshot();
  // Points at the record the plug-in receives, not at source.layer, which stays as the untouched
  // reference for the comparison afterwards.
  host.render_input = &params.records[0]->u.layer;
  host.render_output = output;
  // Needs both the frame's ratio and the grain record, so it must follow FuzzFrame and
  // FillControls.
  host.expected_grain = ExpectedGrain(*host.in, params.records[5]->u.fixed.value);
  const std::vector<unsigned char> record_before = InputRecordBytes(*host.in);

  // The flag spans just the call, so a callback that arrives at another time fails its own check.
  host.rendering = true;
  const SwError code = entry(SW_CMD_RENDER, host.in, host.out, params.list, output, nullptr);
  host.rendering = false;

  FUZZ_CHECK(InputRecordBytes(*host.in) == record_before, "render wrote the HostInput");
  FUZZ_CHECK(std::memcmp(&params.records[0]->u.layer, &source.layer, sizeof(Layer8)) == 0,
             "render changed the input layer record");
  // In place the pixels are meant to change, so only the padding can be held to the snapshot. With
  // two layers the whole input must stay as it was.
  if (in_place) {
    FUZZ_CHECK(source.PaddingUnchanged(), "render wrote the padding between rows");
  } else {
    FUZZ_CHECK(source.Unchanged(), "render wrote the input layer");
    FUZZ_CHECK(target.PaddingUnchanged(), "render wrote the padding between output rows");
  }
  // The plug-in's own 4 (not a host's code that happens to be 4) comes before any write.
  if (code == SW_ERR_OUT_OF_MEMORY && host.returned.count(code) == 0 && !in_place) {
    FUZZ_CHECK(target.Unchanged(), "render failed for memory but wrote the output");
  }
  FUZZ_CHECK(std::memcmp(output, in_place ? &source.layer : &target.layer, sizeof(Layer8)) == 0,
             "render changed the output layer record");
  delete output;
  // The records are gone or about to go, so these are cleared to keep dangling addresses out of
  // the host state.
  host.render_input = nullptr;
  host.render_output = nullptr;
  return code;
}

// Runs one command from start to finish: draw the faults, reset the per-command state, note what
// is live, call the entry, then check the result against the notes. A step uses a varying number
// of input bytes, so changing any read shifts the meaning of all stored inputs.
void RunCommand(FuzzInput& input) {
  Host& host = *g_host;
  // Bit 7 picks the entry point and the low four bits the command; the bits between are unused.
  const uint8_t op = input.U8();
  const bool fixed = (op & 0x80) == 0;
  const SwEntryFn entry = g_library.entries[fixed ? 0 : 1];
  host.faults = FuzzFaults(input);
  host.returned.clear();
  host.additions = 0;
  host.in->suites = host.faults.no_suites ? nullptr : &kSuites;
  host.in->global_data = host.handle;
  host.out->global_data = host.handle;
  // Flags and message are cleared so that the checks after the call see what this command wrote
  // and not what an earlier one left.
  host.out->out_flags = 0;
  host.out->message[0] = '\0';

  const SwHandle handle_before = host.handle;
  const size_t handles_before = host.handles.size();
  const size_t tables_before = host.tables.size();
  // Read now because a teardown frees the handle, after which its table pointer can no longer be
  // fetched.
  const void* table_before =
      handle_before != nullptr ? static_cast<const void* const*>(*handle_before)[0] : nullptr;
  // Serves the commands other than render. Render changes the frame fields first and takes its own
  // copy.
  const std::vector<unsigned char> record_before = InputRecordBytes(*host.in);

  uint32_t command = 0;
  SwError code = 0;
  const uint8_t which = op & 15;
  if (which == 15) {
    // Registration uses none of the host records, so it returns before the checks and the handle
    // update below.
    FuzzRegistration(input);
    return;
  }
  // Five of the sixteen selector values render, which gives the largest share of commands to the
  // code that touches pixels.
  if (which >= 4 && which <= 8) {
    command = SW_CMD_RENDER;
    code = Render(input, entry, fixed);
  } else {
    switch (which) {
      case 0:
        command = SW_CMD_ABOUT;
        break;
      case 1:
        command = SW_CMD_GLOBAL_SETUP;
        break;
      case 2:
        command = SW_CMD_GLOBAL_TEARDOWN;
        break;
      case 3:
        command = SW_CMD_PARAMS_SETUP;
        break;
      case 9:
        command = SW_CMD_UPDATE_PARAMS_UI;
        break;
      case 10:
        command = SW_CMD_USER_CHANGED_PARAM;
        break;
      case 13:
        // Any 32-bit number, which may turn out to be a real command; the checks below go by the
        // number and not by how it was chosen.
        command = input.U32();
        break;
      default:
        command = kIdleCommands[input.U8() % (sizeof kIdleCommands / sizeof kIdleCommands[0])];
        break;
    }
    // A render needs its layers; an unknown number that happens to be 11 is sent as 4.
    if (command == SW_CMD_RENDER) command = SW_CMD_PARAMS_SETUP;
    TestParams params;
    FillControls(input, params, fixed);
    // Only the refresh reads the parameter list; the others get none at times.
    const bool reads_params =
        command == SW_CMD_UPDATE_PARAMS_UI || command == SW_CMD_USER_CHANGED_PARAM;
    // The extra byte is read only for commands that do not need the list.
    ParamList list = reads_params || input.Bool() ? params.list : nullptr;
    code = entry(command, host.in, host.out, list, nullptr, nullptr);
    FUZZ_CHECK(InputRecordBytes(*host.in) == record_before, "command %u wrote the HostInput",
               command);
  }

  // A code from a service counts only if it was returned during this very command, since the set
  // was cleared at the start.
  FUZZ_CHECK(PluginCode(code) || host.returned.count(code) == 1,
             "command %u returned %d, which no one produced", command, code);
  FUZZ_CHECK(std::memchr(host.out->message, 0, sizeof host.out->message) != nullptr,
             "message not terminated");
  FUZZ_CHECK(host.in->global_data == host.out->global_data || command != SW_CMD_GLOBAL_SETUP,
             "setup left different handles in the two records");

  if (command == SW_CMD_GLOBAL_SETUP) {
    if (code == SW_ERR_NONE) {
      // Membership in the live set shows that the handle came from NewHandle and has not been
      // disposed of; a non-null pointer alone would not.
      FUZZ_CHECK(host.out->global_data != nullptr && host.handles.count(host.out->global_data) == 1,
                 "setup succeeded without a live handle");
      const void* table = static_cast<const void* const*>(*host.out->global_data)[0];
      FUZZ_CHECK(host.tables.count(table) == 1, "setup succeeded without a live table");
    } else {
      // Compared with the counts from before the call, because an earlier setup may still have a
      // handle and table alive.
      FUZZ_CHECK(host.handles.size() == handles_before && host.tables.size() == tables_before,
                 "failed setup left a handle or a table behind");
      FUZZ_CHECK((host.out->out_flags & SW_OUT_FLAG_SHOW_MESSAGE) != 0,
                 "failed setup shows no message");
      FUZZ_CHECK(host.out->global_data == handle_before, "failed setup changed the handle");
    }
  }
  if (command == SW_CMD_GLOBAL_TEARDOWN && code == SW_ERR_NONE) {
    // Also holds when there was nothing to tear down, since null is not kept in either live set.
    FUZZ_CHECK(host.handles.count(handle_before) == 0, "teardown kept the handle");
    FUZZ_CHECK(host.tables.count(table_before) == 0, "teardown kept the string table");
    FUZZ_CHECK(host.in->global_data == nullptr && host.out->global_data == nullptr,
               "teardown left a handle in the records");
  }
  // The output record decides which handle the next command gets. After a repeated setup the older
  // handle is no longer sent, but stays in the live set to be freed at the end.
  host.handle = host.out->global_data;
}

// The environment variable takes precedence over the path compiled in, so the same binary can be
// pointed at another build of the plug-in.
void LoadLibrary() {
  const char* path = std::getenv("SPECKWELL_PLUGIN");
  if (path == nullptr) path = SPECKWELL_PLUGIN_PATH;
  // RTLD_NOW resolves all functions at once, so a missing one is reported here and not in the
  // middle of an input.
  g_library.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (g_library.handle == nullptr) Finding("cannot load %s: %s", path, dlerror());
  g_library.data_entry =
      reinterpret_cast<SwPluginDataEntryFn>(dlsym(g_library.handle, "PluginDataEntryFunction"));
  g_library.entries[0] = reinterpret_cast<SwEntryFn>(dlsym(g_library.handle, "FilterMain"));
  g_library.entries[1] = reinterpret_cast<SwEntryFn>(dlsym(g_library.handle, "main_new"));
  if (!g_library.data_entry || !g_library.entries[0] || !g_library.entries[1]) {
    Finding("%s lacks an export", path);
  }
}

}  // namespace

// libFuzzer calls this once before the first input. Any other driver must do the same, since the
// commands call straight through the loaded pointers.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  LoadLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  Host host;
  g_host = &host;
  // The records are heap objects and not members of Host, so that access beyond either one is
  // visible to the sanitizer.
  host.in = new HostInput{};
  host.out = new HostOutput{};
  host.in->instance_ref = &host;
  host.in->utils = &kUtilities;
  host.in->add_param = &AddParam;
  host.in->load_strings = &LoadStrings;
  host.in->lookup_string = &LookupString;
  host.in->release_strings = &ReleaseStrings;
  host.in->suites = &kSuites;
  // A 1/1 scale holds until the first render draws its own frame.
  host.in->downsample_x = SwRatio{1, 1};
  host.in->downsample_y = SwRatio{1, 1};

  // A bounded number of commands per input keeps every run short.
  for (int step = 0; step < 48 && !input.empty(); ++step) RunCommand(input);

  // Unloading: a host tears down what is still set up, with working services.
  if (host.handle != nullptr) {
    // The last command's faults are cleared first: with working services the teardown has no
    // excuse to fail, so the check can demand success.
    host.faults = Faults{};
    host.in->suites = &kSuites;
    host.in->global_data = host.handle;
    host.out->global_data = host.handle;
    const SwError code =
        g_library.entries[0](SW_CMD_GLOBAL_TEARDOWN, host.in, host.out, nullptr, nullptr, nullptr);
    FUZZ_CHECK(code == SW_ERR_NONE, "final teardown returned %d", code);
    FUZZ_CHECK(host.handles.count(host.handle) == 0, "final teardown kept the handle");
  }
  // Whatever a repeated setup left is the host's to free.
  for (SwHandle handle : host.handles) FreeHandle(handle);
  // Each table is still owned by the host until ReleaseStrings takes it out of the set, so nothing
  // here has been freed before.
  for (const void* table : host.tables) delete static_cast<const StringTableCopy*>(table);
  delete host.in;
  delete host.out;
  // The Host is about to go out of scope, so the pointer must not outlive it.
  g_host = nullptr;
  return 0;
}
