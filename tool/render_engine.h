// Renders images through the plug-in as a host does, and spreads independent
// renders over worker threads, each with its own effect instance.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/plugin_host.h"

namespace speckwell::tool {

// One effect instance, set up as a host sets one up before rendering: global
// setup, parameter setup, and an interface refresh whenever the noise kind
// changes.
class Renderer {
 public:
  // Throws HostError (failed global setup) or ToolError (failed parameter setup).
  Renderer(const host::PluginLibrary& library, std::string_view match_name,
           const host::HostFaults& faults = {});

  // Renders `input` into a new image of the same size. Throws ToolError with
  // the plug-in's code and message when the render fails.
  host::Image8 Render(const host::ControlValues& values, const host::FrameGeometry& frame,
                      const host::Image8& input);
  // The same into `output`, which takes the input's size; its buffer is kept
  // when it has that size already, so repeated renders allocate nothing.
  void Render(const host::ControlValues& values, const host::FrameGeometry& frame,
              const host::Image8& input, host::Image8& output);
  // The same into a layer of the input's size that the caller owns.
  void Render(const host::ControlValues& values, const host::FrameGeometry& frame,
              const host::Image8& input, Layer8& output);

 private:
  host::RenderingEffect effect_;
};

// Whether the plug-in enables its Grain Size control for `kind`: what an
// interface refresh of `instance` (parameters set up) leaves in the control's
// interface flags. Throws ToolError when the refresh does not update it.
bool GrainSizeEnabled(host::EffectInstance& instance, int32_t kind);

// Worker threads to use for `tasks` independent tasks: `jobs` (0 = one per
// usable core, host::UsableCores), never more than the tasks.
int WorkerCount(int jobs, int64_t tasks);

// Calls task(renderer, i) for every i in [0, count) on `workers` threads, each
// thread with its own Renderer. Stops handing out tasks after the first
// exception, which is rethrown once every thread has finished.
void RunParallel(const host::PluginLibrary& library, std::string_view match_name,
                 const host::HostFaults& faults, int64_t count, int workers,
                 const std::function<void(Renderer&, int64_t)>& task);

}  // namespace speckwell::tool
