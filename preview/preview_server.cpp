/*
 * Serves a local page that renders one input with changing control values and answers with PNG
 * bytes. The constructor loads the input, binds the port and then installs the routes; Serve
 * blocks in the listening loop until Stop closes the socket. A /render request records its
 * generation, waits for its client's turn, borrows a renderer and a prepared layer, and has the
 * sink write a scratch file whose bytes become the answer. Refusals and superseded requests travel
 * as exceptions, turned into status codes by the route's handler. Requests may run in parallel:
 * generations, layers, renderers and notes have their own mutexes, and Render works on copies of
 * the options and the plan.
 */
#include "preview/preview_server.h"

#include <OpenImageIO/imagebufalgo.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/random.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "host/controls.h"
#include "plates/errors.h"
#include "plates/messages.h"
#include "plates/sample_image.h"
#include "preview/page_files.h"
#include "tool/frame_list.h"
#include "tool/output_sink.h"
#include "tool/render_engine.h"
#include "tool/render_sequence.h"
#include "tool/value_checks.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace speckwell::preview {
namespace {

// Both the address that is bound and the one the Host check compares with, so a browser that is
// sent to "localhost" instead is refused with 403.
constexpr char kLoopback[] = "127.0.0.1";
constexpr size_t kTokenBytes = 16;  // 128 bits
// A 1:1 view asks for at most this many pixels a side: a screen's worth.
constexpr int32_t kMaxCropSide = 8192;
// Clients whose newest request is remembered; beyond that the oldest is
// forgotten (its next request just renders).
constexpr size_t kMaxClients = 256;

// Each byte gives two hex digits, high half first (0xa7 becomes "a7"), so 16 bytes make a token of
// 32 characters that can stand in a URL or in HTML as they are.
std::string RandomToken() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  // getrandom may be interrupted or hand over fewer bytes than asked, so the loop goes on from
  // `got` until the array is full; any other failure throws rather than leave part of the token
  // unset.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw plates::ToolError("no random numbers for the preview's token: " +
                              std::generic_category().message(errno));
    }
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Whether `given` is `token`, in a time that does not depend on where they
// first differ.
bool SameToken(std::string_view given, std::string_view token) {
  // The length is no secret, so a different one may return early; it also keeps the loop below
  // from reading past the end of `given`.
  if (given.size() != token.size()) return false;
  unsigned char differ = 0;
  // Differences are gathered with OR and looked at once after the loop; leaving at the first
  // unequal byte would make the time depend on its place.
  for (size_t i = 0; i < token.size(); ++i) differ |= (given[i] ^ token[i]);
  return differ == 0;
}

// A folder of the server's own for the files it writes, removed with them.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string name = (fs::temp_directory_path() / "speckwell-preview-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable string, and creates the folder for
    // this user alone (mode 0700).
    if (::mkdtemp(name.data()) == nullptr) {
      throw plates::ToolError("the preview's temporary folder cannot be made in " +
                              plates::Quoted(fs::temp_directory_path().string()) + ": " +
                              std::generic_category().message(errno));
    }
    path_ = name;
  }
  ~ScratchFolder() {
    // The error code form keeps remove_all from throwing out of a destructor; a folder that cannot
    // be removed is left behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, under the files of the one still in use.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A request whose client has asked for something newer: dropped.
struct Superseded {};

// The newest request of each client, and its turn: one render of a client
// at a time, so that requests that came in meanwhile are dropped unrendered
// but for the newest.
struct ClientState {
  // Held by Render from before the layer is looked up until the answer is filled in; the wait for
  // it is where older requests of a client pile up and go stale.
  std::mutex turn;
  uint64_t newest = 0;  // under Generations' lock
};

// Remembers the highest generation seen for each client. One mutex guards the map, the order of
// arrival and the `newest` of each state, so a render in one thread can ask Stale while another
// thread records a newer request through Arrive.
class Generations {
 public:
  // Records `generation` of `client`; null when it is already superseded.
  std::shared_ptr<ClientState> Arrive(const std::string& client, uint64_t generation) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a null pointer for a client not seen before, and that is how the next
    // test tells a new client from a known one.
    std::shared_ptr<ClientState>& state = clients_[client];
    if (!state) {
      // The size already counts the entry just inserted, so the 257th client pushes one out. The
      // new client is not in `order_` yet and cannot be the one dropped, and `state` stays a valid
      // reference because erasing from a std::map leaves its other elements in place.
      if (clients_.size() > kMaxClients) {
        clients_.erase(order_.front());
        order_.erase(order_.begin());
      }
      // Clients are listed by first arrival and not moved on later requests, so the one forgotten
      // is the longest known, even if it is still active.
      order_.push_back(client);
      state = std::make_shared<ClientState>();
      state->newest = generation;
    }
    // With 7 as the newest, 6 is turned away, 7 passes again and 8 becomes the newest. Equal
    // numbers pass, so a client may send several requests under one generation.
    if (generation < state->newest) return nullptr;
    state->newest = generation;
    return state;
  }
  bool Stale(const ClientState& state, uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Strictly greater, to match Arrive: a request never makes itself stale, nor another of the
    // same generation.
    return state.newest > generation;
  }

 private:
  std::mutex mutex_;
  // Shared pointers, so that a render still running for a forgotten client keeps its state and the
  // mutex it holds.
  std::map<std::string, std::shared_ptr<ClientState>> clients_;
  std::vector<std::string> order_;
};

