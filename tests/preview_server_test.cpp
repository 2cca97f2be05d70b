// The preview server over real HTTP on 127.0.0.1: who may ask, what it
// serves, that its renders are the tool's own bytes, and that a newer request
// of a client drops an older one.
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "preview/preview_server.h"
#include "support/child_process.h"
#include "support/loaded_plugin.h"
#include "support/temp_dir.h"
#include "tool/render_sequence.h"

namespace fs = std::filesystem;

namespace speckwell::test {
namespace {

// An opaque RGB plate with structure in every channel.
void WritePlate(const fs::path& path, int w, int h, int seed = 0) {
  // Each sample is a whole number over 255, so it lands on an exact 8-bit value. The seed moves
  // red by 31 and blue by 1 per step while green ignores it: at pixel 0,0 seed 1001 gives red 55
  // and seed 1002 gives red 86, so neighbouring frames of a sequence can be told apart.
  OIIO::ImageBuf buf(OIIO::ImageSpec(w, h, 3, OIIO::TypeDesc::UINT8));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float px[3] = {float((x * 7 + seed * 31) % 256) / 255.0f,
                           float((y * 5 + x) % 256) / 255.0f, float((x * y + seed) % 256) / 255.0f};
      buf.setpixel(x, y, px);
    }
  }
  // A fatal assertion in a void helper returns from the helper only; the test that called it fails
  // but runs on.
  ASSERT_TRUE(buf.write(path.string())) << buf.geterror();
}

std::string FileBytes(const fs::path& path) { return Slurp(path); }

// The pixels of a PNG held in memory or on disk, as 8-bit samples.
std::vector<unsigned char> Pixels(const OIIO::ImageBuf& buf) {
  // The samples come out tightly packed in the buffer's own channel count and without its origin.
  // Two images of different width, height or channels can still give equal lengths, so callers
  // compare images they expect to share a shape.
  const OIIO::ImageSpec& spec = buf.spec();
  std::vector<unsigned char> px(size_t(spec.width) * size_t(spec.height) * size_t(spec.nchannels));
  EXPECT_TRUE(buf.get_pixels(buf.roi(), OIIO::TypeDesc::UINT8, px.data()));
  return px;
}

