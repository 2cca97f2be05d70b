/*
 * Turns a run's options into a checked plan, then works out from it each frame's phase, placement
 * and output size, and how many frames and threads run at once. MakePlan comes first and refuses
 * bad values with an error that names the option, so the other functions use the plan's values
 * without checking them again. FramesInFlight settles the number of frames from the jobs, the
 * cores and the memory budget, and only then asks ThreadsPerFrame to divide the cores among them.
 */
#include "tool/render_plan.h"

#include <algorithm>
#include <cmath>

#include "core/threads.h"
#include "host/controls.h"
#include "host/threads.h"
#include "plates/errors.h"
#include "plates/memory_budget.h"
#include "plates/messages.h"
#include "tool/render_engine.h"
#include "tool/value_checks.h"

namespace speckwell::tool {

Plan MakePlan(const RenderOptions& o) {
  const auto name = [&](std::string_view keyword) { return ValueName(o.names, keyword); };
  Plan plan;
  plan.names = o.names;
  plan.settings = CheckRenderValues(o.values, o.names);
  // An infinite or NaN step would carry over into the phase of the numbered frames in PhaseOf.
  if (!std::isfinite(o.phase_step)) {
    throw plates::UsageError(name("phase_step") + ": " + FormatNumber(o.phase_step) +
                             " is not a number of degrees");
  }
  // Without the whole frame, a tile's coherent noise would be laid out for a
  // frame of the tile's own size.
  if (plan.settings.tile && !plan.settings.frame_size) {
    throw plates::UsageError(name("tile") + ": needs " + name("frame_size") +
                             ", the W,H of the whole frame the tile is part of");
  }
  plan.phase = o.values.phase;
  plan.phase_step = o.phase_step;
  plan.phase_frame = o.phase_frame;
  if (o.fps < 1 || o.fps > 100)
    throw plates::UsageError(name("fps") + ": " + std::to_string(o.fps) +
                             " is out of range 1 to 100");
  // Zero is accepted here and for threads below: it leaves the number to FramesInFlight and
  // ThreadsPerFrame.
  if (o.jobs < 0)
    throw plates::UsageError(name("jobs") + ": " + std::to_string(o.jobs) + " is below 0");
  if (o.threads < 0)
    throw plates::UsageError(name("threads") + ": " + std::to_string(o.threads) + " is below 0");
  plan.plate = plates::ParsePlateOptions(o.colorspace, o.depth, o.layer, o.quality, o.compression,
                                         o.effect_space, o.ocio_config);
  for (const std::string& format : o.allow_formats)
    plates::CheckFormatName(format, name("allow_formats"));
  plan.formats.allowed = o.allow_formats;
  plan.road = plates::RoadOutputFor(o.output, plan.plate, plan.settings.proxy.has_value());
  plan.memory_budget = o.max_memory.empty()
                           ? plates::DefaultMemoryBudget()
                           : plates::ParseByteSize(o.max_memory, name("max_memory"));
  return plan;
}

int32_t PhaseOf(const Plan& plan, std::optional<int32_t> frame) {
  // A frame without a number gets the base phase. The result is dereferenced untested, so
  // plan.phase must already lie within the control's range.
  if (!frame) return *host::NearestFixed16(plan.phase);
  // Only the frame's number counts, never its place in the list: the
  // difference is exact in double, the product and the sum round once each.
  const double degrees = plan.phase + double(int64_t(*frame) - plan.phase_frame) * plan.phase_step;
  // With phase 10, step 2.5 and phase_frame 1001, frame 1005 is four steps on and gets 20 degrees.
  // An empty result means the angle does not fit the control.
  const auto value = host::NearestFixed16(degrees);
  if (!value) {
    std::string hint;
    // Helps when numbering starts high: with first frame 1001 and phase_frame 0, the first frame
    // is already 1001 steps along. When the two are equal the hint would change nothing.
    if (plan.first_frame && *plan.first_frame != plan.phase_frame) {
      hint = "; " + ValueName(plan.names, "phase_frame") + " " + std::to_string(*plan.first_frame) +
             " counts the steps from the first frame";
    }
    throw plates::UsageError(ValueName(plan.names, "phase_step") + ": frame " +
                             std::to_string(*frame) + " would get the phase " +
                             FormatNumber(degrees) +
                             " degrees, outside what the Noise Phase control holds (" +
                             std::string(host::kPhaseRangeText) + ")" + hint);
  }
  return *value;
}

Prepared Prepare(const Plan& plan, const plates::Plate& input) {
  const LayerPlacement placed =
      PlaceLayer(plan.settings, input.pixels().spec().width, input.pixels().spec().height,
                 plates::PlateGeometry(input), plan.names);
  Prepared prepared;
  prepared.geometry = placed.geometry;
  // Without a reduction, prepared.reduced is left as it was made and the input is not resized.
  if (placed.reduced) {
    prepared.reduced = plates::ResizePlate(input, placed.reduced->first, placed.reduced->second);
  }
  return prepared;
}

std::pair<int64_t, int64_t> OutputSize(const Plan& plan, int64_t width, int64_t height) {
  if (!plan.settings.proxy) return {width, height};
  // Multiplies before dividing, as 1/2 alone would be 0 in whole numbers. The result rounds down:
  // 1921 by 1081 at 1/2 gives 960 by 540.
  return {width * plan.settings.proxy->first / plan.settings.proxy->second,
          height * plan.settings.proxy->first / plan.settings.proxy->second};
}

int ThreadsPerFrame(const RenderOptions& o, int frames) {
  // The refused setting is mentioned only when it would have counted; an explicit thread number
  // overrides it.
  if (const auto refused = host::RefusedThreadLimit(); refused && o.threads == 0) {
    plates::Notice(std::string(kThreadsVariable) + "=" + plates::Quoted(*refused) +
                   " is not a whole number of threads; ignored");
  }
  const int32_t limit = host::ThreadLimit();
  // The caller must pass at least one frame, or this divides by zero. Sixteen cores over 3 frames
  // give 5 threads each; 4 cores over 8 frames give 0, raised to 1.
  int threads = o.threads > 0 ? o.threads : std::max(1, host::UsableCores() / frames);
  // The limit can only lower the automatic number, and zero means there is none.
  if (o.threads == 0 && limit > 0) threads = std::min(threads, int(limit));
  return threads;
}

Workers FramesInFlight(const RenderOptions& o, const Plan& plan, const FrameList& frames,
                       const std::optional<plates::ImageHeader>& header) {
  const auto name = [&](std::string_view keyword) { return ValueName(o.names, keyword); };
  const int cores = host::UsableCores();
  Workers workers;
  workers.frames = WorkerCount(o.jobs > 0 ? o.jobs : cores, frames.count());
  double need = 0;
  bool memory_bound = false;
  // Without a header the frame size is unknown, so the memory and encoder checks are skipped and
  // the worker count stands.
  if (header) {
    need = plates::FrameBytes(*header, plates::RoadFor(header->road, plan.road));
    // A budget of 16 GB with 3 GB a frame fits 5. The cap at 1e9 keeps the conversion to an
    // integer in range when a frame needs very little.
    const int64_t fit = int64_t(std::min(plan.memory_budget / need, 1e9));
    if (fit < workers.frames) {
      // Only a number the user asked for is reported here. The automatic case waits until the
      // threads are known, at the end.
      if (o.jobs > 0) {
        plates::Notice(name("jobs") + ": " + std::to_string(workers.frames) + " frames of " +
                       SizeText(header->width, header->height) + " at once need " +
                       plates::ByteText(need * workers.frames) +
                       ", more than the memory budget of " + plates::ByteText(plan.memory_budget) +
                       " (" + name("max_memory") + "); rendering " +
                       std::to_string(std::max<int64_t>(fit, 1)) + " at a time");
      }
      memory_bound = o.jobs == 0;
      // One frame is still tried when even that exceeds the budget.
      workers.frames = int(std::max<int64_t>(fit, 1));
    }
    const auto [out_w, out_h] = OutputSize(plan, header->width, header->height);
    plates::CheckEncoderLimits(frames.OutputPath(frames.frame(0)), out_w, out_h);
    if (frames.gif()) {
      // Counts all GIF frames as held at once, at output size and 4 bytes a pixel: 100 frames of
      // 640 by 480 come to 122,880,000 bytes. Fewer workers would not shrink this part, so going
      // over the budget is an error and not a notice.
      const double kept = double(frames.count()) * double(out_w) * double(out_h) * 4.0;
      if (kept + need * workers.frames > plan.memory_budget) {
        throw plates::ToolError(
            name("output") + ": " + plates::Quoted(o.output) + ": " +
            std::to_string(frames.count()) + " GIF frames of " + SizeText(out_w, out_h) + " need " +
            plates::ByteText(kept + need * workers.frames) + ", more than the memory budget of " +
            plates::ByteText(plan.memory_budget) + " (" + name("max_memory") + ")");
      }
    }
  }
  // Must follow the memory check: if 8 frames on 16 cores were cut to 2, each now gets 8 threads
  // and not 2.
  workers.threads = ThreadsPerFrame(o, workers.frames);
  // Set only inside the header branch, so the header can be read here without another test.
  if (memory_bound) {
    plates::Notice(std::to_string(workers.frames) + (workers.frames == 1 ? " frame" : " frames") +
                   " at once, " + std::to_string(workers.threads) + " threads each: a " +
                   SizeText(header->width, header->height) + " frame needs " +
                   plates::ByteText(need) + " and the memory budget is " +
                   plates::ByteText(plan.memory_budget) + " (" + name("max_memory") + ")");
  }
  return workers;
}

}  // namespace speckwell::tool