// A frame's layer as the plug-in takes it (the proxy or the crop, encoded),
// which depends on the frame and the view only: kept for the last few views,
// so that moving a control renders without reading, resizing or encoding.
struct CachedLayer {
  std::optional<plates::Plate> owned;  // a sequence's frame or a crop
  // Points at `owned` when that is set, else at a plate that must outlive the entry. Since it may
  // point into this very object, a copied or moved CachedLayer would refer to the wrong plate;
  // entries are built in place and shared by pointer.
  const plates::Plate* input = nullptr;
  tool::PreparedLayer layer;
};

// A small least-recently-used cache shared by all clients. Entries are const and handed out as
// shared pointers, so several renders can read one at once, and one pushed out during a render
// lives until that render lets go of it.
class LayerCache {
 public:
  using Entry = std::shared_ptr<const CachedLayer>;
  Entry Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      // Moves the hit to the front by relinking its node, which copies nothing and keeps the
      // iterator valid. The last entry is thereby the one unused for longest.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return nullptr;
  }
  void Put(const std::string& key, Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.emplace_front(key, std::move(entry));
    // The fifth entry pushes out the last one, which bounds the layers held here at four.
    if (entries_.size() > kKept) entries_.pop_back();
  }

 private:
  // A 4K frame's layer is some 200 MB in float.
  static constexpr size_t kKept = 4;
  std::mutex mutex_;
  std::list<std::pair<std::string, Entry>> entries_;
};

// Effect instances for the requests in flight: each request takes one of its
// variant, or a new one when all are busy, and gives it back.
class RendererPool {
 public:
  explicit RendererPool(const host::PluginLibrary& library) : library_(library) {}

