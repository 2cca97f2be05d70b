/* The records and callbacks that pass between a compositing host and the
 * Speckwell plug-in. C-compatible and self-contained: the plug-in and our own
 * host layer both include it, nothing else defines these layouts.
 *
 * Every callback and entry point returns a SwError: 0 for success. Codes that a
 * host callback returns are handed back by the plug-in unchanged. */
#ifndef SPECKWELL_FRAME_HOST_INTERFACE_H
#define SPECKWELL_FRAME_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SwError;

/* The plug-in's own error codes. */
enum {
  SW_ERR_NONE = 0,
  SW_ERR_OUT_OF_MEMORY = 4,       /* no memory for the global data or the render context */
  SW_ERR_SUITE_UNAVAILABLE = 516, /* a host suite could not be acquired or released */
  SW_ERR_NO_GLOBAL_DATA =
      517, /* a command needs the global data, but global setup never succeeded */
  SW_ERR_BAD_DOWNSAMPLE = 518,  /* a downsample factor has a zero denominator */
  SW_ERR_NO_HOST_FUNCTION = 519 /* the callback query succeeded but returned no function */
};

/* Command numbers of the entry call. Every other number is accepted and does nothing. */
enum {
  SW_CMD_ABOUT = 0,
  SW_CMD_GLOBAL_SETUP = 1,
  SW_CMD_GLOBAL_TEARDOWN = 3,
  SW_CMD_PARAMS_SETUP = 4,
  SW_CMD_RENDER = 11,
  SW_CMD_UPDATE_PARAMS_UI = 13,
  SW_CMD_USER_CHANGED_PARAM = 14
};

/* Bits of HostOutput.out_flags, out_flags2 and the version word set by the plug-in. */
#define SW_OUT_FLAG_SHOW_MESSAGE 0x100u     /* message holds an error for the user */
#define SW_OUT_FLAG_DEEP_COLOR_AWARE 0x400u /* set by global setup */
#define SW_OUT_FLAG_FIXED_SLIDERS 0x200000u /* global setup of the fixed-slider variant */
#define SW_OUT_FLAG_REFRESH_UI 0x20000u     /* an interface refresh changed a control */
#define SW_OUT_FLAG2_SETUP 0x8000040u       /* second flag word after global setup */
#define SW_PLUGIN_VERSION_WORD 0x80E00u

/* Capacity of HostOutput.message, terminating zero included; holds the about text. */
#define SW_MESSAGE_CAPACITY 256
/* Capacity of every fixed text field of a parameter record, terminating zero included. */
#define SW_PARAM_TEXT_CAPACITY 32

/* One pixel: alpha, red, green, blue, one byte each, in this order. */
typedef struct Pixel8 {
  uint8_t alpha;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
} Pixel8;

/* An 8-bit image borrowed from the host. Row r starts at
 * (char*)data + r * row_bytes, computed in ptrdiff_t; row_bytes may be negative
 * (bottom-up storage). Width and height count pixels. */
typedef struct Layer8 {
  Pixel8* data;
  int32_t row_bytes;
  int32_t width;
  int32_t height;
} Layer8;

/* A downsample factor: rendered resolution / full resolution. */
typedef struct SwRatio {
  int32_t num;
  uint32_t den;
} SwRatio;

/* A host handle: a pointer to the host's pointer to the block. */
typedef void** SwHandle;

/* Parameter type codes. */
enum {
  SW_PARAM_LAYER = 0,
  SW_PARAM_FIXED_SLIDER = 2,
  SW_PARAM_ANGLE = 3,
  SW_PARAM_POPUP = 7,
  SW_PARAM_FLOAT_SLIDER = 10
};

/* ParamDef.flags bits. */
#define SW_PARAM_FLAG_NOTIFY_CHANGE 0x40u /* the host sends command 14 when the user changes it */
#define SW_PARAM_FLAG_CONSTANT 0x20u      /* the value does not animate over time */
/* ParamDef.ui_flags bits. */
#define SW_PARAM_UI_DISABLED 0x20u /* shown greyed out */

typedef struct SwPopupValue {
  int32_t value; /* chosen entry, 1-based */
  int16_t choice_count;
  int16_t default_value;
  const char* choices; /* entries separated by '|' */
} SwPopupValue;

typedef struct SwFixedSliderValue {
  int32_t value; /* all numbers 16.16 fixed point */
  char value_text[SW_PARAM_TEXT_CAPACITY];
  char description[SW_PARAM_TEXT_CAPACITY];
  int32_t valid_min;
  int32_t valid_max;
  int32_t slider_min;
  int32_t slider_max;
  int32_t default_value;
  int16_t precision;     /* decimals shown */
  int16_t display_flags; /* 1 = shown as percent */
} SwFixedSliderValue;

