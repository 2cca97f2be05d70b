// Image files that are truncated, corrupted or made to do harm: each ends in
// one line naming the file and no output; never a crash, a hang or an
// allocation of what a header claims.
#ifdef SPECKWELL_HAVE_OIIO

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/faults.h"

namespace speckwell::test {
namespace {

// Small valid files of each format, then truncated and corrupted copies:
// reading one either fails with one line naming the input (exit 1, no output)
// or, when the damage leaves a readable image, renders it. Never a crash, and
// a truncated file passes only if what was cut off held no pixels.
TEST_F(FaultsTest, DamagedImageFilesEndInAClearError) {
  const Img pattern = Pattern(23, 17);
  int failures = 0, successes = 0;
  for (const std::string ext : {"png", "tif", "exr"}) {
    const fs::path valid = root_ / ("valid." + ext);
    Write(valid, pattern);
    const std::string bytes = Slurp(valid);
    ASSERT_GT(bytes.size(), 64u);
    const Outcome good = Tool({"render", "-i", valid.string(), "-o", P("good.png"), "--hue", "15"});
    ASSERT_EQ(good.status, 0) << good.err;
    const std::optional<Img> rendered = Decode(P("good.png"));
    ASSERT_TRUE(rendered.has_value());
    fs::remove(P("good.png"));

    struct Damaged {
      std::string name;
      std::string bytes;
      bool truncated;
    };
    std::vector<Damaged> damaged;
    for (size_t cut : {size_t(0), size_t(5), size_t(8), size_t(20), size_t(33), bytes.size() / 3,
                       bytes.size() * 2 / 3, bytes.size() - 16, bytes.size() - 1}) {
      damaged.push_back({"cut" + std::to_string(cut), bytes.substr(0, cut), true});
    }
    // Corruptions at positions spread over the file, headers included, with
    // a fixed sequence so that every run tries the same files.
    uint32_t state = 12345;
    for (int i = 0; i < 14; ++i) {
      state = state * 1664525u + 1013904223u;
      std::string copy = bytes;
      const size_t at = i < 8 ? size_t(i) * 7 % std::min<size_t>(copy.size(), 64)
                              : size_t(state >> 8) % copy.size();
      const size_t span = 1 + (state >> 4) % 4;
      for (size_t k = at; k < std::min(copy.size(), at + span); ++k) {
        copy[k] = char(uint8_t(copy[k]) ^ uint8_t(0x5A + (state >> 24)));
      }
      damaged.push_back({"flip" + std::to_string(i), copy, false});
    }

    for (const Damaged& d : damaged) {
      SCOPED_TRACE(ext + " " + d.name);
      const fs::path input = root_ / (d.name + "." + ext);
      Spit(input, d.bytes);
      const Outcome run = Tool({"render", "-i", input.string(), "-o", P("out.png"), "--hue", "15"});
      EXPECT_FALSE(run.signaled) << run.err;
      if (run.status == 0) {
        // Readable after all: what was rendered is a whole image, and a
        // truncated file only passes when nothing but trailing data is gone.
        ++successes;
        const std::optional<Img> out = Decode(P("out.png"));
        EXPECT_TRUE(out.has_value());
        if (d.truncated) {
          EXPECT_TRUE(out == rendered) << "a truncated file was taken for a different image";
        }
        fs::remove(P("out.png"));
      } else {
        ++failures;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(OneLine(run.err)) << run.err;
        EXPECT_NE(run.err.find(input.string()), std::string::npos) << run.err;
      }
      EXPECT_EQ(Files(), std::set<std::string>{});
      fs::remove(input);
    }
  }
  EXPECT_GT(failures, 0);
  std::printf("damaged files: %d rejected, %d still readable\n", failures, successes);
}

// A 4x4 DDS texture of 32-bit pixels, `depth` layers deep.
std::string Dds(uint32_t depth, uint32_t green_mask) {
  std::string b = "DDS ";
  PutLe32(b, 124);
  PutLe32(b, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000 | (depth > 1 ? 0x800000 : 0));
  PutLe32(b, 4);   // height
  PutLe32(b, 4);   // width
  PutLe32(b, 16);  // pitch
  PutLe32(b, depth);
  PutLe32(b, 0);  // mip levels
  for (int i = 0; i < 11; ++i) PutLe32(b, 0);
  PutLe32(b, 32);    // pixel format size
  PutLe32(b, 0x41);  // RGB with alpha
  PutLe32(b, 0);
  PutLe32(b, 32);
  for (uint32_t mask : {0x00FF0000u, green_mask, 0x000000FFu, 0xFF000000u}) PutLe32(b, mask);
  PutLe32(b, 0x1000 | (depth > 1 ? 0x8 : 0));
  PutLe32(b, depth > 1 ? 0x200000 : 0);  // volume
  for (int i = 0; i < 3; ++i) PutLe32(b, 0);
  b.append(size_t(64) * depth, '\x7F');
  return b;
}

// Files an attacker or an accident hands the tool: each ends in exit 1 with
// one line naming the file, and nothing is written. Refused formats are
// named, with the option that reads them; the checks of the formats'
// readers still hold when a user allows one.
TEST_F(FaultsTest, HostileInputFilesEndInOneLineAndNoOutput) {
  Spit(In("volume.dds"), Dds(3, 0x0000FF00u));
  ASSERT_EQ(Slurp(In("volume.dds")).size(), 320u);
  Spit(In("nogreen.dds"), Dds(1, 0));
  Spit(In("mutated.iff"), std::string("FOR4\0\0\0\x40"
                                      "CIMGTBHD\xFF\xFF\xFF\xF0",
                                      20) +
                              std::string(64, '\xEE'));
  Spit(In("bad-data.png"),
       Png({{"IHDR", Ihdr(4, 4)}, {"IDAT", std::string(40, '\x33')}, {"IEND", ""}}));
  Spit(In("too-wide.png"),
       Png({{"IHDR", Ihdr(1000001, 1)}, {"IDAT", std::string(12, '\0')}, {"IEND", ""}}));
  Spit(In("damaged.heic"), std::string("\0\0\0\x18"
                                       "ftypheic\0\0\0\0mif1heic",
                                       24) +
                               std::string(40, '\x01'));
  Spit(In("text.png"), "just some text, no image");
  Spit(In("new\nline.png"), "neither");
  ASSERT_EQ(::mkfifo(In("fifo.png").c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-i", In("volume.dds")},
       "is a dds file, a format the tool does not read (--allow-format dds"},
      {{"-i", In("volume.dds"), "--allow-format", "dds"}, "is a volume (3 layers deep)"},
      {{"-i", In("nogreen.dds")}, "--allow-format dds"},
      {{"-i", In("mutated.iff")}, "is a iff file"},
      {{"-i", In("bad-data.png")}, "bad-data.png' cannot be read"},
      {{"-i", In("too-wide.png")}, "too-wide.png' cannot be read"},
      {{"-i", In("damaged.heic")}, "is a heif file"},
      {{"-i", In("text.png")}, "is not an image in a format the tool reads"},
      {{"-i", In("new\nline.png")}, "'" + root_.string() + "/new\\nline.png' cannot be read"},
      {{"-i", "/dev/zero"}, "'/dev/zero' is a device, not an image file"},
      {{"-i", In("fifo.png")}, "fifo.png' is a pipe, not an image file"},
      {{"-i", root_.string()}, "is a folder, not an image"},
      // Headers whose size fields made a library allocate gigabytes (found by fuzzing).
      {{"-i", kFuzzFindings + "dpx-user-data-size-beyond-the-file-allocated-2GB.dpx"},
       "claims 1107296256 bytes of user data in a file of 8263 bytes"},
      {{"-i", kFuzzFindings + "exr-string-attribute-size-beyond-the-file-allocated-1.4GB.exr"},
       "attribute 'Exif:ImageHistory' claims 1476395083 bytes in a file of 463 bytes"},
      // A logical screen the library's reader allocates when it opens the file.
      {{"-i", kFuzzFindings + "gif-logical-screen-20617x18254-allocated-1.5GB.gif", "--max-memory",
        "1G"},
       "its logical screen of 20617x18254 pixels needs"},
      // A canvas the library's reader sizes a vector from, past what one can hold:
      // refused from its logical screen within the budget, else by the library.
      {{"-i", kFuzzFindings + "gif-canvas-size-makes-the-library-throw-length-error.gif"},
       "length-error.gif' cannot be read: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", "-o", P("out.png"), "--hue", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1]);
    const Outcome run = Tool(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(OneLine(run.err)) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Refused from the header: nothing the file claims was allocated.
    EXPECT_LT(run.max_rss_kb, 200 * 1024);
    EXPECT_EQ(Files(), std::set<std::string>{});
  }
}

// A GIF with four channels: its header names an alpha channel one past the
// last; the tool takes the real one, so an opaque blue GIF stays opaque blue.
TEST_F(FaultsTest, GifAlphaIsTheFourthChannel) {
  Img blue{6, 4, 4, {}};
  for (int i = 0; i < 24; ++i) blue.px.insert(blue.px.end(), {0, 0, 255, 255});
  Write(In("blue.gif"), blue);
  const Outcome run = Tool({"render", "-i", In("blue.gif"), "-o", P("out.png")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::optional<Img> out = Decode(P("out.png"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, blue);
}

}  // namespace
}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