  // Holds one renderer for a scope and returns it in the destructor, so a render that ends in an
  // exception, Superseded included, gives its instance back too. The pool has to outlive its
  // leases.
  class Lease {
   public:
    Lease(RendererPool& pool, std::string match, std::unique_ptr<tool::Renderer> renderer)
        : pool_(pool), match_(std::move(match)), renderer_(std::move(renderer)) {}
    ~Lease() { pool_.Return(match_, std::move(renderer_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    tool::Renderer& renderer() { return *renderer_; }

   private:
    RendererPool& pool_;
    std::string match_;
    std::unique_ptr<tool::Renderer> renderer_;
  };

  Lease Take(const std::string& match) {
    {
      std::lock_guard lock(mutex_);
      auto& free = free_[match];
      if (!free.empty()) {
        std::unique_ptr<tool::Renderer> renderer = std::move(free.back());
        free.pop_back();
        return Lease(*this, match, std::move(renderer));
      }
    }
    // Lease can be neither copied nor moved; returning it works because the object is built
    // directly in the caller's variable, and so its destructor runs just once.
    return Lease(*this, match, std::make_unique<tool::Renderer>(library_, match));
  }

 private:
  void Return(const std::string& match, std::unique_ptr<tool::Renderer> renderer) {
    if (!renderer) return;
    std::lock_guard lock(mutex_);
    free_[match].push_back(std::move(renderer));
  }

  const host::PluginLibrary& library_;
  std::mutex mutex_;
  // Idle renderers by match name. A leased one is moved out of the list, so no two requests share
  // an instance, and the pool grows to as many per variant as were busy at the same time.
  std::map<std::string, std::vector<std::unique_ptr<tool::Renderer>>> free_;
};

// The frame's output written by the tool's own writer, as `speckwell render`
// writes it, unless a newer request of the client came in meanwhile.
class PreviewSink : public tool::OutputSink {
 public:
  PreviewSink(const tool::Plan& plan, plates::PlateOptions options,
              std::function<bool()> superseded, std::function<void(const std::string&)> note)
      : plan_(plan),
        options_(std::move(options)),
        superseded_(std::move(superseded)),
        note_(std::move(note)) {}
  void Put(int64_t, const std::string& path, const plates::Plate& layer,
           const plates::EncodedPlate& encoded, host::Image8 rendered) override {
    // Asked after the effect has rendered and before anything is encoded or written, which saves
    // the cost of the PNG for an image its client no longer wants.
    if (superseded_()) throw Superseded{};
    plates::WritePlate(path, layer, plates::ApplyEffect(layer, encoded, rendered), options_,
                       plan_.formats, note_);
  }

 private:
  const tool::Plan& plan_;
  plates::PlateOptions options_;
  std::function<bool()> superseded_;
  std::function<void(const std::string&)> note_;
};

// An answer other than 200, with the reason as its text.
struct Refusal {
  // Not derived from std::exception, so the handler for general errors does not catch it; code
  // that throws it must run under the /render route's own catch.
  int status;
  std::string reason;
};

// A missing parameter and one given without a value both come back empty, and callers treat both
// as not given. The view points into the request and is valid as long as that is.
std::string_view Param(const httplib::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string_view() : std::string_view(it->second);
}

double NumberParam(std::string_view text, const char* name) {
  double value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must use up the whole text: "12px" stops at the p and is refused, where checking
  // `ec` alone would accept it as 12.
  if (ec != std::errc() || stop != text.data() + text.size() || text.empty()) {
    throw Refusal{400, std::string(name) + ": " + plates::Quoted(text) + " is not a number"};
  }
  return value;
}

// The type sets the range as well: from_chars reports a number that does not fit, and for an
// unsigned T it takes no minus sign, so "-1" is refused as a generation.
template <typename T>
T WholeParam(std::string_view text, const char* name) {
  T value = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || stop != text.data() + text.size() || text.empty()) {
    throw Refusal{400, std::string(name) + ": " + plates::Quoted(text) + " is not a whole number"};
  }
  return value;
}

// "X,Y,W,H" of the data window, each a whole number.
std::array<int32_t, 4> CropParam(std::string_view text) {
  std::array<int32_t, 4> values{};
  // For "10,20,300,200" the first three rounds cut at a comma and the fourth takes all that is
  // left, so a fifth number ends up in the last text ("200,5") and is refused by WholeParam.
  for (size_t i = 0; i < 4; ++i) {
    const size_t comma = i < 3 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) throw Refusal{400, "crop: X,Y,W,H expected"};
    values[i] = WholeParam<int32_t>(text.substr(0, comma), "crop");
    // On the last round comma + 1 is one more than the text holds, and remove_prefix must not be
    // given more than the size.
    text.remove_prefix(std::min(text.size(), comma + 1));
  }
  return values;
}

// The part of `plate` the effect applies to, cut to `crop` of its data
// window: the pixels keep their place in the display window, so the cut
// renders as a tile of the whole frame.
plates::Plate CropPlate(const plates::Plate& plate, const std::array<int32_t, 4>& crop) {
  const OIIO::ImageSpec& spec = plate.pixels().spec();
  const auto [x, y, w, h] = crop;
  // On a plate 1920 wide, x 1900 with w 20 just fits and w 21 does not. The sums are taken in 64
  // bits because x near the top of int32_t plus w would overflow.
  if (x < 0 || y < 0 || w < 1 || h < 1 || w > kMaxCropSide || h > kMaxCropSide ||
      int64_t(x) + w > spec.width || int64_t(y) + h > spec.height) {
    throw Refusal{400, "crop: " + std::to_string(w) + "x" + std::to_string(h) + " at " +
                           std::to_string(x) + "," + std::to_string(y) + " is not within the " +
                           tool::SizeText(spec.width, spec.height) + " plate"};
  }
  // The crop counts from the corner of the data window, the ROI in image coordinates with
  // exclusive ends: for a window that starts at 100, x 10 and w 50 give 110 to 160.
  const OIIO::ROI roi(spec.x + x, spec.x + x + w, spec.y + y, spec.y + y + h, spec.z, spec.z + 1, 0,
                      spec.nchannels);
  plates::Plate cut = plate;
  OIIO::ImageBuf& pixels = cut.parts[size_t(cut.part)];
  pixels = OIIO::ImageBufAlgo::crop(plate.pixels(), roi);
  // The plate keeps a spec of its own beside the pixel buffer, so it has to be given the cut's
  // origin and size or the two would disagree.
  OIIO::ImageSpec& stored = cut.specs[size_t(cut.part)];
  stored.x = roi.xbegin;
  stored.y = roi.ybegin;
  stored.width = w;
  stored.height = h;
  return cut;
}

std::string ReadWholeFile(const fs::path& path) {
  // A file that cannot be opened leaves the stream failed but not at its end, which the test below
  // turns into an error; an empty file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    throw plates::ToolError("the preview cannot read back " + plates::Quoted(path.string()));
  }
  return bytes;
}