typedef struct SwFloatSliderValue {
  double value;
  char description[SW_PARAM_TEXT_CAPACITY];
  float valid_min;
  float valid_max;
  float slider_min;
  float slider_max;
  float default_value;
  int16_t precision;
  uint16_t display_flags;
} SwFloatSliderValue;

typedef struct SwAngleValue {
  int32_t value; /* degrees, 16.16 fixed point */
} SwAngleValue;

/* One parameter: a definition when the plug-in adds it, a value when the host
 * hands the parameter list to a command. */
typedef struct ParamDef {
  int32_t id;
  uint32_t ui_flags;
  int32_t type;
  char name[SW_PARAM_TEXT_CAPACITY];
  uint32_t flags;
  union {
    SwPopupValue popup;
    SwFixedSliderValue fixed;
    SwFloatSliderValue fslider;
    SwAngleValue angle;
    Layer8 layer;
  } u;
} ParamDef;

/* The parameter list of a command: params[i] is the parameter with index i. */
typedef ParamDef** ParamList;

/* ---- The effect as a host sees it ----
 * The one definition of each fact that a host, the tool and the plug-in's
 * parameter table share. */

/* The two variants: match name and entry point. They differ only in the
 * amount sliders, which global setup reports with SW_OUT_FLAG_FIXED_SLIDERS. */
#define SW_MATCH_NAME_FIXED "ZOLT Speckwell" /* 16.16 amount sliders */
#define SW_ENTRY_POINT_FIXED "FilterMain"
#define SW_MATCH_NAME_FLOAT "ZOLT Speckwell2" /* percent amount sliders */
#define SW_ENTRY_POINT_FLOAT "main_new"
#define SW_ENTRY_POINT_REGISTRATION "PluginDataEntryFunction"

/* Parameter indexes, the same in both variants; the index of a control is also its id. */
enum {
  PARAM_INPUT = 0,
  PARAM_NOISE_TYPE = 1,
  PARAM_HUE = 2,
  PARAM_LIGHTNESS = 3,
  PARAM_SATURATION = 4,
  PARAM_GRAIN_SIZE = 5,
  PARAM_NOISE_PHASE = 6,
  PARAM_COUNT = 7
};

/* Values of the "Noise" popup. It offers the first SW_NOISE_CHOICES; the
 * coherent kinds (4 to 7) are reached by value only. */
enum {
  MODE_UNIFORM = 1,
  MODE_SQUARED = 2,
  MODE_GRAIN = 3,
  MODE_LINEAR = 4,
  MODE_SMOOTH = 5,
  MODE_CUBIC = 6,
  MODE_COARSE = 7
};
#define SW_NOISE_CHOICES 3
#define SW_NOISE_DEFAULT MODE_UNIFORM

/* 1.0 in 16.16 fixed point. */
#define SW_FIXED_ONE 0x10000
/* A quarter turn of the Noise Phase (90 degrees, 16.16): the distance between
 * neighbouring phase keys. */
#define SW_QUARTER_TURN 0x5A0000

/* Amount sliders, in full turns of hue (or the whole range of lightness and
 * saturation): the fixed slider gives SW_FIXED_ONE for one, the float slider
 * SW_PERCENT_OF_ONE percent. The slider ends at one; typed values may go to
 * SW_AMOUNT_MAXIMUM. */
#define SW_AMOUNT_DEFAULT 0
#define SW_AMOUNT_MAXIMUM 10
#define SW_PERCENT_OF_ONE 100

/* The Grain Size slider, 16.16. */
#define SW_GRAIN_SIZE_DEFAULT SW_FIXED_ONE
#define SW_GRAIN_SIZE_MAXIMUM (10 * SW_FIXED_ONE)
#define SW_GRAIN_SIZE_SLIDER_MAXIMUM (4 * SW_FIXED_ONE)
#define SW_GRAIN_SIZE_PRECISION 2

/* The Grain kind's host function: its callback selector, and the levels and
 * depth the plug-in hands it. */
#define SW_GRAIN_FUNCTION_SELECTOR (-2)
#define SW_GRAIN_LEVELS \
  { 333, 666, 999 }
#define SW_GRAIN_DEPTH 126

/* A value handed to the host's format utility. The utility fills one
 * conversion per value, in order: "%ld" takes SW_FORMAT_INTEGER, "%s" takes
 * SW_FORMAT_TEXT; a conversion with no matching value is written as it stands. */
enum { SW_FORMAT_INTEGER = 1, SW_FORMAT_TEXT = 2 };
typedef struct SwFormatValue {
  int32_t kind;
  int64_t integer;
  const char* text;
} SwFormatValue;

struct HostInput;
struct HostOutput;

