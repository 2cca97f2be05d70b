// speckwell preview: a web server on the loopback address that shows one
// plate (or sequence) through the plug-in in the browser, re-rendered as the
// user moves the controls. Every render goes through the tool's own frame
// path and PNG writer, so what the page shows is what `speckwell render`
// writes for the same values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/plugin_host.h"
#include "tool/render_plan.h"

namespace speckwell::preview {

struct PreviewOptions {
  // The input, frames, starting values and plate options; the output is the
  // server's own.
  tool::RenderOptions render;
  int port = 0;  // 0: any free port
  // Where a render request is: registered as its client's newest (or
  // found superseded), or rendered and about to be checked for a newer
  // request before it is encoded. Lets tests hold a render until a newer
  // one has come in.
  enum class Stage { kArrived, kRendered };
  std::function<void(const std::string& client, uint64_t generation, Stage stage)> observe;
};

class PreviewServer {
 public:
  // Reads the input and binds 127.0.0.1; throws UsageError or ToolError for
  // the options, ToolError when the port cannot be had. `library` must
  // outlive the server.
  PreviewServer(PreviewOptions options, const host::PluginLibrary& library);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  int port() const;
  // "127.0.0.1:PORT", the only Host header served.
  std::string authority() const;
  // The page's address with the token.
  std::string url() const;
  const std::string& token() const;

  // Serves until Stop(), from any thread (a signal's included).
  void Serve();
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace speckwell::preview