// The parameters a render request may carry.
const std::set<std::string, std::less<>> kRenderParams = {
    "token",      "client", "gen",   "noise", "variant", "hue",  "lightness",
    "saturation", "grain",  "phase", "frame", "proxy",   "crop", "view"};

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127. The length limit keeps the keys of the client map small.
bool ValidClient(std::string_view client) {
  if (client.empty() || client.size() > 64) return false;
  for (char c : client) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// The library's server, with a stop that also holds before it listens.
class Listener : public httplib::Server {
 public:
  void Close() {
    // The exchange hands the socket to one caller only. Stop followed by the destructor closes
    // once; a second close could hit a descriptor number that has since been given to something
    // else.
    const socket_t socket = svr_sock_.exchange(INVALID_SOCKET);
    if (socket == INVALID_SOCKET) return;
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
  }
};

}  // namespace

// Members are destroyed in reverse order, so the server goes before the caches, the pool and the
// scratch folder its handlers use. `library` is only referred to and must outlive the server.
struct PreviewServer::State {
  PreviewOptions options;
  const host::PluginLibrary& library;
  std::string token = RandomToken();
  ScratchFolder scratch;
  tool::Plan plan;
  std::optional<tool::FrameList> frames;
  plates::ReadLimits limits;
  plates::RoadInputFile still;  // read for the plate path: the preview serves plate renders
  bool movie = false;
  int64_t width = 0, height = 0;  // of the first frame's data window
  std::vector<std::string> grain_kinds;
  RendererPool renderers{library};
  Generations generations;
  LayerCache layers;
  // Counts the renders to give each a file name of its own (render-1.png, render-2.png); atomic
  // because clients render at the same time.
  std::atomic<uint64_t> files{0};
  std::mutex notes_mutex;
  std::set<std::string> said;
  Listener server;
  int port = 0;

  State(PreviewOptions given, const host::PluginLibrary& lib)
      : options(std::move(given)), library(lib) {}

  void Load();
  void Route();
  std::string Info() const;
  void Render(const httplib::Request& req, httplib::Response& res);
  void Note(const std::string& note) {
    std::lock_guard lock(notes_mutex);
    // insert tells whether the note is new, so a remark that each render would repeat is printed
    // once in the server's life.
    if (said.insert(note).second) plates::Notice(note);
  }
};

