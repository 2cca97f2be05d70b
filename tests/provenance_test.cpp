// Every output records how it was made (Software, and the render values as
// JSON), as an independent reader (exiftool) sees it, and --skip-existing
// renders a frame again exactly when its record differs from the run's.
#ifdef SPECKWELL_HAVE_OIIO

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/tool_run.h"

namespace fs = std::filesystem;
using speckwell::test::Outcome;

namespace {

class Provenance : public speckwell::test::ToolTest {
 protected:
  // Frames 1 to 3 of an 8-bit RGB sequence, in.#.png.
  void WriteSequence() {
    for (int frame = 1; frame <= 3; ++frame) {
      OIIO::ImageSpec spec(40, 24, 3, OIIO::TypeDesc::UINT8);
      OIIO::ImageBuf plate(spec);
      for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 40; ++x) {
          const float pixel[3] = {float(x) / 39.0f, float(y) / 23.0f, float(frame) / 4.0f};
          plate.setpixel(x, y, pixel);
        }
      }
      ASSERT_TRUE(plate.write(P("in." + std::to_string(frame) + ".png")));
    }
  }

  // exiftool's account of every tag of `file`, "[group] Name : value" lines.
  std::string Exiftool(const std::string& file) {
    const std::string exiftool = "/usr/bin/exiftool";
    if (!fs::exists(exiftool)) {
      ADD_FAILURE() << "exiftool is needed to read the headers independently "
                       "(scripts/install-deps.sh test)";
      return "";
    }
    speckwell::test::Launch launch;
    launch.program = exiftool;
    launch.args = {"-a", "-G1", file};
    const Outcome run = speckwell::test::RunBounded(launch, dir_, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // The JSON object exiftool shows in `file`'s header (null: none).
  nlohmann::json Record(const std::string& file, std::string* software = nullptr) {
    std::istringstream lines(Exiftool(file));
    nlohmann::json record;
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string value = line.substr(colon + 2);
      std::string name = line.substr(0, colon);
      name.erase(0, name.find(']') + 1);
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (software != nullptr && name == "Software") *software = value;
      if (value.rfind("{\"", 0) != 0) continue;
      EXPECT_TRUE(record.is_null()) << file << " has two records";
      record = nlohmann::json::parse(value, nullptr, false);
    }
    return record;
  }

  static ino_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  std::vector<ino_t> Inodes(const std::string& ext) {
    std::vector<ino_t> inodes;
    for (int frame = 1; frame <= 3; ++frame) inodes.push_back(Inode(Out(frame, ext)));
    return inodes;
  }

  std::string Out(int frame, const std::string& ext) const {
    return P("out." + std::to_string(frame) + "." + ext);
  }

  std::vector<std::string> Render(const std::string& ext, std::vector<std::string> values) {
    std::vector<std::string> args = {"render",   "-i",  P("in.#.png"), "-o", P("out.#." + ext),
                                     "--frames", "1-3", "--jobs",      "1"};
    args.insert(args.end(), values.begin(), values.end());
    return args;
  }
};

// Each frame's header says its own phase, in every format that carries text,
// and a render of an output records its own values, not the input's.
TEST_F(Provenance, EveryOutputRecordsItsOwnValues) {
  WriteSequence();
  const Outcome version = Cli({"--version"});
  ASSERT_EQ(version.status, 0);
  const std::string software = version.out.substr(0, version.out.find('\n'));
  for (const std::string ext : {"exr", "png", "tif", "jpg"}) {
    SCOPED_TRACE(ext);
    // (OpenEXR gets a note on the encoding, which is not what is tested here.)
    const Outcome made = Cli(
        Render(ext, {"--hue", "12.5", "--noise", "smooth", "--phase", "7", "--phase-step", "3"}));
    ASSERT_EQ(made.status, 0) << made.err;
    for (int frame : {1, 3}) {
      std::string written;
      const nlohmann::json record = Record(Out(frame, ext), &written);
      ASSERT_TRUE(record.is_object()) << Exiftool(Out(frame, ext));
      EXPECT_EQ(written, software);
      EXPECT_EQ(record.value("hue", -1.0), 12.5);
      EXPECT_EQ(record.value("noise", ""), "smooth");
      EXPECT_EQ(record.value("phase", -1.0), 7.0 + 3.0 * frame);
      EXPECT_EQ(record.value("colorspace", ""), "auto");
    }
    const Outcome from_output =
        Cli({"render", "-i", Out(1, ext), "-o", P("again.png"), "--lightness", "3"});
    ASSERT_EQ(from_output.status, 0) << from_output.err;
    const nlohmann::json again = Record(P("again.png"));
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again.value("hue", -1.0), 0.0);
    EXPECT_EQ(again.value("lightness", -1.0), 3.0);
    EXPECT_EQ(again.value("phase", -1.0), 0.0);
  }
}