// Goes through a file of a fixed name, which the next call overwrites. The returned samples are a
// copy and outlive it, but two calls on one folder must not overlap.
std::vector<unsigned char> DecodePng(const std::string& bytes, const fs::path& scratch) {
  const fs::path path = scratch / "decoded.png";
  {
    // The inner block closes the stream, and so flushes it, before the file is read back.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  OIIO::ImageBuf buf(path.string());
  // The third argument forces the pixels into the buffer's own memory instead of leaving them to
  // OpenImageIO's image cache, which is keyed by file name and could answer with the pixels of an
  // earlier decoded.png.
  EXPECT_TRUE(buf.read(0, 0, true)) << buf.geterror();
  return Pixels(buf);
}

// A server of the test's own, serving on a thread until the test ends.
class Served {
 public:
  // Tests read the port and connect as soon as this returns, with no wait for the thread to reach
  // Serve.
  explicit Served(preview::PreviewOptions options)
      : server_(std::move(options), Plugin()), thread_([this] { server_.Serve(); }) {}
  // Also runs when a fatal assertion leaves a test early. Stop has to come first, since the join
  // waits for Serve to return, and the join cannot be left out, since destroying a joinable
  // std::thread ends the process.
  ~Served() {
    server_.Stop();
    thread_.join();
  }
  preview::PreviewServer& server() { return server_; }

  // A client bound in time, with the Host header a browser sends.
  httplib::Client Client() {
    // Every call makes a new client, so requests sent from several threads share no connection.
    httplib::Client client("127.0.0.1", server_.port());
    client.set_connection_timeout(5);
    // Longer than the 30 seconds for which a Gate may hold a render, so a held request is answered
    // before its client gives up.
    client.set_read_timeout(60);
    return client;
  }
  // `query` with the token.
  std::string Q(const std::string& query) {
    // An empty query gives "token=..." and "a=1" gives "a=1&token=...", so the result can follow a
    // "?" or a "&" directly.
    return query + (query.empty() ? "" : "&") + "token=" + server_.token();
  }
  httplib::Result Get(const std::string& path_and_query) {
    return Client().Get(path_and_query.c_str());
  }

 private:
  // Declared before the thread because members are built in this order, and the thread uses the
  // server from its first moment.
  preview::PreviewServer server_;
  std::thread thread_;
};

// Gives each test a folder of its own, a plate to serve and a reference to hold the answers
// against: Rendered runs the sequence renderer in this process on the same options the server was
// given.
class PreviewServerTest : public ::testing::Test {
 protected:
  TempDir scratch_{"preview"};
  // Initialized from scratch_, so it must stay below it.
  fs::path dir_ = scratch_.path();

  // Writes plate.png anew on every call; a second call with another size would change the input of
  // a server already started on it.
  preview::PreviewOptions StillOptions(int w = 96, int h = 64) {
    WritePlate(dir_ / "plate.png", w, h);
    preview::PreviewOptions options;
    options.render.input = (dir_ / "plate.png").string();
    return options;
  }

  // What `speckwell render` writes for these options with `output`.
  std::string Rendered(tool::RenderOptions options, const std::string& name) {
    // The options are a copy, so the caller's keep their output. With a pattern such as
    // out.####.png the frames go to numbered files, which the caller has to read itself; the bytes
    // returned here are then of no use.
    options.output = (dir_ / name).string();
    tool::RenderSequence(options, Plugin());
    return FileBytes(dir_ / name);
  }
};

// Runs one table of requests against one server, grouped by the answer expected: served, refused
// for token or host, wrong method, unknown path, and bad parameters.
TEST_F(PreviewServerTest, RefusesWhatIsNotItsOwnPageOrToken) {
  Served served(StillOptions());
  const std::string token = served.server().token();
  std::string wrong = token;
  // Changes one character whatever it was, so the wrong token keeps the right length and differs
  // in a single place.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string target;
    std::string host;  // the Host header; empty: the printed one
    std::string method;
    int status;
  };
  // A complete, valid render query. Most of the 400 cases add a fault to it, so the refusal comes
  // from that addition and not from something left out.
  const std::string good = "client=t&gen=1&token=" + token;
  // The plate is 96 by 64, so a crop of 90,0,10,10 would end at column 100 and is out of bounds. A
  // still has frame index 0 alone, which makes frame=1 an error. The token has 32 characters: the
  // cut to 31 and the added "0" test a prefix and an extension of it.
  const std::vector<Case> cases = {
      {"/?token=" + token, "", "GET", 200},
      {"/preview.js?token=" + token, "", "GET", 200},
      {"/info?token=" + token, "", "GET", 200},
      {"/render?" + good, "", "GET", 200},
      {"/", "", "GET", 403},
      {"/?token=", "", "GET", 403},
      {"/?token=" + wrong, "", "GET", 403},
      {"/?token=" + token.substr(0, 31), "", "GET", 403},
      {"/?token=" + token + "0", "", "GET", 403},
      // DNS rebinding: another name that resolves here.
      {"/?token=" + token, "localhost:" + std::to_string(served.server().port()), "GET", 403},
      {"/?token=" + token, "evil.example", "GET", 403},
      {"/?token=" + token, "127.0.0.1", "GET", 403},
      {"/?token=" + token, "", "POST", 405},
      {"/etc/passwd?token=" + token, "", "GET", 404},
      {"/../../../etc/passwd?token=" + token, "", "GET", 404},
      {"/render/../info?token=" + token, "", "GET", 404},
      {"/render?" + good + "&input=/etc/passwd", "", "GET", 400},
      {"/render?" + good + "&hue=abc", "", "GET", 400},
      {"/render?" + good + "&hue=5000", "", "GET", 400},
      {"/render?" + good + "&noise=bogus", "", "GET", 400},
      {"/render?" + good + "&variant=%2Fetc%2Fpasswd", "", "GET", 400},
      {"/render?" + good + "&frame=1", "", "GET", 400},
      {"/render?" + good + "&proxy=2/1", "", "GET", 400},
      {"/render?" + good + "&crop=90,0,10,10", "", "GET", 400},
      {"/render?" + good + "&crop=0,0,10", "", "GET", 400},
      {"/render?" + good + "&crop=0,0,10,10&proxy=1/2", "", "GET", 400},
      {"/render?" + good + "&view=sideways", "", "GET", 400},
      {"/render?client=t&token=" + token, "", "GET", 400},
      {"/render?client=a%2Fb&gen=1&token=" + token, "", "GET", 400},
  };
  for (const Case& c : cases) {
    httplib::Client client = served.Client();
    httplib::Headers headers;
    if (!c.host.empty()) headers.emplace("Host", c.host);
    const httplib::Result res = c.method == "GET" ? client.Get(c.target.c_str(), headers)
                                                  : client.Post(c.target.c_str(), headers, "", "");
    // A result without a response must not be dereferenced, so a failed connection ends the whole
    // table here.
    ASSERT_TRUE(res) << c.target << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status)
        << c.method << " " << c.target << " Host " << c.host << ": " << res->body;
    // Lines of a passwd file carry "root:", so its absence shows that no such file was echoed. The
    // token is looked for in refusals only, because the served page rightly contains it.
    if (c.status >= 400) {
      EXPECT_EQ(res->body.find("root:"), std::string::npos) << c.target;
      EXPECT_EQ(res->body.find(token), std::string::npos) << "the token in a refusal";
    }
  }
}

