/*
 * Runs the plug-in on images and shares a list of tasks among threads. The Render overloads of
 * Renderer end in the one that takes a layer, which turns a nonzero result code into an exception.
 * RunParallel gives each worker its own Renderer and lets the workers draw indices from a shared
 * counter, so no effect instance is used by two workers. The first exception stops the handing out
 * and is rethrown to the caller after the threads have joined.
 */
#include "tool/render_engine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/threads.h"
#include "plates/errors.h"
#include "plates/messages.h"
#include "tool/value_checks.h"

namespace speckwell::tool {

// The try surrounds the initialiser list, since effect_ is built there and a try inside the body
// could not catch its errors. Only a parameter setup error is translated; others pass unchanged.
Renderer::Renderer(const host::PluginLibrary& library, std::string_view match_name,
                   const host::HostFaults& faults) try
    : effect_(library, match_name, faults) {
} catch (const host::ParameterSetupError& e) {
  throw plates::PluginError(e.result().code,
                            "parameter setup failed: " + host::DescribeResult(e.result()));
}

bool GrainSizeEnabled(host::EffectInstance& instance, int32_t kind) {
  // The Grain Size control is the one whose interface follows the kind.
  const int updates_before = instance.record().ui_updates;
  instance.RefreshInterface(kind);
  // The count must have grown as well, because the last index may be left over from an earlier
  // refresh.
  const bool updated = instance.record().ui_updates > updates_before &&
                       instance.record().last_ui_index == PARAM_GRAIN_SIZE;
  if (!updated) {
    throw plates::ToolError("interface refresh for kind " + std::string(host::KindName(kind)) +
                            " did not update the Grain Size control");
  }
  return (instance.record().last_ui_flags & SW_PARAM_UI_DISABLED) == 0;
}

host::Image8 Renderer::Render(const host::ControlValues& values, const host::FrameGeometry& frame,
                              const host::Image8& input) {
  host::Image8 output;
  Render(values, frame, input, output);
  return output;
}

void Renderer::Render(const host::ControlValues& values, const host::FrameGeometry& frame,
                      const host::Image8& input, host::Image8& output) {
  // A buffer of the right size is passed on with its old pixels still in it.
  if (output.width != input.width || output.height != input.height) {
    output = host::Image8(input.width, input.height);
  }
  Layer8 out = output.layer();
  Render(values, frame, input, out);
}

void Renderer::Render(const host::ControlValues& values, const host::FrameGeometry& frame,
                      const host::Image8& input, Layer8& output) {
  // The plug-in only reads the input layer; Layer8 has no const form.
  const Layer8 in{const_cast<Pixel8*>(input.pixels.data()), input.width * int32_t(sizeof(Pixel8)),
                  input.width, input.height};
  const host::CommandResult result = effect_.Render(values, frame, in, output);
  if (result.code != 0) throw plates::PluginError(result.code, host::DescribeResult(result));
}

int WorkerCount(int jobs, int64_t tasks) {
  int64_t workers = jobs > 0 ? jobs : host::UsableCores();
  workers = std::min(workers, tasks);
  // No tasks still gives one worker; 8 jobs for 3 tasks give 3.
  return int(std::max<int64_t>(1, workers));
}

void RunParallel(const host::PluginLibrary& library, std::string_view match_name,
                 const host::HostFaults& faults, int64_t count, int workers,
                 const std::function<void(Renderer&, int64_t)>& task) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr first_error;

  const auto work = [&] {
    // Covers the Renderer's setup too. An exception that left a thread's function would end the
    // whole program.
    try {
      Renderer renderer(library, match_name, faults);
      for (;;) {
        // Looked at between tasks only, so a task already running goes on to its end.
        if (failed.load()) return;
        const int64_t i = next.fetch_add(1);
        // Each worker may draw one index past the end before it stops, so the counter can exceed
        // count.
        if (i >= count) return;
        task(renderer, i);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
      failed = true;
    }
  };

  // A single worker runs on the calling thread.
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::jthread> threads;
    threads.reserve(size_t(workers));
    for (int i = 0; i < workers; ++i) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error& e) {
        // The system has no more threads for us: those that started do the work.
        plates::Notice("--jobs: only " + std::to_string(i) + " of " + std::to_string(workers) +
                       " workers could start (" + e.what() + "); rendering with " +
                       std::to_string(std::max(i, 1)));
        // Without any thread, the caller does the work itself; otherwise the function would return
        // with no task run.
        if (i == 0) work();
        break;
      }
    }
  }
  // The jthreads joined when their vector left scope, so first_error can be read without the
  // mutex.
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace speckwell::tool
