// submit and check in a shared output folder, against stand-ins for Slurm's
// client commands: the jobs folder is the submitter's own, and check acts
// only on the shot that submit recorded, following no link.
#ifdef SPECKWELL_HAVE_OIIO

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/faults.h"

namespace speckwell::test {
namespace {

// A stand-in for Slurm's client commands in the test's own folder: sbatch
// hands out job ids from 7 on and logs its words, scontrol shows a
// MaxArraySize and every job as completed, and no job ever runs. What the
// final job would do is then run by hand: `check` on the jobs folder.
class SharedFarmFolderTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    bin_ = root_ / "scheduler";
    fs::create_directory(bin_);
    Script("sbatch",
           "n=$(cat \"$STANDIN/next\" 2>/dev/null || echo 7)\n"
           "echo $((n + 1)) > \"$STANDIN/next\"\n"
           "echo \"$@\" >> \"$STANDIN/sbatch.log\"\necho $n\n");
    Script("scontrol",
           "case \"$1 $2\" in\n"
           "  'show config') echo \"MaxArraySize            = ${STANDIN_MAX_ARRAY:-1001}\" ;;\n"
           "  'show job') echo \"JobId=$4 JobState=COMPLETED\" ;;\n"
           "esac\n");
    Script("scancel", "exit 0\n");
  }