TEST_F(PreviewServerTest, PageCarriesItsTokenAndAPolicyOfItsOwn) {
  Served served(StillOptions());
  const httplib::Result res = served.Get("/?token=" + served.server().token());
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("preview.js?token=" + served.server().token()), std::string::npos);
  EXPECT_EQ(res->body.find("@TOKEN@"), std::string::npos);
  // Searches the whole page text, so even a comment or a namespace that mentions a web address
  // fails this.
  EXPECT_EQ(res->body.find("http"), std::string::npos) << "the page fetches nothing from outside";
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // Two servers never share a token.
  Served other(StillOptions());
  EXPECT_NE(other.server().token(), served.server().token());
  // The short and long tokens of the refusal test are cut for this length.
  EXPECT_EQ(served.server().token().size(), 32u);
}

// Each case states the look twice, as a query and as values set by hand, and compares the served
// body with the file rendered from the values byte for byte. Equal pixels in a differently encoded
// PNG would not pass.
TEST_F(PreviewServerTest, RendersAreTheToolsOwnFiles) {
  preview::PreviewOptions options = StillOptions(200, 120);
  Served served(options);
  struct Case {
    std::string query;
    tool::RenderValues values;
  };
  // Takes every value, including those a query omits. The cases thereby also pin what an absent
  // parameter means here: variant float, grain 1, phase 0 and no proxy.
  const auto values = [](std::string noise, double hue, double light, double sat,
                         std::string variant, double grain, double phase, std::string proxy) {
    tool::RenderValues v;
    v.noise = noise;
    v.hue = hue;
    v.lightness = light;
    v.saturation = sat;
    v.variant = variant;
    v.grain_size = grain;
    v.phase = phase;
    v.proxy = proxy;
    return v;
  };
  const std::vector<Case> cases = {
      {"noise=uniform&hue=40&lightness=10&saturation=5",
       values("uniform", 40, 10, 5, "float", 1, 0, "")},
      {"noise=grain&hue=20&lightness=30&saturation=0&grain=2.5&phase=45",
       values("grain", 20, 30, 0, "float", 2.5, 45, "")},
      {"noise=smooth&hue=0&lightness=60&saturation=20&variant=fixed&phase=-30",
       values("smooth", 0, 60, 20, "fixed", 1, -30, "")},
      {"noise=coarse&hue=15&lightness=15&saturation=15&grain=3&proxy=1/3",
       values("coarse", 15, 15, 15, "float", 3, 0, "1/3")},
      {"noise=squared&hue=33.3&lightness=0&saturation=12.5&proxy=2/5",
       values("squared", 33.3, 0, 12.5, "float", 1, 0, "2/5")},
  };
  int n = 0;
  for (const Case& c : cases) {
    // All cases share client "v", so the generation has to rise with each request or the server
    // would drop it as older. The same number then names the reference file.
    const httplib::Result res =
        served.Get("/render?client=v&gen=" + std::to_string(++n) + "&" + served.Q(c.query));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << c.query << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    tool::RenderOptions render = options.render;
    render.values = c.values;
    const std::string expected = Rendered(render, "expected" + std::to_string(n) + ".png");
    // Compared inside EXPECT_TRUE so that a mismatch prints sizes and not two binary files.
    EXPECT_TRUE(res->body == expected) << c.query << ": " << res->body.size() << " bytes served, "
                                       << expected.size() << " written by render";
  }
}