// Runs once, before the port is bound, so a bad option or an unreadable input throws out of the
// constructor and nothing is served.
void PreviewServer::State::Load() {
  tool::RenderOptions& o = options.render;
  // Stands in for the output option while the plan and the frame list are made. Render gives each
  // result its own path in the same folder.
  o.output = (scratch.path() / "preview.#.png").string();
  plan = tool::MakePlan(o);
  limits = plates::ReadLimits{plan.formats, plan.memory_budget};
  std::error_code ec;
  int32_t movie_frames = 0;
  // Movie frames are counted only for a regular file with no frames chosen. The error code form
  // makes a path that does not exist simply skip this step instead of throwing here.
  if (o.frames.empty() && !o.input.empty() && fs::is_regular_file(o.input, ec)) {
    movie_frames = plates::CountMovieFrames(o.input, tool::ValueName(o.names, "input"), limits);
  }
  frames.emplace(o.input, o.output, o.frames, tool::ParseMissingFrames(o.missing, o.names),
                 movie_frames, o.names);
  if (frames->frames()) {
    plan.first_frame = frames->frames()->low();
    tool::PhaseOf(plan, frames->frames()->low());
    tool::PhaseOf(plan, frames->frames()->high());
  }
  frames->Check(false, limits);
  const std::string input_name = tool::ValueName(o.names, "input");
  // A single file or a movie is read once into `still` for the renders to share. For a sequence
  // `still` is left unread and frames are read as they are asked for.
  if (frames->sample()) {
    still.plate = plates::PlateFromImage(plates::MakeSampleImage());
  } else if (!frames->input_sequence()) {
    still.plate = plates::ReadPlate(o.input, input_name, plan.plate, 0, limits);
  }
  movie = frames->frames() && still.plate.movie_frames > 0;
  if (frames->input_sequence()) {
    // Read just for the size and dropped at the end of the block; the page is given this one size
    // for the whole sequence.
    const plates::Plate first =
        plates::ReadPlate(frames->InputPath(frames->SourceFrame(*frames->frame(0))), input_name,
                          plan.plate, 0, limits);
    width = first.pixels().spec().width;
    height = first.pixels().spec().height;
  } else {
    width = still.plate.pixels().spec().width;
    height = still.plate.pixels().spec().height;
  }
  // Which kinds use the Grain Size, as the plug-in tells a host.
  host::EffectInstance instance(library, plan.settings.match_name);
  // If the setup fails the list stays empty and the preview still starts.
  if (instance.SetupParameters().code == 0) {
    for (int32_t kind = 1; kind <= host::kKindCount; ++kind) {
      if (tool::GrainSizeEnabled(instance, kind)) grain_kinds.emplace_back(host::KindName(kind));
    }
  }
}

std::string PreviewServer::State::Info() const {
  const tool::RenderOptions& o = options.render;
  Json kinds = Json::array();
  for (int32_t kind = 1; kind <= host::kKindCount; ++kind) kinds.push_back(host::KindName(kind));
  // The words of `speckwell render` that the page does not set: the input,
  // the frames and the plate's options, as given at start.
  Json words = Json::array();
  // Pushes the option and its value as two separate words and leaves out an option whose value is
  // empty.
  const auto add = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    words.push_back(option);
    words.push_back(value);
  };
  add("-i", o.input);
  add("--frames", o.frames);
  if (o.missing != "error") add("--missing", o.missing);
  if (frames->frames()) {
    add("--phase-step", tool::FormatNumber(o.phase_step));
    add("--phase-frame", std::to_string(o.phase_frame));
  }
  if (o.colorspace != "auto") add("--colorspace", o.colorspace);
  add("--effect-space", o.effect_space);
  add("--ocio-config", o.ocio_config);
  add("--layer", o.layer);
  for (const std::string& format : o.allow_formats) add("--allow-format", format);
  // Stays null for a single image, so the page can tell it from a sequence that has one frame.
  Json frame_info = nullptr;
  if (frames->frames()) {
    frame_info = {{"count", frames->count()},
                  {"first", *frames->frame(0)},
                  {"last", *frames->frame(frames->count() - 1)}};
  }
  const Json info = {
      {"input", o.input.empty() ? "the built-in sample" : o.input},
      {"width", width},
      {"height", height},
      {"frames", frame_info},
      {"values",
       {{"noise", host::KindName(plan.settings.controls.noise_type)},
        {"variant", plan.settings.match_name == host::kFixedMatchName ? "fixed" : "float"},
        {"hue", o.values.hue},
        {"lightness", o.values.lightness},
        {"saturation", o.values.saturation},
        {"grain", o.values.grain_size},
        {"phase", o.values.phase}}},
      {"phase_step", o.phase_step},
      {"kinds", kinds},
      {"grain_kinds", grain_kinds},
      {"variants", Json::array({"float", "fixed"})},
      {"max_percent", host::kMaxPercent},
      {"max_grain", host::kMaxGrainSize},
      {"phase_min", host::kMinPhase},
      {"phase_max", host::kMaxPhase},
      {"command_words", words},
      {"output", frames->frames() ? "speckwell-preview.####.png" : "speckwell-preview.png"}};
  return info.dump();
}