/* The host function of the Grain kind (SW_GRAIN_FUNCTION_SELECTOR): turns
 * the noise image in `output` into grain of the given factor. levels points
 * at the three SW_GRAIN_LEVELS, depth is SW_GRAIN_DEPTH. */
typedef SwError (*SwGrainFunction)(const struct HostInput* in, struct HostOutput* out, double grain,
                                   const int32_t* levels, int32_t depth, Layer8* output);

/* Host utilities. Text callbacks never write more than `capacity` bytes,
 * terminating zero included. */
typedef struct SwUtilityCallbacks {
  SwHandle (*new_handle)(uint64_t size); /* null when out of memory */
  void (*dispose_handle)(SwHandle handle);
  void (*copy_text)(char* dest, size_t capacity, const char* text);
  void (*format_text)(char* dest, size_t capacity, const char* format, const SwFormatValue* values,
                      int32_t value_count);
  /* Copies src into dst; the two null pointers are reserved areas. */
  SwError (*copy_layer)(void* instance_ref, const Layer8* src, Layer8* dst, const void* reserved1,
                        const void* reserved2);
  /* Looks up a host function by selector; writes it into *slot on success. */
  SwError (*get_callback_address)(void* instance_ref, int32_t quality, int32_t flags,
                                  int32_t selector, SwGrainFunction* slot);
} SwUtilityCallbacks;

/* The string table the plug-in hands to the load service. Each text is
 * "key=default text". The table is closed by an entry with a null text. */
typedef struct SwStringEntry {
  const char* text;
  uint64_t words[3];
} SwStringEntry;

typedef struct SwStringTableDesc {
  const char* name;
  int32_t count; /* entries, the closing one included */
  const SwStringEntry* entries;
} SwStringTableDesc;

/* The slot holds a const SwStringTableDesc* on entry and the host's loaded table on return. */
typedef SwError (*SwLoadStringsFn)(const void** slot, int32_t flags, void* module_base);
/* Returns the text of entry `index` (looked-up or default), owned by the table. */
typedef const char* (*SwLookupStringFn)(const void* table, int32_t index, int32_t reserved1,
                                        int32_t reserved2);
typedef SwError (*SwReleaseStringsFn)(const void** slot);

/* Host suites, acquired by name and version. */
typedef struct SwSuiteServices {
  SwError (*acquire)(const char* name, int32_t version, const void** suite_slot);
  SwError (*release)(const char* name, int32_t version);
} SwSuiteServices;

#define SW_PARAM_UTILS_SUITE_NAME "PF Param Utils Suite"
#define SW_PARAM_UTILS_SUITE_VERSION 3

/* "PF Param Utils Suite" version 3. */
typedef struct SwParamUtilsSuite3 {
  /* Replaces the interface of parameter `index` with what `def` describes. */
  SwError (*update_param_ui)(void* instance_ref, int32_t index, const ParamDef* def);
} SwParamUtilsSuite3;

/* Adds one parameter definition; index is -1 (append). */
typedef SwError (*SwAddParamFn)(void* instance_ref, int32_t index, const ParamDef* def);

/* What the host tells the plug-in with every command. */
typedef struct HostInput {
  void* instance_ref;   /* the host's identity of this effect instance */
  SwHandle global_data; /* the plug-in's global data; written by global setup */
  const SwUtilityCallbacks* utils;
  SwAddParamFn add_param;
  SwLoadStringsFn load_strings;
  SwLookupStringFn lookup_string;
  SwReleaseStringsFn release_strings;
  const SwSuiteServices* suites; /* null when the host offers no suites */
  int32_t quality;
  int32_t width; /* frame size at full resolution */
  int32_t height;
  SwRatio downsample_x;
  SwRatio downsample_y;
  int32_t origin_x; /* layer pixel (0, 0) sits at frame pixel (-origin_x, -origin_y) */
  int32_t origin_y;
} HostInput;

/* What the plug-in tells the host. */
typedef struct HostOutput {
  uint32_t version;
  SwHandle global_data;
  int32_t num_params;
  uint32_t out_flags;
  uint32_t out_flags2;
  char message[SW_MESSAGE_CAPACITY];
} HostOutput;

/* The entry call of both variants. `extra` is never read. */
typedef SwError (*SwEntryFn)(uint32_t command, HostInput* in, HostOutput* out, ParamList params,
                             Layer8* output, void* extra);

/* Registration: one call per variant. */
#define SW_EFFECT_KIND_CODE 0x65464B54u /* "eFKT" */
typedef SwError (*SwRegisterFn)(void* host, const char* display_name, const char* match_name,
                                const char* category, const char* entry_point, uint32_t kind,
                                int32_t major, int32_t minor, uint32_t reserved);
typedef SwError (*SwPluginDataEntryFn)(void* host, SwRegisterFn register_effect);

#ifdef __cplusplus
}
#endif

#endif
