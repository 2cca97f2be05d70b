// Our host layer: loading errors, the text utilities that must never write
// past their buffer, the layer copy, the callback query and the suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/isa.h"
#include "host/isa_check.h"
#include "host/plugin_host.h"
#include "interface/host_interface.h"
#include "support/loaded_plugin.h"

namespace speckwell::test {
namespace {

using host::EffectInstance;
using host::HostError;
using host::HostFaults;

// Drives the host layer inside the test process and checks both what it offers the effect and what
// it records. LoadError turns a failed load into its message, and a load that works into an empty
// string. Many tests build an EffectInstance on the library from Plugin(), reach the callbacks
// through its input record, then read counts and last values from record(). HostFaults makes
// chosen callbacks return an error code, set at construction or later through faults(). The last
// test changes SPECKWELL_THREADS for the whole process and compares thread counts with a baseline,
// so nothing else may start or end threads meanwhile.
std::string LoadError(const std::filesystem::path& path) {
  try {
    host::PluginLibrary library(path);
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

// The tool's check of the instruction-set variable: one line naming the
// variable and its value, and what may be used instead.
TEST(IsaVariable, AnUnusableValueIsOneClearProblem) {
  // Whether x86-64-v3 is accepted depends on the machine running the test, so the expected answer
  // is worked out here instead of being fixed in the table.
  const bool v3 = IsaSupported(Isa::X86_64V3);
  // The sets built for this processor, as the problem lists them.
#if defined(SPECKWELL_NO_X86_64_V3)
  const std::string every = "plain, baseline, or";
#else
  const std::string every = "plain, baseline, x86-64-v3, or";
#endif
  // A null value means the variable is unset and is accepted, while an empty string is a set value
  // that names nothing and is refused. Case counts too: "baseline" passes and "Baseline" does not.
  const struct {
    const char* value;
    std::string problem;  // empty: accepted
  } cases[] = {
      {nullptr, ""},
      {"plain", ""},
      {"baseline", ""},
      {"x86-64-v3",
       v3 ? "" : "SPECKWELL_ISA='x86-64-v3': this processor does not support x86-64-v3"},
      {"avx2", "SPECKWELL_ISA='avx2' names no instruction set (use one of " + every},
      {"", "SPECKWELL_ISA='' names no instruction set"},
      {"auto", "SPECKWELL_ISA='auto' names no instruction set"},
      {"Baseline", "SPECKWELL_ISA='Baseline' names no instruction set"},
  };
  for (const auto& c : cases) {
    const std::string problem = host::IsaVariableProblem(c.value);
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test. The table may
      // therefore leave out the end of a message, as the last three cases do.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
      EXPECT_EQ(problem.find('\n'), std::string::npos);
    }
  }
}

// The slider kind comes from what global setup reports, not from a name.
TEST(EffectInstance, SliderKindIsWhatGlobalSetupReports) {
  for (const auto& [match_name, fixed] :
       {std::pair{kFixedVariant, true}, std::pair{kFloatVariant, false}}) {
    SCOPED_TRACE(match_name);
    // Deferred setup lets the test look at the instance before global setup has run and then make
    // that call itself.
    EffectInstance effect(Plugin(), match_name, HostFaults{}, EffectInstance::DeferredSetup{});
    EXPECT_FALSE(effect.fixed_sliders());  // nothing reported yet
    // A stale flag from before is not taken for the report.
    effect.output_record().out_flags = SW_OUT_FLAG_FIXED_SLIDERS;
    ASSERT_EQ(effect.GlobalSetup().code, SW_ERR_NONE);
    // The float variant is the telling case: the flag planted above would make it true, so false
    // shows that the answer came from this setup call.
    EXPECT_EQ(effect.fixed_sliders(), fixed);
  }
}

TEST(PluginLibrary, NamesThePathWhenTheLibraryDoesNotLoad) {
  const std::string path = "/nonexistent/dir/libspeckwell.so";
  const std::string error = LoadError(path);
  ASSERT_FALSE(error.empty()) << "a missing library loaded";
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST(PluginLibrary, NamesTheMissingExport) {
  // The math library loads without trouble but has no FilterMain, so the failure comes from the
  // export look-up and not from opening the file.
  const std::string error = LoadError("libm.so.6");
  ASSERT_FALSE(error.empty()) << "a library without the exports was accepted";
  EXPECT_NE(error.find("'FilterMain'"), std::string::npos) << error;
  EXPECT_NE(error.find("libm.so.6"), std::string::npos) << error;
}

TEST(PluginLibrary, RefusesAnUnknownVariant) {
  EXPECT_THROW(Plugin().find("ZOLT Speckwell3"), HostError);
  // The constructor must throw as well, so that no instance bound to an unknown name can exist.
  EXPECT_THROW(EffectInstance(Plugin(), "Speckwell"), HostError);
}

TEST(PluginLibrary, DefaultPathIsTheLibraryNextToTheExecutable) {
  // Both sides are made canonical because the same file may be spelled differently, through links
  // or ".." parts, and a plain comparison would then fail.
  EXPECT_EQ(std::filesystem::weakly_canonical(host::DefaultPluginPath()),
            std::filesystem::weakly_canonical(SPECKWELL_PLUGIN_PATH));
}

// ---- text utilities ----

constexpr unsigned char kCanary = 0xA5;

// A buffer with guard bytes after the capacity the callee is given.
struct GuardedText {
  // Even a capacity of 0 leaves eight guard bytes, so data() points at real storage and a stray
  // terminator is caught. The usable part starts as canary too, so a terminator found there was
  // written by the callee.
  explicit GuardedText(size_t capacity) : capacity(capacity), bytes(capacity + 8, kCanary) {}
  char* data() { return reinterpret_cast<char*>(bytes.data()); }
  // Reads up to the first zero byte, so the callee must have terminated the text. The
  // zero-capacity checks use guard_intact() alone, since nothing may be written there.
  std::string text() const { return std::string(reinterpret_cast<const char*>(bytes.data())); }
  bool guard_intact() const {
    for (size_t i = capacity; i < bytes.size(); ++i) {
      if (bytes[i] != kCanary) return false;
    }
    return true;
  }
  size_t capacity;
  std::vector<unsigned char> bytes;
};

class HostUtilities : public ::testing::Test {
 protected:
  // Must stay declared before utils: members are initialised in declaration order, and utils is
  // bound to a table reached through this instance. Each test gets a new fixture, so the recorded
  // counts start afresh.
  EffectInstance fx{Plugin(), kFloatVariant};
  const SwUtilityCallbacks& utils = *fx.input_record().utils;
};

TEST_F(HostUtilities, CopyTextStopsAtTheCapacity) {
  // The capacity includes the terminator. With 8, the seven letters of "exactly" just fit, while
  // "one too long" is cut to its first seven characters, "one too". With 1 there is room for the
  // terminator only, and a null text gives an empty string.
  const struct {
    size_t capacity;
    const char* text;
    const char* expected;
  } cases[] = {
      {8, "short", "short"}, {8, "exactly", "exactly"}, {8, "one too long", "one too"},
      {1, "anything", ""},   {32, nullptr, ""},
  };
  for (const auto& c : cases) {
    GuardedText dest(c.capacity);
    utils.copy_text(dest.data(), c.capacity, c.text);
    EXPECT_EQ(dest.text(), c.expected) << c.capacity;
    EXPECT_TRUE(dest.guard_intact()) << c.capacity;
  }
  // With no capacity not even a terminator may be written, and the guard begins at byte 0.
  GuardedText none(0);
  utils.copy_text(none.data(), 0, "x");
  EXPECT_TRUE(none.guard_intact());
}

SwFormatValue Int(int64_t v) { return {SW_FORMAT_INTEGER, v, nullptr}; }
SwFormatValue Text(const char* t) { return {SW_FORMAT_TEXT, 0, t}; }

TEST_F(HostUtilities, FormatFillsOnlyTheConversionsItWasGiven) {
  // Text that does not fit is cut, not refused: 7, 8 and 9 in a capacity of 3 give "78" and the
  // terminator. In the mismatch case %ld finds a text, stays as written and leaves that text for
  // the following %s; the integer after it goes unused.
  const struct {
    const char* format;
    std::vector<SwFormatValue> values;
    size_t capacity;
    const char* expected;
  } cases[] = {
      {"Speckwell v%ld.%ld", {Int(1), Int(0)}, 64, "Speckwell v1.0"},
      {"%ld", {Int(INT64_MIN)}, 64, "-9223372036854775808"},
      {"%s", {Text("50%% of %s %ld %n")}, 64, "50%% of %s %ld %n"},  // a value is not a format
      {"%ld and %ld", {Int(7)}, 64, "7 and %ld"},                    // no value left
      {"%s", {Int(3)}, 64, "%s"},                                    // a value of the other kind
      {"%ld %s", {Text("a"), Int(2)}, 64, "%ld a"},  // a mismatch stands and keeps its value
      {"%d %x %n %p %5s %", {Int(1), Text("t")}, 64, "%d %x %n %p %5s %"},
      {"100%% %s", {Text("done")}, 64, "100% done"},
      {"%s", {Text(nullptr)}, 64, ""},
      {nullptr, {Int(1)}, 64, ""},
      {"%ld%ld%ld", {Int(7), Int(8), Int(9)}, 3, "78"},
      {"%s!", {Text("a long text")}, 5, "a lo"},
      {"abc", {}, 1, ""},
  };
  for (const auto& c : cases) {
    GuardedText dest(c.capacity);
    // The count alone bounds the reading of values, because data() of an empty list may be null.
    utils.format_text(dest.data(), c.capacity, c.format, c.values.data(),
                      static_cast<int32_t>(c.values.size()));
    EXPECT_EQ(dest.text(), c.expected) << (c.format ? c.format : "(null)");
    EXPECT_TRUE(dest.guard_intact()) << (c.format ? c.format : "(null)");
  }
  GuardedText none(0);
  utils.format_text(none.data(), 0, "%ld", nullptr, 0);
  EXPECT_TRUE(none.guard_intact());
}

// ---- layer copy ----

struct TestImage {
  TestImage(int32_t w, int32_t h, int32_t stride_pixels, uint8_t fill)
      : width(w),
        height(h),
        stride(stride_pixels),
        pixels(size_t(stride_pixels) * size_t(h), Pixel8{fill, fill, fill, fill}) {}
  Layer8 TopDown() { return Layer8{pixels.data(), stride * 4, width, height}; }
  // The same pixels seen with the last stored row as row 0.
  Layer8 BottomUp() {
    // Starts at the last stored row and steps backwards through a negative row size. For 4 x 3
    // pixels with stride 4, row 0 begins at stored pixel 8 and each row lies 16 bytes before the
    // previous one. The height must be at least 1.
    return Layer8{pixels.data() + size_t(stride) * size_t(height - 1), -stride * 4, width, height};
  }
  // Addresses storage order whichever view was handed out, and x may run into the padding up to
  // stride - 1.
  Pixel8& stored(int32_t x, int32_t row) {
    return pixels[size_t(row) * size_t(stride) + size_t(x)];
  }
  int32_t width, height, stride;
  std::vector<Pixel8> pixels;
};

bool Same(const Pixel8& a, const Pixel8& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(HostUtilities, CopyLayerCopiesTheOverlapRowByRow) {
  for (bool bottom_up_source : {false, true}) {
    SCOPED_TRACE(bottom_up_source ? "bottom-up source" : "top-down source");
    TestImage src(4, 3, 4, 0);
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        // The channels encode row and column, so a swapped row or a shifted column cannot look
        // right by chance.
        src.stored(x, y) = Pixel8{uint8_t(y), uint8_t(x), uint8_t(10 + y), uint8_t(20 + x)};
      }
    }
    // The overlap with the 4 x 3 source is 3 x 3. Rows 3 and 4, and the padding in columns 3 and
    // 4, must keep their fill.
    TestImage dst(3, 5, 5, 0xEE);  // narrower, taller, with padding at the end of each row
    const Layer8 src_layer = bottom_up_source ? src.BottomUp() : src.TopDown();
    Layer8 dst_layer = dst.TopDown();
    ASSERT_EQ(
        utils.copy_layer(fx.input_record().instance_ref, &src_layer, &dst_layer, nullptr, nullptr),
        0);
    const Pixel8 untouched{0xEE, 0xEE, 0xEE, 0xEE};
    for (int32_t y = 0; y < 5; ++y) {
      for (int32_t x = 0; x < 5; ++x) {
        const bool copied = x < 3 && y < 3;
        // Row 0 of the bottom-up view is stored row 2, so destination row y has to match stored
        // row 2 - y.
        const int32_t src_row = bottom_up_source ? 2 - y : y;
        const Pixel8 expected = copied ? src.stored(x, src_row) : untouched;
        EXPECT_TRUE(Same(dst.stored(x, y), expected)) << "pixel " << x << "," << y;
      }
    }
  }
  // One call for each source orientation, both made on the same instance.
  EXPECT_EQ(fx.record().copy_layer_calls, 2);
}

TEST(HostServices, InjectedCopyFailureCopiesNothing) {
  EffectInstance fx(Plugin(), kFloatVariant, HostFaults{.copy_layer_code = 31});
  TestImage src(2, 2, 2, 1);
  TestImage dst(2, 2, 2, 9);
  const Layer8 s = src.TopDown();
  Layer8 d = dst.TopDown();
  EXPECT_EQ(
      fx.input_record().utils->copy_layer(fx.input_record().instance_ref, &s, &d, nullptr, nullptr),
      31);
  // The source holds 1 and the target 9, so one channel is enough to show that no pixel was
  // copied.
  for (const Pixel8& p : dst.pixels) EXPECT_EQ(p.red, 9);
}

// ---- callback query and suites ----

TEST_F(HostUtilities, CallbackQueryOffersOnlyTheGrainFunction) {
  void* ref = fx.input_record().instance_ref;
  // Only -2 is offered; its neighbours -3 and -1 are tried as well. A refusal must also leave the
  // slot null.
  for (int32_t selector : {-3, -1, 0, 1, 2}) {
    SwGrainFunction slot = nullptr;
    EXPECT_NE(utils.get_callback_address(ref, 0, 1, selector, &slot), 0) << selector;
    EXPECT_EQ(slot, nullptr) << selector;
  }
  SwGrainFunction grain = nullptr;
  ASSERT_EQ(utils.get_callback_address(ref, 0, 1, -2, &grain), 0);
  ASSERT_NE(grain, nullptr);

  // Grain 0 leaves the noise image as it is; the host notes the call.
  TestImage image(3, 2, 3, 0);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    // With six pixels the products stay within a byte (40 * 5 = 200, 200 - 30 * 5 = 50), so the
    // pixels all differ and a moved one would show.
    image.pixels[i] = Pixel8{255, uint8_t(40 * i), uint8_t(127), uint8_t(200 - 30 * i)};
  }
  const std::vector<Pixel8> before = image.pixels;
  const int32_t levels[3] = {333, 666, 999};
  Layer8 layer = image.TopDown();
  EXPECT_EQ(grain(&fx.input_record(), &fx.output_record(), 0.0, levels, 126, &layer), 0);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(Same(image.pixels[i], before[i])) << i;
  EXPECT_EQ(fx.record().grain_calls, 1);
  EXPECT_EQ(fx.record().last_grain_factor, 0.0);

  // The fault is set after the function pointer was fetched, so the host must look it up at each
  // call. The factor is recorded even though the call fails.
  fx.faults().grain_function_code = 8;
  EXPECT_EQ(grain(&fx.input_record(), &fx.output_record(), 1.5, levels, 126, &layer), 8);
  EXPECT_EQ(fx.record().last_grain_factor, 1.5);
  fx.faults().callback_query_code = 6;
  EXPECT_EQ(utils.get_callback_address(ref, 0, 1, -2, &grain), 6);
}

TEST_F(HostUtilities, SuitesOfferTheParamUtilsSuiteVersion3) {
  const SwSuiteServices& suites = *fx.input_record().suites;
  const void* slot = nullptr;
  // Name and version must both match: first the right name with version 2, then version 3 under
  // another name.
  EXPECT_EQ(suites.acquire("PF Param Utils Suite", 2, &slot), host::kHostErrNoSuchSuite);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(suites.acquire("PF Other Suite", 3, &slot), host::kHostErrNoSuchSuite);
  EXPECT_EQ(slot, nullptr);
  // Outside a command the host serves no instance, but the suite is still there.
  ASSERT_EQ(suites.acquire("PF Param Utils Suite", 3, &slot), 0);
  ASSERT_NE(slot, nullptr);
  const auto* utils_suite = static_cast<const SwParamUtilsSuite3*>(slot);
  ParamDef def{};
  def.ui_flags = 0x20;
  // The instance reference leads the suite back to this effect, which is why the update is counted
  // in its record.
  EXPECT_EQ(utils_suite->update_param_ui(fx.input_record().instance_ref, 5, &def), 0);
  EXPECT_EQ(fx.record().ui_updates, 1);
  EXPECT_EQ(fx.record().last_ui_flags, 0x20u);
  EXPECT_EQ(suites.release("PF Param Utils Suite", 3), 0);
}

// ---- instances on several threads ----

TEST(EffectInstance, InstancesOnSeparateThreadsRenderAlike) {
  constexpr int kThreads = 4;
  constexpr int32_t kSize = 24;
  std::vector<Pixel8> input(size_t(kSize) * kSize);
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] = Pixel8{uint8_t(255 - i % 3), uint8_t(i * 7), uint8_t(i * 13), uint8_t(i * 29)};
  }
  host::ControlValues values;
  values.percent_amounts = {10, 25, 50};
  // One extra slot holds the reference render. Both vectors get their full size before any thread
  // starts, so each thread writes its own elements and nothing is reallocated under it.
  std::vector<std::vector<Pixel8>> outputs(kThreads + 1);
  // Starting at -1 makes a slot that was never rendered fail the check for 0.
  std::vector<SwError> codes(kThreads + 1, -1);
  auto render = [&](int slot, int32_t noise_type) {
    // Each call has its own instance and its own copies of values and input; the shared originals
    // are only read.
    EffectInstance fx(Plugin(), kFloatVariant);
    host::ControlValues v = values;
    v.noise_type = noise_type;
    std::vector<Pixel8> in = input;
    outputs[size_t(slot)].assign(input.size(), Pixel8{});
    Layer8 in_layer{in.data(), kSize * 4, kSize, kSize};
    Layer8 out_layer{outputs[size_t(slot)].data(), kSize * 4, kSize, kSize};
    SwError code = 0;
    // Repeating the render gives the threads time to overlap. The loop ends at the first error, so
    // a later round cannot hide it.
    for (int round = 0; round < 20 && code == 0; ++round) {
      code = fx.Render(v, {}, in_layer, out_layer).code;
    }
    codes[size_t(slot)] = code;
  };
  render(kThreads, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(render, t, 2);
  for (auto& t : threads) t.join();
  ASSERT_EQ(codes[kThreads], 0);
  const std::vector<Pixel8> untouched(input.size(), Pixel8{});
  // Without this check, outputs left blank everywhere would compare equal and pass.
  ASSERT_NE(0,
            std::memcmp(outputs[kThreads].data(), untouched.data(), input.size() * sizeof(Pixel8)))
      << "the render wrote nothing";
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(codes[size_t(t)], 0) << t;
    EXPECT_EQ(0, std::memcmp(outputs[size_t(t)].data(), outputs[kThreads].data(),
                             input.size() * sizeof(Pixel8)))
        << "thread " << t;
  }
}

