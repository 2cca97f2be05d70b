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
  // Called after a render and before it is checked for a newer request and
  // encoded, with the client and the generation of the request: lets tests
  // hold a render while a newer one arrives.
  std::function<void(const std::string& client, uint64_t generation)> after_render;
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