void PreviewServer::State::Render(const httplib::Request& req, httplib::Response& res) {
  // An unknown name is refused, so a misspelt control gives an error and not an image rendered
  // with the starting value.
  for (const auto& [name, value] : req.params) {
    if (kRenderParams.find(name) == kRenderParams.end()) {
      throw Refusal{400, "unknown parameter " + plates::Quoted(name)};
    }
  }
  const std::string client(Param(req, "client"));
  if (!ValidClient(client)) throw Refusal{400, "client: 1 to 64 letters, digits or '-' expected"};
  const uint64_t generation = WholeParam<uint64_t>(Param(req, "gen"), "gen");
  // Recorded before the values are checked, so a newer request stops older ones even if it is
  // itself refused further down.
  const std::shared_ptr<ClientState> turn = generations.Arrive(client, generation);
  if (options.observe) options.observe(client, generation, PreviewOptions::Stage::kArrived);
  if (!turn) throw Superseded{};

  // Starts from the options given at launch, so a control the request leaves out keeps its
  // starting value.
  tool::RenderOptions o = options.render;
  tool::RenderValues& v = o.values;
  if (const auto text = Param(req, "noise"); !text.empty()) v.noise = text;
  if (const auto text = Param(req, "variant"); !text.empty()) v.variant = text;
  if (const auto text = Param(req, "hue"); !text.empty()) v.hue = NumberParam(text, "hue");
  if (const auto text = Param(req, "lightness"); !text.empty())
    v.lightness = NumberParam(text, "lightness");
  if (const auto text = Param(req, "saturation"); !text.empty())
    v.saturation = NumberParam(text, "saturation");
  if (const auto text = Param(req, "grain"); !text.empty())
    v.grain_size = NumberParam(text, "grain");
  if (const auto text = Param(req, "phase"); !text.empty()) v.phase = NumberParam(text, "phase");
  // Unlike the controls, this is set even when absent: a request without it renders at full size,
  // whatever proxy the server was started with.
  v.proxy = Param(req, "proxy");
  const std::string_view view = Param(req, "view");
  if (!view.empty() && view != "after" && view != "before") {
    throw Refusal{400, "view: after or before expected"};
  }
  // The plate as it is: the same path with nothing added.
  if (view == "before") v.hue = v.lightness = v.saturation = 0;
  std::optional<std::array<int32_t, 4>> crop;
  if (const auto text = Param(req, "crop"); !text.empty()) {
    if (!v.proxy.empty()) throw Refusal{400, "crop: cannot be combined with proxy"};
    crop = CropParam(text);
  }
  // Counts positions in the frame list, from 0, and not frame numbers: for frames 101 to 110,
  // index 0 means 101. Without the parameter the first frame is rendered.
  int64_t index = 0;
  if (const auto text = Param(req, "frame"); !text.empty()) {
    index = WholeParam<int64_t>(text, "frame");
    if (index < 0 || index >= frames->count()) {
      throw Refusal{400, "frame: " + std::to_string(index) + " is not within the " +
                             std::to_string(frames->count()) + " frame(s)"};
    }
  }

  tool::Plan request_plan = plan;
  request_plan.settings = tool::CheckRenderValues(v, o.names);
  request_plan.phase = v.phase;
  const std::optional<int32_t> frame = frames->frame(index);
  tool::PhaseOf(request_plan, frame);

  // The order matters: wait first, then ask whether the request is still wanted. If 1 is rendering
  // while 2 and 3 wait, 2 finds that 3 is the newest and gives up, and 3 renders. Asked before the
  // wait, 2 would still count as current at the moment it arrived.
  const std::lock_guard my_turn(turn->turn);
  if (generations.Stale(*turn, generation)) throw Superseded{};
  // Taken after the wait, so queued requests do not each tie up an effect instance.
  RendererPool::Lease lease = renderers.Take(request_plan.settings.match_name);
  // Holds just what the layer depends on: the frame, the proxy and the crop. The controls and the
  // before/after view are left out, so changing them finds the same layer. Anything else that
  // comes to affect the prepared layer must be added here.
  const std::string key =
      std::to_string(index) + " " + v.proxy + " " + std::string(Param(req, "crop"));
  LayerCache::Entry layer = layers.Find(key);
  if (!layer) {
    auto made = std::make_shared<CachedLayer>();
    const tool::FrameJob job{o, request_plan, *frames, limits, still, movie};
    plates::Plate own;
    bool held = false;
    const plates::Plate& input = tool::FrameInput(job, frame, own, held);
    // `own` dies with this block, so a plate read into it must move into the entry; a crop is a
    // plate of its own already. Any other input is kept as a plain pointer.
    if (crop) {
      made->owned = CropPlate(input, *crop);
    } else if (&input == &own) {
      made->owned = std::move(own);
    }
    // Taken only after `owned` is filled, because the address must be that of the final plate
    // inside the entry.
    made->input = made->owned ? &*made->owned : &input;
    made->layer = tool::PrepareLayer(request_plan, *made->input);
    layer = made;
    layers.Put(key, layer);
  }
  plates::PlateOptions plate_options = request_plan.plate;
  plate_options.provenance = tool::FrameProvenance(request_plan, o, frame);
  PreviewSink sink(
      request_plan, plate_options,
      [&] {
        // The observer is called before the generation is compared, so a request that arrives
        // during the call already makes this one stale.
        if (options.observe) options.observe(client, generation, PreviewOptions::Stage::kRendered);
        return generations.Stale(*turn, generation);
      },
      [this](const std::string& note) { Note(note); });
  const fs::path out = scratch.path() / ("render-" + std::to_string(++files) + ".png");
  tool::RenderLayer(lease.renderer(), request_plan, *layer->input, layer->layer, frame, 0,
                    out.string(), "the preview", sink);
  std::string bytes = ReadWholeFile(out);
  // A failed removal does not spoil the answer; the file then stays until the scratch folder is
  // removed.
  std::error_code ec;
  fs::remove(out, ec);
  if (frame) res.set_header("X-Speckwell-Frame", std::to_string(*frame));
  res.set_content(std::move(bytes), "image/png");
}