TEST_F(PreviewServerTest, ACropIsATileOfTheWholeFrame) {
  preview::PreviewOptions options = StillOptions(160, 100);
  options.render.values.noise = "cubic";
  options.render.values.lightness = 50;
  options.render.values.hue = 25;
  Served served(options);
  // The crop is x, y, width, height: 37,21,64,48 covers columns 37 to 100 and rows 21 to 68.
  const httplib::Result res = served.Get("/render?client=c&gen=1&crop=37,21,64,48&" + served.Q(""));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::vector<unsigned char> served_px = DecodePng(res->body, dir_);

  // The same region cut from the input and rendered as a tile of the frame.
  OIIO::ImageBuf input((dir_ / "plate.png").string());
  // ROI ends are exclusive, hence 37 + 64 and 21 + 48. The cut also moves the region's origin to
  // 0,0, so the tile is written as an ordinary 64 by 48 image that no longer knows its place.
  OIIO::ImageBuf cut = OIIO::ImageBufAlgo::cut(input, OIIO::ROI(37, 37 + 64, 21, 21 + 48));
  ASSERT_TRUE(cut.write((dir_ / "tile-in.png").string())) << cut.geterror();
  tool::RenderOptions tile = options.render;
  tile.input = (dir_ / "tile-in.png").string();
  // Restores the place the cut lost: the tile's corner within the full 160 by 100 frame.
  tile.values.tile = "37,21";
  tile.values.frame_size = "160,100";
  Rendered(tile, "tile-out.png");
  OIIO::ImageBuf tile_out((dir_ / "tile-out.png").string());
  EXPECT_TRUE(served_px == Pixels(tile_out)) << "the crop differs from --tile's render";

  // And the same pixels as the whole frame's render has there.
  Rendered(options.render, "whole.png");
  OIIO::ImageBuf whole((dir_ / "whole.png").string());
  // The same region as above with its ends worked out, 101 and 69.
  OIIO::ImageBuf whole_cut = OIIO::ImageBufAlgo::cut(whole, OIIO::ROI(37, 101, 21, 69));
  EXPECT_TRUE(served_px == Pixels(whole_cut)) << "the crop differs from the whole frame's";
}

TEST_F(PreviewServerTest, BeforeIsThePlateItself) {
  preview::PreviewOptions options = StillOptions();
  // A strong look, so a "before" view that still applied it could not match the plate.
  options.render.values.hue = 80;
  options.render.values.lightness = 80;
  Served served(options);
  const httplib::Result after = served.Get("/render?client=b&gen=1&" + served.Q(""));
  const httplib::Result before = served.Get("/render?client=b&gen=2&view=before&" + served.Q(""));
  ASSERT_TRUE(after && before);
  ASSERT_EQ(before->status, 200) << before->body;
  OIIO::ImageBuf plate((dir_ / "plate.png").string());
  EXPECT_TRUE(DecodePng(before->body, dir_) == Pixels(plate));
  EXPECT_FALSE(DecodePng(after->body, dir_) == Pixels(plate)) << "the effect changed nothing";
}

