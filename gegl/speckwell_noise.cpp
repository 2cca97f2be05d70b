// The effect as the GEGL operation speckwell:noise, for GIMP (Tools > GEGL
// Operation) and the gegl tool. Maps the properties and each region GEGL asks
// for onto the plug-in's controls and tile model, and renders through the
// host layer; no pixel math of its own. Included by gegl-op.h once per pass
// over the properties below.
#include "host/controls.h"  // the controls' ranges, for the property block

#ifdef GEGL_PROPERTIES

// GEGL's property block is a language of its own, laid out as GEGL writes it.
// clang-format off

enum_start(speckwell_noise_kind)
  enum_value(SPECKWELL_NOISE_UNIFORM, "uniform", "Uniform")
  enum_value(SPECKWELL_NOISE_SQUARED, "squared", "Squared")
  enum_value(SPECKWELL_NOISE_GRAIN, "grain", "Grain")
  enum_value(SPECKWELL_NOISE_LINEAR, "linear", "Linear")
  enum_value(SPECKWELL_NOISE_SMOOTH, "smooth", "Smooth")
  enum_value(SPECKWELL_NOISE_CUBIC, "cubic", "Cubic")
  enum_value(SPECKWELL_NOISE_COARSE, "coarse", "Coarse")
enum_end(SpeckwellNoiseKind)

enum_start(speckwell_noise_variant)
  enum_value(SPECKWELL_VARIANT_FLOAT, "float", "Percent sliders")
  enum_value(SPECKWELL_VARIANT_FIXED, "fixed", "Fixed-point (16.16) sliders")
enum_end(SpeckwellNoiseVariant)

// The names are the tool's (--noise, --variant): a GEGL property cannot keep
// an old name as an alias, so `kind` and `fixed-sliders` are gone.
property_enum(noise, "Noise", SpeckwellNoiseKind, speckwell_noise_kind, SPECKWELL_NOISE_UNIFORM)
  description("Kind of noise")
property_double(hue, "Hue", 0.0)
  description("Hue amount in percent; 100 is the slider's full travel")
  value_range(0.0, speckwell::host::kMaxPercent) ui_range(0.0, SW_PERCENT_OF_ONE)
property_double(lightness, "Lightness", 0.0)
  description("Lightness amount in percent")
  value_range(0.0, speckwell::host::kMaxPercent) ui_range(0.0, SW_PERCENT_OF_ONE)
property_double(saturation, "Saturation", 0.0)
  description("Saturation amount in percent")
  value_range(0.0, speckwell::host::kMaxPercent) ui_range(0.0, SW_PERCENT_OF_ONE)
property_double(grain_size, "Grain Size", speckwell::host::kDefaultGrainSize)
  description("Size of the grain and of the coherent kinds' features")
  value_range(0.0, speckwell::host::kMaxGrainSize)
  ui_range(0.0, double(SW_GRAIN_SIZE_SLIDER_MAXIMUM) / SW_FIXED_ONE)
property_double(phase, "Noise Phase", 0.0)
  description("Noise Phase in degrees; turning it animates the noise")
  value_range(speckwell::host::kMinPhase, speckwell::host::kMaxPhase) ui_range(0.0, 360.0)
  ui_meta("unit", "degree")
property_enum(variant, "Variant", SpeckwellNoiseVariant, speckwell_noise_variant,
              SPECKWELL_VARIANT_FLOAT)
  description("float: percent sliders; fixed: the amounts as the fixed-point variant reads them")

// clang-format on
#else

#define GEGL_OP_AREA_FILTER
#define GEGL_OP_NAME speckwell_noise
#define GEGL_OP_C_SOURCE speckwell_noise.cpp
// The enum's labels go through gettext; there are no catalogues, so they stay
// as written.
#define GETTEXT_PACKAGE "speckwell"
#include <libintl.h>

#include "gegl-op.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "host/controls.h"
#include "host/rgba_effect.h"