// Needs the final port, which becomes part of the Host text the handlers compare with, so it is
// called after the bind and before Serve.
void PreviewServer::State::Route() {
  const std::string host = kLoopback + (":" + std::to_string(port));
  // Every answer, refused or not: no caching, no sniffing, no address with
  // the token leaking through a referrer, and no framing by another site.
  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});
  // Runs ahead of the routes, and an answer marked Handled never reaches them. The script, the
  // style sheet and /info therefore need the token as much as /render does.
  server.set_pre_routing_handler([this, host](const httplib::Request& req, httplib::Response& res) {
    const auto refuse = [&](int status, const std::string& reason) {
      res.status = status;
      res.set_content(reason, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    };
    // A page of another site that resolves its own name to 127.0.0.1 sends
    // its own name here (DNS rebinding).
    if (req.get_header_value("Host") != host) {
      return refuse(403, "the Host header is not " + host);
    }
    if (!SameToken(Param(req, "token"), token)) return refuse(403, "missing or wrong token");
    if (req.method != "GET" && req.method != "HEAD") return refuse(405, "only GET is served");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // Superseded renders are the normal course of dragging a slider.
    if (res.status < 400 || res.status == 409) return;
    // The path only: the query holds the token.
    plates::Notice("preview: " + std::to_string(res.status) + " " + req.method + " " +
                   plates::Quoted(req.path) + ": " + res.body);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // A refusal that already has its reason as text keeps it; only an answer without a body, such
    // as an unknown path, gets one here.
    if (res.body.empty()) {
      res.set_content(res.status == 404 ? "no such page" : "refused", "text/plain");
    }
  });
  // With default-src 'none' a browser blocks whatever is not listed, so a page that starts to use
  // another kind of resource, a font for instance, needs a directive added here.
  const std::string page_policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
      "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  server.Get("/", [this, page_policy](const httplib::Request&, httplib::Response& res) {
    std::string page(kPageHtml);
    // The token is 32 hex digits: nothing in it needs escaping.
    for (size_t at; (at = page.find("@TOKEN@")) != std::string::npos;) page.replace(at, 7, token);
    res.set_header("Content-Security-Policy", page_policy);
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Get("/preview.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPageScript, "text/javascript; charset=utf-8");
  });
  server.Get("/preview.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPageStyle, "text/css; charset=utf-8");
  });
  server.Get("/info", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Info(), "application/json");
  });
  server.Get("/render", [this](const httplib::Request& req, httplib::Response& res) {
    // Refusal and Superseded need clauses of their own, as the last one takes only std::exception.
    // UsageError stands before that one because the first clause that matches wins, and a bad
    // value should give 400 and not 500.
    try {
      Render(req, res);
    } catch (const Refusal& refusal) {
      res.status = refusal.status;
      res.set_content(refusal.reason, "text/plain");
    } catch (const Superseded&) {
      // The logger above leaves out this status, so the two must change together.
      res.status = 409;
      res.set_content("superseded", "text/plain");
    } catch (const plates::UsageError& e) {
      res.status = 400;
      res.set_content(e.what(), "text/plain");
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(e.what(), "text/plain");
    }
  });
}

