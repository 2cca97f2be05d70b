// The plug-in frame through the loaded library: registration, about, global
// setup and teardown, the idle commands, parameter definitions and the
// interface refresh, with the host told to fail where a failure path is meant.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "interface/host_interface.h"
#include "support/loaded_plugin.h"

namespace speckwell::test {
namespace {

using host::EffectInstance;
using host::HostError;
using host::HostFaults;

constexpr const char kSetupFailed[] = "Speckwell could not be initialized.";
// The tokens in braces are part of the expected text: the message is compared with them still
// unexpanded.
constexpr const char kAboutText[] =
    "Speckwell v1.0#{cr}#{lf}#{copy}{{*CopyYear*}} The Speckwell developers.#{cr}#{lf}"
    "Adds animated noise to hue, lightness and saturation.";

// Comparing through std::string matches the characters; == on the two raw pointers would compare
// addresses.
bool IsFixed(const char* variant) { return std::string(variant) == kFixedVariant; }

// Test name suffixes may hold just letters, digits and underscores. The match names contain a
// space, so the entry point names stand in for them.
std::string VariantName(const ::testing::TestParamInfo<const char*>& info) {
  return IsFixed(info.param) ? "FilterMain" : "main_new";
}

// The parameter is a variant's match name, so each TEST_P on this fixture runs once for the fixed
// variant and once for the float variant.
class EachVariant : public ::testing::TestWithParam<const char*> {};

// ---- registration ----

struct RegistrationCall {
  // The strings are copies, so a recorded call stays valid after the plug-in's own pointers are
  // gone.
  std::string display_name, match_name, category, entry_point;
  uint32_t kind;
  int32_t major, minor;
  uint32_t reserved;
  bool operator==(const RegistrationCall&) const = default;
};

struct Registrar {
  std::vector<SwError> answers;  // what the n-th call returns; 0 past the end
  std::vector<RegistrationCall> calls;
};

// Stands in for the host's registration callback. The data entry receives the Registrar's address
// and hands it back here as the opaque host pointer, so this needs no global state.
SwError Register(void* host, const char* display_name, const char* match_name, const char* category,
                 const char* entry_point, uint32_t kind, int32_t major, int32_t minor,
                 uint32_t reserved) {
  auto* registrar = static_cast<Registrar*>(host);
  registrar->calls.push_back(
      {display_name, match_name, category, entry_point, kind, major, minor, reserved});
  // The call is already recorded, so its index is size() - 1. With answers {0, -9} the second call
  // has n = 1 and returns -9; a third would return 0.
  const size_t n = registrar->calls.size() - 1;
  return n < registrar->answers.size() ? registrar->answers[n] : 0;
}

// The two entries differ just in match name and entry point. Their order matters, because the
// tests compare by position.
const RegistrationCall kExpectedRegistrations[] = {
    {"$$$/Lumora/Effect/Name/Speckwell=Speckwell", "ZOLT Speckwell",
     "$$$/Corvel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain", "FilterMain", 0x65464B54u,
     13, 23, 0},
    {"$$$/Lumora/Effect/Name/Speckwell=Speckwell", "ZOLT Speckwell2",
     "$$$/Corvel/FiltersAndEffects/Category/NoiseAndGrain=Noise & Grain", "main_new", 0x65464B54u,
     13, 23, 0},
};

TEST(Registration, RegistersBothVariantsInOrderEveryTime) {
  // The second round starts with an empty Registrar but the same loaded library, so state kept
  // inside the library that suppressed a repeated registration would show.
  for (int round = 0; round < 2; ++round) {
    Registrar registrar;
    EXPECT_EQ(Plugin().data_entry()(&registrar, &Register), 0);
    // This has to be an ASSERT, since the next lines index both calls.
    ASSERT_EQ(registrar.calls.size(), 2u) << "round " << round;
    EXPECT_EQ(registrar.calls[0], kExpectedRegistrations[0]) << "round " << round;
    EXPECT_EQ(registrar.calls[1], kExpectedRegistrations[1]) << "round " << round;
  }
}

TEST(Registration, FailureEndsRegistrationWithItsCode) {
  struct Case {
    std::vector<SwError> answers;
    SwError result;
    size_t calls;
  } cases[] = {
      {{37}, 37, 1},     // the first fails: the second is never offered
      {{0, -9}, -9, 2},  // the second fails: the first stays registered
      {{0, 0}, 0, 2},
  };
  for (const Case& c : cases) {
    Registrar registrar{c.answers, {}};
    EXPECT_EQ(Plugin().data_entry()(&registrar, &Register), c.result);
    EXPECT_EQ(registrar.calls.size(), c.calls) << "result " << c.result;
    EXPECT_EQ(registrar.calls[0], kExpectedRegistrations[0]);
  }
}

TEST(Registration, HostResolvesEachVariantsEntryPoint) {
  const auto& regs = Plugin().registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].match_name, kFixedVariant);
  // The entry that the host resolved from the registered name must be the same address that a
  // direct symbol lookup gives.
  EXPECT_EQ(reinterpret_cast<void*>(regs[0].entry), Plugin().symbol("FilterMain"));
  EXPECT_EQ(regs[1].match_name, kFloatVariant);
  EXPECT_EQ(reinterpret_cast<void*>(regs[1].entry), Plugin().symbol("main_new"));
  EXPECT_NE(regs[0].entry, regs[1].entry);
}