namespace {

using namespace speckwell;

// Where `cmake --install` puts the plug-in, relative to this module's folder.
#ifndef SPECKWELL_PLUGIN_FROM_MODULE
#define SPECKWELL_PLUGIN_FROM_MODULE "../../speckwell/libspeckwell.so"
#endif

const char kFormat[] = "R'G'B'A u8";  // straight, display-encoded bytes

// Loaded once for the process; each render makes its own instance, since GEGL
// renders regions on several threads at once.
const host::PluginLibrary* Library() {
  static std::mutex mutex;
  static std::unique_ptr<host::PluginLibrary> library;
  std::lock_guard lock(mutex);
  if (!library) {
    library = std::make_unique<host::PluginLibrary>(host::PluginPathForModule(
        reinterpret_cast<const void*>(&Library), SPECKWELL_PLUGIN_FROM_MODULE));
  }
  return library.get();
}

host::ControlValues Controls(const GeglProperties* o) {
  host::ControlValues c;
  c.noise_type = int32_t(o->noise) + 1;
  host::SetAmounts(c, {o->hue, o->lightness, o->saturation});
  c.grain_size = host::NearestFixed16(o->grain_size).value_or(SW_GRAIN_SIZE_DEFAULT);
  c.phase = host::WrappedPhase16(o->phase);
  return c;
}

// Grain blurs the noise image over three grain sizes (rounded up) around each
// pixel; a region is rendered with that much of its neighbourhood, clipped to
// the image as a whole frame is, so that no region's edge shows.
int Margin(const GeglProperties* o) {
  if (o->noise != SPECKWELL_NOISE_GRAIN) return 0;
  const double grain = double(Controls(o).grain_size) / 65536.0;
  return int(std::ceil(3.0 * grain)) + 1;
}

void prepare(GeglOperation* operation) {
  GeglOperationAreaFilter* area = GEGL_OPERATION_AREA_FILTER(operation);
  const int margin = Margin(GEGL_PROPERTIES(operation));
  area->left = area->right = area->top = area->bottom = margin;
  const Babl* format = babl_format(kFormat);
  gegl_operation_set_format(operation, "input", format);
  gegl_operation_set_format(operation, "output", format);
}

// The image keeps its size (an area filter would grow it by the margin).
GeglRectangle get_bounding_box(GeglOperation* operation) {
  const GeglRectangle* in = gegl_operation_source_get_bounding_box(operation, "input");
  return in != nullptr ? *in : GeglRectangle{0, 0, 0, 0};
}

gboolean process(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output,
                 const GeglRectangle* result, gint /*level*/) {
  const GeglProperties* o = GEGL_PROPERTIES(operation);
  const GeglRectangle* bounds = gegl_operation_source_get_bounding_box(operation, "input");
  // Outside the image there is nothing to render; the output stays as GEGL
  // made it (transparent).
  GeglRectangle region;
  if (bounds == nullptr || !gegl_rectangle_intersect(&region, result, bounds)) return TRUE;
  const int margin = Margin(o);
  GeglRectangle area{region.x - margin, region.y - margin, region.width + 2 * margin,
                     region.height + 2 * margin};
  gegl_rectangle_intersect(&area, &area, bounds);
  try {
    const Babl* format = babl_format(kFormat);
    std::vector<uint8_t> in(size_t(area.width) * size_t(area.height) * 4);
    std::vector<uint8_t> out(size_t(region.width) * size_t(region.height) * 4);
    gegl_buffer_get(input, &area, 1.0, format, in.data(), area.width * 4, GEGL_ABYSS_NONE);

    // The region as a tile of the frame that is the whole image.
    host::FrameGeometry frame;
    frame.width = bounds->width;
    frame.height = bounds->height;
    frame.origin_x = -(area.x - bounds->x);
    frame.origin_y = -(area.y - bounds->y);
    const bool fixed = o->variant == SPECKWELL_VARIANT_FIXED;
    host::RgbaEffect effect(*Library(), fixed ? host::kFixedMatchName : host::kFloatMatchName);
    const host::CommandResult rendered =
        effect.Render(Controls(o), frame, {in.data(), area.width * 4, area.width, area.height},
                      {out.data(), region.width * 4, region.width, region.height},
                      region.x - area.x, region.y - area.y);
    if (rendered.code != 0) {
      g_warning("speckwell:noise: render failed with %s", host::DescribeResult(rendered).c_str());
      return FALSE;
    }
    gegl_buffer_set(output, &region, 0, format, out.data(), region.width * 4);
    return TRUE;
  } catch (const std::exception& e) {
    g_warning("speckwell:noise: %s", e.what());
    return FALSE;
  }
}

}  // namespace

static void gegl_op_class_init(GeglOpClass* klass) {
  GeglOperationClass* operation_class = GEGL_OPERATION_CLASS(klass);
  GeglOperationFilterClass* filter_class = GEGL_OPERATION_FILTER_CLASS(klass);
  operation_class->prepare = prepare;
  operation_class->get_bounding_box = get_bounding_box;
  operation_class->opencl_support = FALSE;
  filter_class->process = process;
  gegl_operation_class_set_keys(
      operation_class, "name", "speckwell:noise", "title", "Speckwell Noise", "categories", "noise",
      "description",
      "Animated noise on hue, lightness and saturation, the same bytes as the speckwell tool",
      nullptr);
}

#endif