// Kept while the values match; rendered again, with a note, where they do
// not (a phase step leaves the frame at --phase-frame as it was); a format
// without metadata, or a file without a record, keeps the earlier rule.
TEST_F(Provenance, SkipExistingRendersAgainWhereTheValuesDiffer) {
  WriteSequence();
  const auto again = [&](const std::string& file, const std::string& what) {
    return "--skip-existing: '" + file + "' was rendered with other values (" + what +
           "); rendering it again";
  };
  for (const std::string ext : {"exr", "png", "tif", "jpg", "bmp"}) {
    SCOPED_TRACE(ext);
    const bool records = ext != "bmp";
    // Read as linear, an OpenEXR output needs no note on its encoding.
    const std::string space = ext == "exr" ? "linear" : "auto";
    const std::vector<std::string> first = {"--hue",         "10", "--phase-step", "5",
                                            "--phase-frame", "2",  "--colorspace", space};
    Ok(Render(ext, first));
    const std::vector<ino_t> written = Inodes(ext);
    std::vector<std::string> same = first;
    same.push_back("--skip-existing");
    Ok(Render(ext, same));
    EXPECT_EQ(Inodes(ext), written);

    OkWithNotes(Render(ext, {"--hue", "10", "--phase-step", "6", "--phase-frame", "2",
                             "--colorspace", space, "--skip-existing"}),
                records ? std::vector<std::string>{again(Out(1, ext), "phase -5.0, now -6.0"),
                                                   again(Out(3, ext), "phase 5.0, now 6.0")}
                        : std::vector<std::string>{});
    const std::vector<ino_t> stepped = Inodes(ext);
    EXPECT_EQ(stepped[0] != written[0], records);
    EXPECT_EQ(stepped[1], written[1]);
    EXPECT_EQ(stepped[2] != written[2], records);

    const std::vector<std::string> changed = {"--hue",          "20", "--phase-step", "6",
                                              "--phase-frame",  "2",  "--colorspace", space,
                                              "--skip-existing"};
    std::vector<std::string> notes;
    for (int frame = 1; records && frame <= 3; ++frame) {
      notes.push_back(again(Out(frame, ext), "hue 10.0, now 20.0"));
    }
    OkWithNotes(Render(ext, changed), notes);
    const std::vector<ino_t> redone = Inodes(ext);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(redone[i] != stepped[i], records) << i;
    if (records) {
      EXPECT_EQ(Record(Out(2, ext)).value("hue", -1.0), 20.0);
    }
    Ok(Render(ext, changed));
    EXPECT_EQ(Inodes(ext), redone);
  }
  // A finished file that records nothing (written by another program) stays.
  OIIO::ImageBuf plain(OIIO::ImageSpec(40, 24, 3, OIIO::TypeDesc::UINT8));
  ASSERT_TRUE(plain.write(Out(2, "png")));
  const ino_t other = Inode(Out(2, "png"));
  OkWithNotes(Render("png", {"--hue", "30", "--skip-existing"}),
              {again(Out(1, "png"), "hue 20.0, now 30.0; phase -6.0, now 0.0"),
               again(Out(3, "png"), "hue 20.0, now 30.0; phase 6.0, now 0.0")});
  EXPECT_EQ(Inode(Out(2, "png")), other);
}

}  // namespace

#endif  // SPECKWELL_HAVE_OIIO