// ---- about ----

TEST_P(EachVariant, AboutFormatsTheVersionWithoutAnyFlag) {
  EffectInstance fx(Plugin(), GetParam());
  HostOutput& out = fx.output_record();
  // Bits set beforehand show both kinds of change: a flag added by the command and a flag cleared
  // by it.
  out.out_flags = 0x80000001u;
  out.out_flags2 = 0x2u;
  ASSERT_EQ(fx.Send(SW_CMD_ABOUT), 0);
  EXPECT_STREQ(out.message, kAboutText);
  EXPECT_EQ(out.out_flags, 0x80000001u);
  EXPECT_EQ(out.out_flags2, 0x2u);

  const host::CommandResult about = fx.About();
  EXPECT_EQ(about.code, 0);
  EXPECT_EQ(about.message, kAboutText);
  EXPECT_EQ(out.out_flags & SW_OUT_FLAG_SHOW_MESSAGE, 0u);
}

// ---- global setup and teardown ----

void* LibraryBase() {
  Dl_info info{};
  // dladdr returns 0 on failure; info then stays zeroed and the function returns null. On success
  // dli_fbase is the address at which the library containing FilterMain was loaded.
  EXPECT_NE(dladdr(Plugin().symbol("FilterMain"), &info), 0);
  return info.dli_fbase;
}

TEST_P(EachVariant, GlobalSetupOrsItsFlagsIntoWhatIsSet) {
  // DeferredSetup keeps the constructor from running global setup, which leaves room to preset the
  // output flags before the command is sent.
  EffectInstance fx(Plugin(), GetParam(), {}, EffectInstance::DeferredSetup{});
  HostOutput& out = fx.output_record();
  HostInput& in = fx.input_record();
  out.out_flags = 0x80000001u;
  out.out_flags2 = 0x10000002u;
  ASSERT_EQ(fx.Send(SW_CMD_GLOBAL_SETUP), 0);

  // The fixed variant adds one more bit, 0x200000. The preset bits overlap none of the added ones,
  // so its result is 0x80200401, and an assignment in place of an OR would lose the preset part.
  const uint32_t added = IsFixed(GetParam()) ? 0x200400u : 0x400u;
  EXPECT_EQ(out.out_flags, 0x80000001u | added);
  EXPECT_EQ(out.out_flags2, 0x10000002u | 0x8000040u);
  EXPECT_EQ(out.version, 0x80E00u);
  ASSERT_NE(in.global_data, nullptr);
  EXPECT_EQ(out.global_data, in.global_data);

  const host::HostRecord& record = fx.record();
  // A successful setup keeps one handle and one string table alive. Both stay until teardown,
  // hence no release yet.
  EXPECT_EQ(record.handles_alive, 1);
  EXPECT_EQ(record.string_loads, 1);
  EXPECT_EQ(record.tables_alive, 1);
  EXPECT_EQ(record.string_releases, 0);
  EXPECT_EQ(record.last_load_flags, 4178);
  EXPECT_EQ(record.last_module_base, LibraryBase());
}