TEST_F(PreviewServerTest, FramesOfASequenceTakeRendersPhase) {
  // The frame number is the seed, so serving the wrong frame shows in the pixels.
  for (int f = 1001; f <= 1003; ++f) {
    WritePlate(dir_ / ("seq." + std::to_string(f) + ".png"), 64, 40, f);
  }
  preview::PreviewOptions options;
  options.render.input = (dir_ / "seq.####.png").string();
  options.render.values.noise = "linear";
  options.render.values.lightness = 40;
  options.render.phase_step = 20;
  options.render.phase_frame = 1001;
  Served served(options);
  const httplib::Result info = served.Get("/info?" + served.Q("a=1"));
  ASSERT_TRUE(info);
  // Matches the text exactly, so key order and the lack of spaces count.
  EXPECT_NE(info->body.find(R"("frames":{"count":3,"first":1001,"last":1003})"), std::string::npos)
      << info->body;
  Rendered(options.render, "out.####.png");
  for (int index = 0; index < 3; ++index) {
    // The query takes an index from 0, not a file's number: index 2 is frame 1003. The response
    // header below reports the number.
    const httplib::Result res = served.Get("/render?client=s&gen=" + std::to_string(index + 1) +
                                           "&frame=" + std::to_string(index) + "&" + served.Q(""));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("X-Speckwell-Frame"), std::to_string(1001 + index));
    EXPECT_TRUE(res->body == FileBytes(dir_ / ("out." + std::to_string(1001 + index) + ".png")))
        << "frame " << 1001 + index;
  }
}

// Holds the render of generation 1 of client "slow" once it has rendered,
// until generation 2 of the same client has come in.
class Gate {
 public:
  void See(const std::string& client, uint64_t generation, preview::PreviewOptions::Stage stage) {
    // Other clients return before the lock and are not held up by the gate.
    if (client != "slow") return;
    std::unique_lock lock(mutex_);
    if (stage == preview::PreviewOptions::Stage::kArrived && generation == 2) {
      newer_arrived_ = true;
      changed_.notify_all();
    }
    if (stage == preview::PreviewOptions::Stage::kRendered && generation == 1) {
      // Set before waiting, so the test thread learns that generation 1 has rendered and is parked
      // here.
      held_ = true;
      changed_.notify_all();
      // Waiting releases the mutex, which lets generation 2 enter See on another thread and set
      // the flag. The predicate covers an arrival that came earlier, and after 30 seconds the
      // render goes on, so a failure does not hang the test.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return newer_arrived_; });
    }
  }
  // Returns false if generation 1 has not reached the gate within 30 seconds.
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }

 private:
  std::mutex mutex_;
  // Serves both waits, for held_ and for newer_arrived_, so wakeups go to all waiters and each
  // checks its own flag.
  std::condition_variable changed_;
  // Guarded by mutex_ and never reset, so a Gate is good for one pair of generations.
  bool held_ = false, newer_arrived_ = false;
};

TEST_F(PreviewServerTest, ANewerRequestDropsAnOlderOne) {
  preview::PreviewOptions options = StillOptions();
  // Declared before the server, so it is destroyed after it; the callback keeps a reference to it.
  Gate gate;
  options.observe = [&gate](const std::string& client, uint64_t generation,
                            preview::PreviewOptions::Stage stage) {
    gate.See(client, generation, stage);
  };
  Served served(options);
  // Generation 1 renders and is held before encoding until generation 2 of
  // the same client has come in; then 1 is dropped, and 2, which waited for
  // its client's turn, renders. Another client is not held by either.
  auto older = std::async(std::launch::async, [&] {
    return served.Get("/render?client=slow&gen=1&hue=10&" + served.Q(""));
  });
  // Fixes the order: nothing else is sent until generation 1 has rendered.
  ASSERT_TRUE(gate.WaitHeld());
  // Sent while "slow" is still parked, and before the request that frees it. If this client had to
  // wait for the other, the gate would time out, generation 1 would finish undropped, and the 409
  // expected below would fail.
  const httplib::Result other = served.Get("/render?client=other&gen=1&hue=10&" + served.Q(""));
  const httplib::Result newer = served.Get("/render?client=slow&gen=2&hue=20&" + served.Q(""));
  const httplib::Result old = older.get();
  ASSERT_TRUE(old && newer && other);
  EXPECT_EQ(other->status, 200) << other->body;
  EXPECT_EQ(newer->status, 200) << newer->body;
  EXPECT_EQ(old->status, 409) << old->body;
  EXPECT_EQ(newer->get_header_value("Content-Type"), "image/png");
  // A request that arrives after a newer one is not rendered at all.
  const httplib::Result late = served.Get("/render?client=slow&gen=1&hue=30&" + served.Q(""));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
}