// ---- the workers an effect keeps ----

namespace threads_test {

// The threads this process runs now, as the kernel counts them.
int LiveThreads() {
  // Reads Linux's process status file. The result is -1 when the file cannot be opened or has no
  // Threads line.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int count = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &count) == 1) break;
  }
  std::fclose(status);
  return count;
}

struct Observed {
  int after_setup = 0;  // threads added by global setup
  int after_small = 0;  // ... and by a 64 x 64 render
  int after_large = 0;  // ... and by a large render
  // Counted once the instance is destroyed; 0 means its workers have ended, not merely gone idle.
  int after_teardown = 0;
  std::vector<Pixel8> pixels;  // what the large render gave
};

Observed RenderWithLimit(const char* limit) {
  // Set before the effect exists and removed only after it is gone, so one limit holds for its
  // whole life. A null limit stands for the variable being unset.
  if (limit != nullptr) {
    setenv("SPECKWELL_THREADS", limit, 1);
  } else {
    unsetenv("SPECKWELL_THREADS");
  }
  Observed seen;
  const int before = LiveThreads();
  {
    EffectInstance fx(Plugin(), kFloatVariant);
    seen.after_setup = LiveThreads() - before;
    host::ControlValues values;
    values.percent_amounts = {10, 25, 50};
    values.noise_type = 1;
    auto render = [&](int32_t width, int32_t height) {
      std::vector<Pixel8> input(size_t(width) * height);
      for (size_t i = 0; i < input.size(); ++i) {
        input[i] = Pixel8{uint8_t(i * 3), uint8_t(i * 7), uint8_t(i * 13), uint8_t(i * 29)};
      }
      std::vector<Pixel8> output(input.size());
      Layer8 in_layer{input.data(), width * 4, width, height};
      Layer8 out_layer{output.data(), width * 4, width, height};
      // EXPECT is needed here, since the ASSERT forms work only in functions that return nothing.
      EXPECT_EQ(fx.Render(values, {}, in_layer, out_layer).code, 0);
      return output;
    };
    // The small render has to come first: workers started by the large one stay, and would
    // otherwise be counted against the small frame.
    render(64, 64);
    seen.after_small = LiveThreads() - before;
    seen.pixels = render(1024, 512);
    seen.after_large = LiveThreads() - before;
  }
  seen.after_teardown = LiveThreads() - before;
  unsetenv("SPECKWELL_THREADS");
  return seen;
}

}  // namespace threads_test