TEST_P(EachVariant, FailedGlobalSetupReportsAndLeavesNothing) {
  // The two faults hit different steps of setup. The load service's own code, 77, is passed
  // through, while a null handle gives 4.
  struct Case {
    const char* what;
    HostFaults faults;
    SwError code;
  } cases[] = {
      {"load service fails", HostFaults{.load_strings_code = 77}, 77},
      {"no memory for the handle", HostFaults{.new_handle_returns_null = true}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EffectInstance fx(Plugin(), GetParam(), c.faults, EffectInstance::DeferredSetup{});
    const host::CommandResult setup = fx.GlobalSetup();
    EXPECT_EQ(setup.code, c.code);
    EXPECT_EQ(setup.message, kSetupFailed);
    EXPECT_NE(fx.output_record().out_flags & SW_OUT_FLAG_SHOW_MESSAGE, 0u);
    EXPECT_EQ(fx.input_record().global_data, nullptr);
    EXPECT_EQ(fx.output_record().global_data, nullptr);
    EXPECT_FALSE(fx.set_up());
    const host::HostRecord& record = fx.record();
    EXPECT_EQ(record.handles_alive, 0);
    // The string load is attempted in both cases, even when no handle can be had, so both must
    // also balance it with a release.
    EXPECT_EQ(record.string_loads, 1);
    EXPECT_EQ(record.string_releases, 1);  // the slot was not null
    EXPECT_EQ(record.tables_alive, 0);

    try {
      // Without DeferredSetup the constructor runs global setup itself and turns the failure into
      // a HostError, whose text must carry both the message and the code.
      EffectInstance failing(Plugin(), GetParam(), c.faults);
      ADD_FAILURE() << "global setup did not fail";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(kSetupFailed), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.code)), std::string::npos) << e.what();
    }
  }
}

TEST_P(EachVariant, TeardownReleasesEverythingWhateverTheReleaseReturns) {
  // A release that returns 99 must not stop the cleanup or become the command's result: teardown
  // still returns 0 and clears the global data in both records.
  for (SwError release_code : {0, 99}) {
    EffectInstance fx(Plugin(), GetParam(), HostFaults{.release_strings_code = release_code});
    EXPECT_EQ(fx.Send(SW_CMD_GLOBAL_TEARDOWN), 0) << release_code;
    EXPECT_EQ(fx.input_record().global_data, nullptr);
    EXPECT_EQ(fx.output_record().global_data, nullptr);
    EXPECT_EQ(fx.record().handles_alive, 0);
    EXPECT_EQ(fx.record().tables_alive, 0);
    EXPECT_EQ(fx.record().string_releases, 1);
    EXPECT_FALSE(fx.set_up());
  }
}

// ---- commands that do nothing, and commands without global data ----

// Everything a command could write into: both records, the parameter list and
// the output layer's pixels.
struct CommandRecords {
  TestParams params;
  std::vector<Pixel8> pixels = std::vector<Pixel8>(6, Pixel8{1, 2, 3, 4});
  // Three by two pixels with rows of 3 * 4 = 12 bytes, matching the six elements above. The layer
  // points into that vector, so pixels must be declared first, and a copy of this struct would
  // still point at the original's pixels.
  Layer8 output{pixels.data(), 3 * 4, 3, 2};