PreviewServer::PreviewServer(PreviewOptions options, const host::PluginLibrary& library)
    : state_(std::make_unique<State>(std::move(options), library)) {
  state_->Load();
  const int asked = state_->options.port;
  if (asked < 0 || asked > 65535) {
    throw plates::UsageError("--port: " + std::to_string(asked) + " is out of range 0 to 65535");
  }
  // Port 0 lets the system pick a free one, whose number must be kept for the Host check and the
  // URL.
  if (asked == 0) {
    state_->port = state_->server.bind_to_any_port(kLoopback);
    if (state_->port <= 0)
      throw plates::ToolError("the preview cannot listen on " + std::string(kLoopback));
  } else {
    if (!state_->server.bind_to_port(kLoopback, asked)) {
      throw plates::ToolError("the preview cannot listen on " + std::string(kLoopback) + ":" +
                              std::to_string(asked) + " (in use?)");
    }
    state_->port = asked;
  }
  state_->Route();
}

PreviewServer::~PreviewServer() { Stop(); }

int PreviewServer::port() const { return state_->port; }
// The same text as the Host header the routes insist on, so an address built from it passes that
// check.
std::string PreviewServer::authority() const {
  return kLoopback + (":" + std::to_string(state_->port));
}
std::string PreviewServer::url() const { return "http://" + authority() + "/?token=" + token(); }
const std::string& PreviewServer::token() const { return state_->token; }

// Blocks the calling thread until the socket is closed, so Stop has to come from another thread or
// from a handler.
void PreviewServer::Serve() { state_->server.listen_after_bind(); }
void PreviewServer::Stop() {
  // The listening loop ends once its socket is closed, whether it has
  // started yet or not.
  state_->server.Close();
}

}  // namespace speckwell::preview