  void Script(const std::string& name, const std::string& body) {
    Spit(bin_ / name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  Outcome Submit(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
    env["PATH"] = bin_.string() + ":" + std::getenv("PATH");
    env["STANDIN"] = bin_.string();
    std::vector<std::string> words = {"submit"};
    words.insert(words.end(), args.begin(), args.end());
    return Tool(words, env);
  }
  std::string SbatchLog() const {
    return fs::exists(bin_ / "sbatch.log") ? speckwell::test::Slurp(bin_ / "sbatch.log") : "";
  }

  // `check` as the final job runs it, bounded in time (a blocked read is a
  // failure, not a hang).
  Outcome Check(const fs::path& folder) {
    Launch launch;
    launch.program = SPECKWELL_CLI_PATH;
    launch.args = {"check", "--job-folder", folder.string(), "--jobs", "2"};
    return speckwell::test::RunBounded(launch, logs_, std::chrono::seconds(120));
  }

  // Frames 1-4 rendered here, and a shot of them submitted in one chunk:
  // its jobs folder.
  fs::path SubmittedShot() {
    EXPECT_EQ(Tool({"render", "-o", P("o.####.png"), "--frames", "1-4"}).status, 0);
    const Outcome run = Submit({"--chunk", "4", "--", "-o", P("o.####.png"), "--frames", "1-4"});
    EXPECT_EQ(run.status, 0) << run.err;
    return dir_ / ".speckwell-jobs" / "7";
  }

  nlohmann::json Shot(const fs::path& folder) {
    return nlohmann::json::parse(speckwell::test::Slurp(folder / "shot.json"));
  }

  fs::path bin_;
};

// submit makes the jobs folder itself, 0700: a link or a folder of another
// user planted at its name in a shared output folder is refused before
// anything is submitted.
TEST_F(SharedFarmFolderTest, SubmitMakesItsOwnJobsFolder) {
  const std::vector<std::string> render = {"--chunk",       "2",        "--", "-o",
                                           P("o.####.png"), "--frames", "1-4"};
  const fs::path jobs = dir_ / ".speckwell-jobs";
  fs::create_directory(In("planted"));
  fs::create_directory_symlink(In("planted"), jobs);
  Outcome run = Submit(render);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("is a symbolic link"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(In("planted")));

  fs::remove(jobs);
  fs::create_directory(jobs);
  ASSERT_EQ(::chown(jobs.c_str(), 65534, 65534), 0);
  run = Submit(render);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("belongs to another user"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(jobs));
  EXPECT_EQ(SbatchLog(), "");

  fs::remove(jobs);
  run = Submit(render);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::status(jobs).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(jobs / "7").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string id = Shot(jobs / "7").value("shot_id", "");
  EXPECT_EQ(id.size(), 32u) << id;
  // Another submission gets another id.
  run = Submit(render);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(Shot(jobs / "9").value("shot_id", ""), id);
}

// Far more chunks than the cluster's MaxArraySize are refused before one is
// made (each chunk and its script line cost memory) and before sbatch runs.
TEST_F(SharedFarmFolderTest, SubmitRefusesMoreChunksThanTheClusterTakes) {
  const Outcome run =
      Submit({"--chunk", "1", "--", "-o", P("o.####.png"), "--frames", "1-100000000"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  EXPECT_NE(run.err.find("--chunk 1 makes 100000000 array tasks of 100000000 frames; the "
                         "cluster takes at most 1001 (MaxArraySize)"),
            std::string::npos)
      << run.err;
  EXPECT_LT(run.max_rss_kb, 200 * 1024);
  EXPECT_EQ(SbatchLog(), "");
  // At the limit it goes through.
  const Outcome fits = Submit({"--chunk", "1", "--", "-o", P("o.####.png"), "--frames", "0-5"},
                              {{"STANDIN_MAX_ARRAY", "6"}});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_NE(SbatchLog().find("--array=0-5"), std::string::npos) << SbatchLog();
}

// A job id that comes again (a cluster made anew) finds the earlier job's
// report in its folder: --wait does not take it for this submission's.
TEST_F(SharedFarmFolderTest, WaitReadsOnlyItsOwnReport) {
  const fs::path old = dir_ / ".speckwell-jobs" / "7";
  fs::create_directories(old);
  fs::permissions(dir_ / ".speckwell-jobs", fs::perms::owner_all);
  Spit(old / "report.json", R"({"shot_id": "", "complete": true, "frames_done": 4})");
  Spit(old / "report.txt", "shot: 4 of 4 frames done\n");
  const Outcome run =
      Submit({"--wait", "--chunk", "2", "--", "-o", P("o.####.png"), "--frames", "1-4"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("4 of 4 frames done"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("the final job 8 ended (COMPLETED) without writing its report"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(P("o.0001.png")));
}

// check acts only on the files of the shot that submit recorded: a
// shot.json that names other files, or an outputs' folder swapped for a link
// since, is refused; nothing is moved, written or removed.
TEST_F(SharedFarmFolderTest, CheckActsOnlyOnTheShotSubmitMade) {
  const fs::path folder = SubmittedShot();
  const nlohmann::json shot = Shot(folder);
  fs::create_directories(In("victim/sub"));
  Spit(In("victim/notes.txt"), "mine");
  Spit(In("victim/sub/more.txt"), "mine too");
  Write(In("victim/frame.0001.png"), Pattern(4, 4));
  const auto with = [&](const std::string& key, const std::string& value) {
    nlohmann::json edited = shot;
    edited[key] = value;
    return edited;
  };
  struct Case {
    std::string what;
    nlohmann::json shot;
    std::string message = "names files outside the folders submit uses";
  };
  nlohmann::json gif = with("gif", In("victim/anim.gif"));
  gif["frames_pattern"] = In("victim/frame.####.png");
  gif["frames"] = "1";
  const std::vector<Case> cases = {
      {"frames elsewhere", with("frames_pattern", In("victim/notes.####.txt"))},
      {"output elsewhere", with("output", In("victim/o.####.png"))},
      {"a GIF and its frames elsewhere", gif},
      {"another jobs folder", with("jobs_folder", In("victim")), "describes the jobs folder"},
  };
  for (const Case& c : cases) {
    Spit(folder / "shot.json", c.shot.dump());
    const Outcome run = Check(folder);
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.out << run.err;
    EXPECT_TRUE(OneLine(run.err)) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
  }
  EXPECT_EQ(Files(In("victim")), (std::set<std::string>{"notes.txt", "sub", "frame.0001.png"}));
  EXPECT_TRUE(fs::exists(In("victim/sub/more.txt")));

  // The outputs' folder replaced by a link to another one after submission.
  Spit(folder / "shot.json", shot.dump());
  fs::rename(dir_, In("moved"));
  fs::create_directory_symlink(In("moved"), dir_);
  const Outcome swapped = Check(folder);
  EXPECT_EQ(swapped.status, 1) << swapped.err;
  EXPECT_NE(swapped.err.find("no longer resolves to"), std::string::npos) << swapped.err;
  fs::remove(dir_);
  fs::rename(In("moved"), dir_);

  // As submitted, the shot checks.
  const Outcome good = Check(folder);
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("4 of 4 frames done"), std::string::npos) << good.out;
  EXPECT_EQ(nlohmann::json::parse(speckwell::test::Slurp(folder / "report.json"))["shot_id"],
            shot["shot_id"]);
}

// Links in the jobs folder are not followed: an `unreadable` link does not
// take frames elsewhere, a task log linked to a private file does not get
// its line into the report; the report is the submitter's alone (0600).
TEST_F(SharedFarmFolderTest, CheckFollowsNoLinkInTheJobsFolder) {
  const fs::path folder = SubmittedShot();
  fs::create_directory(In("elsewhere"));
  fs::create_directory_symlink(In("elsewhere"), folder / "unreadable");
  Spit(In("secret"), "the private last line\n");
  fs::permissions(In("secret"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(In("secret"), folder / "task-0.log");
  Spit(P("o.0002.png"), "not an image");
  const Outcome run = Check(folder);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string report = speckwell::test::Slurp(folder / "report.txt");
  EXPECT_NE(report.find("3 of 4 frames done"), std::string::npos) << report;
  EXPECT_NE(report.find("unreadable frames that could not be moved: 2"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("private"), std::string::npos) << report;
  EXPECT_TRUE(fs::is_empty(In("elsewhere")));
  EXPECT_EQ(speckwell::test::Slurp(P("o.0002.png")), "not an image");
  for (const char* name : {"report.txt", "report.json"}) {
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  // A real folder takes the frame aside.
  fs::remove(folder / "unreadable");
  EXPECT_EQ(Check(folder).status, 1);
  EXPECT_EQ(speckwell::test::Slurp(folder / "unreadable" / "o.0002.png"), "not an image");
  EXPECT_FALSE(fs::exists(P("o.0002.png")));
}

// check reads frames as render -i does and counts any failure as an
// unreadable frame: a link to itself, a header bomb past the memory budget
// and a pipe; a task log that is a pipe is not waited on. The report is
// always written.
TEST_F(SharedFarmFolderTest, CheckReportsEveryFrameItCannotRead) {
  const fs::path folder = SubmittedShot();
  fs::remove(P("o.0001.png"));
  fs::create_symlink(P("o.0001.png"), P("o.0001.png"));
  Spit(P("o.0002.png"), Png({{"IHDR", Ihdr(200000, 200000)},
                             {"IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)},
                             {"IEND", ""}}));
  fs::remove(P("o.0003.png"));
  ASSERT_EQ(::mkfifo(P("o.0003.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "task-0.log").c_str(), 0600), 0);
  const Outcome run = Check(folder);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const nlohmann::json report =
      nlohmann::json::parse(speckwell::test::Slurp(folder / "report.json"));
  EXPECT_EQ(report["frames_done"], 1);
  EXPECT_EQ(report["complete"], false);
  ASSERT_EQ(report["failed_chunks"].size(), 1u);
  EXPECT_EQ(report["failed_chunks"][0]["unreadable"], nlohmann::json::array({1, 2, 3}));
  EXPECT_NE(speckwell::test::Slurp(folder / "report.txt").find("1 of 4 frames done"),
            std::string::npos);
}

// A shot.json that cannot be read still leaves a report behind.
TEST_F(SharedFarmFolderTest, CheckWritesAReportWhenTheShotCannotBeRead) {
  const fs::path folder = SubmittedShot();
  Spit(folder / "shot.json", "{\"output\": ");
  const Outcome run = Check(folder);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(OneLine(run.err)) << run.err;
  const nlohmann::json report =
      nlohmann::json::parse(speckwell::test::Slurp(folder / "report.json"));
  EXPECT_EQ(report["complete"], false);
  EXPECT_NE(report.value("error", "").find("is not a shot description"), std::string::npos)
      << report.dump();
}

}  // namespace
}  // namespace speckwell::test

#endif  // SPECKWELL_HAVE_OIIO