  CommandRecords() {
    // Record 1 is the noise popup, where 3 means Grain. Record 5 is Grain Size, set to 1.0 in
    // 16.16, and record 0 is the input layer, which shares its pixels with the output.
    params.records[1].u.popup.value = 3;
    params.records[5].u.fixed.value = 0x10000;
    params.records[0].u.layer = output;
  }
  std::vector<unsigned char> Snapshot(EffectInstance& fx) const {
    std::vector<unsigned char> bytes = BytesOf(fx.input_record());
    for (const auto& part :
         {BytesOf(fx.output_record()), BytesOf(params.records), BytesOf(output)}) {
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
    // The layer record holds a pointer to the pixels, not the pixels, so their bytes are appended
    // separately. Otherwise a write into the image would go unnoticed.
    const auto* p = reinterpret_cast<const unsigned char*>(pixels.data());
    bytes.insert(bytes.end(), p, p + pixels.size() * sizeof(Pixel8));
    return bytes;
  }
};

TEST_P(EachVariant, CommandsWithoutActionReturnZeroAndWriteNothing) {
  EffectInstance fx(Plugin(), GetParam());
  for (uint32_t command : {2u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 15u, 16u, 0xFFFFFFFFu}) {
    CommandRecords records;
    // Set before the snapshot is taken, so a command that merely resets the flags to zero also
    // counts as a write.
    fx.output_record().out_flags = 0x5u;
    const std::vector<unsigned char> before = records.Snapshot(fx);
    // A copy, not a reference: the counters have to be kept as they were before the command.
    const host::HostRecord calls_before = fx.record();
    EXPECT_EQ(fx.Send(command, records.params.list(), &records.output), 0) << command;
    EXPECT_EQ(records.Snapshot(fx), before) << "command " << command << " wrote something";
    EXPECT_EQ(fx.record().add_param_calls, calls_before.add_param_calls);
    EXPECT_EQ(fx.record().suite_acquires, calls_before.suite_acquires);
    EXPECT_EQ(fx.record().copy_layer_calls, calls_before.copy_layer_calls);
  }
}

// Global setup never ran, or failed: nothing to read the texts through.
TEST_P(EachVariant, CommandsNeedingGlobalDataRefuseWithoutIt) {
  for (bool setup_failed : {false, true}) {
    // The load fault matters just in the second round, where setup is run and fails with 12. In
    // the first round setup is never sent.
    EffectInstance fx(Plugin(), GetParam(), HostFaults{.load_strings_code = 12},
                      EffectInstance::DeferredSetup{});
    if (setup_failed) {
      ASSERT_EQ(fx.GlobalSetup().code, 12);
    }
    for (uint32_t command : {0u, 3u, 4u, 13u, 14u}) {
      CommandRecords records;
      const std::vector<unsigned char> before = records.Snapshot(fx);
      EXPECT_EQ(fx.Send(command, records.params.list(), &records.output), SW_ERR_NO_GLOBAL_DATA)
          << "command " << command << (setup_failed ? " after a failed setup" : "");
      EXPECT_EQ(records.Snapshot(fx), before) << command;
    }
    // The refusal comes before any host service is used: no parameter is added and no suite is
    // acquired.
    EXPECT_EQ(fx.record().add_param_calls, 0);
    EXPECT_EQ(fx.record().suite_acquires, 0);
  }
}

// ---- parameter definitions ----

struct CommonFields {
  int32_t id;
  int32_t type_fixed;  // type code in the fixed variant
  int32_t type_float;  // and in the float variant
  const char* name;
  uint32_t flags;
  uint32_t ui_flags;
};

// Only the three amount sliders change type between the variants, from 2 to 10. Grain Size keeps
// type 2, so it is read through u.fixed in both.
const CommonFields kDefinitions[] = {
    {1, 7, 7, "Noise", 0x40, 0},
    {2, 2, 10, "Hue", 0x40, 0},  // the amount sliders keep the popup's flags
    {3, 2, 10, "Lightness", 0x40, 0},
    {4, 2, 10, "Saturation", 0x40, 0},
    {5, 2, 2, "Grain Size", 0x20, 0x20},
    {6, 3, 3, "Noise Phase", 0, 0},
};

// A 16.16 slider: value, valid range, slider range, default, precision, display flags.
struct FixedFields {
  // In 16.16 the real value is the integer divided by 65536: 0x10000 is 1.0, 0x40000 is 4.0 and
  // 0xA0000 is 10.0.
  int32_t value, valid_min, valid_max, slider_min, slider_max, default_value;
  int16_t precision, display_flags;
};

void ExpectFixed(const ParamDef& d, const FixedFields& e) {
  SCOPED_TRACE(d.name);
  EXPECT_EQ(d.u.fixed.value, e.value);
  EXPECT_EQ(d.u.fixed.valid_min, e.valid_min);
  EXPECT_EQ(d.u.fixed.valid_max, e.valid_max);
  EXPECT_EQ(d.u.fixed.slider_min, e.slider_min);
  EXPECT_EQ(d.u.fixed.slider_max, e.slider_max);
  EXPECT_EQ(d.u.fixed.default_value, e.default_value);
  EXPECT_EQ(d.u.fixed.precision, e.precision);
  EXPECT_EQ(d.u.fixed.display_flags, e.display_flags);
  EXPECT_EQ(d.u.fixed.value_text[0], '\0');
  EXPECT_EQ(d.u.fixed.description[0], '\0');
}

TEST_P(EachVariant, ParameterSetupDefinesTheSixControls) {
  EffectInstance fx(Plugin(), GetParam());
  // An impossible count, so the 7 expected below can come only from the command.
  fx.output_record().num_params = -1;
  ASSERT_EQ(fx.SetupParameters().code, 0);
  // Six controls plus the input layer, which takes index 0 and is not added by the plug-in.
  EXPECT_EQ(fx.output_record().num_params, 7);
  const std::vector<ParamDef>& defs = fx.record().definitions;
  ASSERT_EQ(defs.size(), 6u);
  const bool fixed = IsFixed(GetParam());

  for (size_t i = 0; i < 6; ++i) {
    const CommonFields& e = kDefinitions[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(defs[i].id, e.id);
    EXPECT_EQ(defs[i].type, fixed ? e.type_fixed : e.type_float);
    EXPECT_STREQ(defs[i].name, e.name);
    EXPECT_EQ(defs[i].flags, e.flags);
    EXPECT_EQ(defs[i].ui_flags, e.ui_flags);
  }

  const SwPopupValue& popup = defs[0].u.popup;
  // Popup values count from 1, so the default is the first choice, Uniform.
  EXPECT_EQ(popup.value, 1);
  EXPECT_EQ(popup.default_value, 1);
  EXPECT_EQ(popup.choice_count, 3);
  ASSERT_NE(popup.choices, nullptr);
  EXPECT_STREQ(popup.choices, "Uniform|Squared|Grain");

  for (size_t i = 1; i <= 3; ++i) {
    if (fixed) {
      // The fixed sliders work in fractions where the float ones work in percent: 1.0 here matches
      // 100 there, and the upper limit 10.0 matches 1000.
      ExpectFixed(defs[i], {0, 0, 0xA0000, 0, 0x10000, 0, 1, 1});
    } else {
      const SwFloatSliderValue& s = defs[i].u.fslider;
      SCOPED_TRACE(defs[i].name);
      EXPECT_EQ(s.value, 0.0);
      EXPECT_EQ(s.default_value, 0.0f);
      EXPECT_EQ(s.valid_min, 0.0f);
      EXPECT_EQ(s.valid_max, 1000.0f);
      EXPECT_EQ(s.slider_min, 0.0f);
      EXPECT_EQ(s.slider_max, 100.0f);
      EXPECT_EQ(s.precision, 1);
      EXPECT_EQ(s.display_flags, 1);
      EXPECT_EQ(s.description[0], '\0');
    }
  }
  ExpectFixed(defs[4], {0x10000, 0, 0xA0000, 0, 0x40000, 0x10000, 2, 0});
  EXPECT_EQ(defs[5].u.angle.value, 0);
}

TEST_P(EachVariant, FailedAdditionEndsParameterSetup) {
  // The first, a middle and the last addition. The index counts from 0: with 2, the third call
  // fails, so three calls are made and the definitions with ids 1 and 2 remain.
  for (int fail_at : {0, 2, 5}) {
    EffectInstance fx(Plugin(), GetParam(),
                      HostFaults{.add_param_fail_at = fail_at, .add_param_code = 55});
    fx.output_record().num_params = -1;
    EXPECT_EQ(fx.Send(SW_CMD_PARAMS_SETUP), 55) << fail_at;
    // The parameter count is not written when an addition fails, so the preset -1 survives.
    EXPECT_EQ(fx.output_record().num_params, -1) << fail_at;
    EXPECT_EQ(fx.record().add_param_calls, fail_at + 1);
    ASSERT_EQ(fx.record().definitions.size(), size_t(fail_at));
    for (int i = 0; i < fail_at; ++i) EXPECT_EQ(fx.record().definitions[size_t(i)].id, i + 1);
  }
}

// ---- interface refresh ----

TEST_P(EachVariant, RefreshGreysGrainSizeOutBelowGrain) {
  EffectInstance fx(Plugin(), GetParam());
  ASSERT_EQ(fx.SetupParameters().code, 0);
  const ParamDef grain = fx.record().definitions[4];
  // The rule is a threshold, not a match on Grain: types below 3, including 0 and -1, set 0x20,
  // and types from 3 up clear it, even those past the last choice.
  const struct {
    int32_t noise_type;
    uint32_t ui_flags;
  } cases[] = {{1, 0x20}, {2, 0x20}, {3, 0}, {0, 0x20}, {-1, 0x20}, {4, 0}, {5, 0}, {6, 0}, {7, 0}};
  int updates = 0;
  for (const auto& c : cases) {
    const host::CommandResult r = fx.RefreshInterface(c.noise_type);
    SCOPED_TRACE(c.noise_type);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(fx.output_record().out_flags, SW_OUT_FLAG_REFRESH_UI);
    EXPECT_EQ(fx.record().ui_updates, ++updates);
    // The index counts the input layer, so Grain Size is parameter 5 here but definitions[4]
    // above.
    EXPECT_EQ(fx.record().last_ui_index, 5);
    EXPECT_EQ(fx.record().last_ui_flags, c.ui_flags);
    // The rest of the record is the Grain Size parameter as the host passed it.
    ParamDef expected = grain;
    expected.ui_flags = c.ui_flags;
    // A comparison of the raw bytes catches a change to any other field, such as a value or name
    // altered along with the flags.
    EXPECT_EQ(BytesOf(fx.record().last_ui_definition), BytesOf(expected));
  }
  // One acquire and one release per refresh, so nine each after the nine cases.
  EXPECT_EQ(fx.record().suite_acquires, updates);
  EXPECT_EQ(fx.record().suite_releases, updates);
}

TEST_P(EachVariant, RefreshWithoutTheSuiteReportsButSucceeds) {
  const struct {
    const char* what;
    HostFaults faults;
    const char* message;
    int acquires, releases;
  } cases[] = {
      // Both report; the release's message is the one left.
      {"no suite services", HostFaults{.no_suite_services = true}, "Failed to release suite.", 0,
       0},
      {"acquire leaves the slot null", HostFaults{.acquire_leaves_slot_null = true},
       "Failed to acquire suite.", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EffectInstance fx(Plugin(), GetParam(), c.faults);
    ASSERT_EQ(fx.SetupParameters().code, 0);
    const host::CommandResult r = fx.RefreshInterface(3);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(fx.output_record().out_flags, SW_OUT_FLAG_SHOW_MESSAGE | SW_OUT_FLAG_REFRESH_UI);
    // Without the suite the greying is skipped, yet the command still returns 0 and asks for a
    // refresh.
    EXPECT_EQ(fx.record().ui_updates, 0);
    // Without suite services neither call reaches the host. When acquire leaves the slot null, the
    // release is still made, so both counts are 1.
    EXPECT_EQ(fx.record().suite_acquires, c.acquires);
    EXPECT_EQ(fx.record().suite_releases, c.releases);
  }
}

// A translated message is shown as it is: its '%' are text, not conversions.
TEST_P(EachVariant, SuiteMessagesAreShownVerbatim) {
  // Used as a format string, this text would turn %% into % and make %s, %ld and %n read arguments
  // that do not exist.
  const char kTranslated[] = "Suite 100%% gone: %s %ld %n %";
  EffectInstance fx(Plugin(), GetParam(), HostFaults{.acquire_leaves_slot_null = true},
                    EffectInstance::DeferredSetup{});
  // The translation must be in place before GlobalSetup, because that is when the strings are
  // loaded.
  fx.SetTranslation("$$$/Lumora/Speckwell/LStr/0008", kTranslated);
  ASSERT_EQ(fx.GlobalSetup().code, 0);
  ASSERT_EQ(fx.SetupParameters().code, 0);
  EXPECT_EQ(fx.RefreshInterface(1).message, kTranslated);
}

// Prefix and suffix give names such as Frame/EachVariant.SuiteMessagesAreShownVerbatim/main_new,
// which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Frame, EachVariant, ::testing::Values(kFixedVariant, kFloatVariant),
                         VariantName);

}  // namespace
}  // namespace speckwell::test