TEST_F(PreviewServerTest, ConcurrentClientsGetTheirOwnRenders) {
  preview::PreviewOptions options = StillOptions(128, 80);
  Served served(options);
  constexpr int kClients = 6;
  constexpr int kRounds = 3;
  // Hue is 5 * c + r with r below 3, so no two pairs share it (client 5, round 2 gives 27) and an
  // answer sent to the wrong client cannot pass as the right one.
  const auto query = [](int c, int r) {
    return "noise=" + std::string(c % 2 ? "smooth" : "uniform") +
           "&hue=" + std::to_string(5 * c + r) + "&lightness=" + std::to_string(10 + r);
  };
  // Each answer against the same request made alone.
  std::vector<std::vector<std::string>> expected(kClients, std::vector<std::string>(kRounds));
  // One client makes all the references in turn, so its generations run on from 1 to 18.
  for (int c = 0; c < kClients; ++c) {
    for (int r = 0; r < kRounds; ++r) {
      const httplib::Result res =
          served.Get("/render?client=ref&gen=" + std::to_string(c * kRounds + r + 1) + "&" +
                     served.Q(query(c, r)));
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      expected[size_t(c)][size_t(r)] = res->body;
    }
  }
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int c = 0; c < kClients; ++c) {
    // The loop variable is captured by value because it changes while the tasks run; what is
    // captured by reference outlives them. Each task uses its own client name, so generations can
    // start from 1 again.
    runs.push_back(std::async(std::launch::async, [&, c] {
      std::vector<std::string> got;
      for (int r = 0; r < kRounds; ++r) {
        const httplib::Result res =
            served.Get("/render?client=c" + std::to_string(c) + "&gen=" + std::to_string(r + 1) +
                       "&" + served.Q(query(c, r)));
        // Fatal assertions cannot be used in a lambda that returns a value, so a failure becomes a
        // text no PNG equals and is reported by the comparison below.
        got.push_back(res && res->status == 200 ? res->body : "failed");
      }
      return got;
    }));
  }
  for (int c = 0; c < kClients; ++c) {
    const std::vector<std::string> got = runs[size_t(c)].get();
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(got[size_t(r)] == expected[size_t(c)][size_t(r)])
          << "client " << c << " round " << r;
    }
  }
}

// The command as users run it: the address on stdout, one line per refused
// request on stderr (never the token), and Ctrl-C ends it with status 0.
TEST_F(PreviewServerTest, CommandServesUntilInterrupted) {
  WritePlate(dir_ / "plate.png", 48, 32);
  Launch launch;
  launch.program = SPECKWELL_CLI_PATH;
  launch.args = {"preview", "-i", (dir_ / "plate.png").string(), "--hue", "30"};
  const pid_t pid = Start(launch, dir_ / "out.txt", dir_ / "err.txt");
  std::string url;
  // Polls for at most 300 * 50 ms, about 15 seconds.
  for (int i = 0; i < 300 && url.empty(); ++i) {
    const std::string out = Slurp(dir_ / "out.txt");
    // Waits for the newline, so a half-written line is not taken for the address and its port or
    // token cut short.
    if (out.find('\n') != std::string::npos) url = out.substr(0, out.find('\n'));
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(url.empty()) << "no address printed; stderr: " << Slurp(dir_ / "err.txt");
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const size_t slash = url.find('/', prefix.size());
  // The port lies between the prefix and the next slash: with 17 characters of prefix and port
  // 40123, the slash is at 22 and five digits are taken.
  const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  // Takes everything after "token=", so the token must end the line.
  const std::string token = url.substr(url.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  const httplib::Result page = client.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Client and generation are valid, leaving the token as the reason for the refusal.
  const httplib::Result refused = client.Get("/render?token=nope&client=x&gen=1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const int status = WaitBounded(pid, std::chrono::seconds(30));
  EXPECT_EQ(status, 0);
  // Read after the process has ended, so its closing message is in the file.
  const std::string err = Slurp(dir_ / "err.txt");
  // The logged path stops before the query, which is where a token would appear.
  EXPECT_NE(err.find("speckwell: note: preview: 403 GET '/render': missing or wrong token\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(token), std::string::npos) << "the token went to the log";
  EXPECT_NE(err.find("preview: stopped"), std::string::npos) << err;
}

}  // namespace
}  // namespace speckwell::test