TEST(EffectWorkers, StartOnTheFirstLargeRenderKeepToTheLimitAndStopAtTeardown) {
  using threads_test::RenderWithLimit;
  // If the count could not be read, the differences would be -1 - -1 = 0 and the zero checks would
  // pass without testing anything.
  ASSERT_GT(threads_test::LiveThreads(), 0);
  // hardware_concurrency() may return 0 when the number is unknown, so at least one thread is
  // assumed.
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const threads_test::Observed all = RenderWithLimit(nullptr);
  // The rendering thread counts towards the limit, so one fewer is kept. With 8 hardware threads
  // "3" keeps 2 and "0" keeps 7; with 2 hardware threads "3" keeps 1.
  const struct {
    const char* limit;
    int kept;  // threads the effect keeps after the large render
  } cases[] = {
      {"1", 0},
      {"3", std::min(hardware, 3) - 1},
      {"0", hardware - 1},
      {"many", hardware - 1},  // not a number: every hardware thread, as unset
  };
  EXPECT_EQ(all.after_setup, 0);
  EXPECT_EQ(all.after_small, 0) << "a small frame started threads";
  EXPECT_EQ(all.after_large, hardware - 1);
  EXPECT_EQ(all.after_teardown, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SPECKWELL_THREADS=") + c.limit);
    const threads_test::Observed seen = RenderWithLimit(c.limit);
    EXPECT_EQ(seen.after_setup, 0);
    EXPECT_EQ(seen.after_small, 0);
    EXPECT_EQ(seen.after_large, c.kept);
    EXPECT_EQ(seen.after_teardown, 0);
    // Equal sizes must hold before the comparison below, which reads the same number of bytes from
    // both. The run without a limit is the reference: the number of threads must not change a
    // pixel.
    ASSERT_EQ(seen.pixels.size(), all.pixels.size());
    EXPECT_EQ(
        std::memcmp(seen.pixels.data(), all.pixels.data(), all.pixels.size() * sizeof(Pixel8)), 0);
  }
}

}  // namespace
}  // namespace speckwell::test
