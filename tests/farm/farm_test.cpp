// speckwell submit on a real Slurm cluster: one node on 127.0.0.1, started
// here with its own folder, munge socket and free ports, and stopped by pid
// in a bounded time. Outputs are compared byte for byte with local renders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const fs::path kInput = fs::path(SPECKWELL_TEST_DATA) / "conformance" / "in" / "a-64x48.png";

using speckwell::test::Outcome;
using speckwell::test::Slurp;
using speckwell::test::WaitBounded;

// Starts `argv` with stdout and stderr into files; as `user` when given.
// It dies with the test.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
            const fs::path& cwd = {}, const passwd* user = nullptr) {
  speckwell::test::Launch launch;
  launch.program = argv.at(0);
  launch.args.assign(argv.begin() + 1, argv.end());
  if (!cwd.empty()) launch.cwd = cwd;
  launch.user = user;
  launch.dies_with_parent = true;
  return speckwell::test::Start(launch, out, err);
}

// Runs a program to its end, bounded in time.
Outcome RunProgram(const std::vector<std::string>& argv, const fs::path& scratch,
                   std::chrono::milliseconds limit = 120s, const fs::path& cwd = {}) {
  const fs::path out = scratch / ".run.out", err = scratch / ".run.err";
  Outcome run;
  run.status = WaitBounded(Spawn(argv, out, err, cwd), limit);
  run.out = Slurp(out);
  run.err = Slurp(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Two TCP ports free on 127.0.0.1 now (held together so they differ).
std::vector<int> FreePorts(int count) {
  std::vector<int> fds, ports;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ports.push_back(ntohs(address.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return ports;
}

bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A one-node cluster: munged as the munge user, slurmctld and slurmd as root,
// everything in its own folder, listening on 127.0.0.1 only.
class Cluster {
 public:
  // Empty on success, else why the cluster cannot run here.
  std::string Start() {
    for (const char* program : {"munged", "mungekey", "munge", "slurmctld", "slurmd", "sbatch",
                                "scontrol", "squeue", "scancel", "sinfo"}) {
      if (!OnPath(program)) return std::string(program) + " is not installed (slurm-wlm, munge)";
    }
    if (geteuid() != 0) return "the cluster's daemons must be started as root";
    const passwd* munge_user = getpwnam("munge");
    if (!munge_user) return "there is no munge user";
    try {
      scratch_.emplace("farm");
    } catch (const std::system_error& e) {
      return e.what();
    }
    dir_ = scratch_->path();
    // munged wants every folder up to its socket reachable by all.
    chmod(dir_.c_str(), 0755);
    const fs::path munge = dir_ / "munge";
    for (const char* sub : {"munge", "state", "spool", "log"}) fs::create_directory(dir_ / sub);
    chown(munge.c_str(), munge_user->pw_uid, munge_user->pw_gid);
    socket_ = munge / "socket";
    if (RunProgram({"mungekey", "--create", "--keyfile=" + (munge / "key").string()}, dir_, 10s)
            .status) {
      return "mungekey failed";
    }
    chown((munge / "key").c_str(), munge_user->pw_uid, munge_user->pw_gid);
    chmod((munge / "key").c_str(), 0600);
    munged_ = Spawn(
        {"/usr/sbin/munged", "--foreground", "--socket=" + socket_.string(),
         "--key-file=" + (munge / "key").string(), "--pid-file=" + (munge / "pid").string(),
         "--log-file=" + (munge / "log").string(), "--seed-file=" + (munge / "seed").string()},
        dir_ / "log" / "munged.out", dir_ / "log" / "munged.err", {}, munge_user);
    if (!WaitFor(
            [&] {
              return RunProgram({"munge", "-n", "-S", socket_.string()}, dir_, 5s).status == 0;
            },
            10s)) {
      return "munged did not start: " + Slurp(dir_ / "log" / "munged.err");
    }

    const std::vector<int> ports = FreePorts(2);
    const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
    std::ofstream conf(dir_ / "slurm.conf");
    conf << "ClusterName=speckwelltest\n"
         << "SlurmctldHost=localhost\n"
         << "SlurmctldPort=" << ports[0] << "\nSlurmdPort=" << ports[1] << "\n"
         << "SlurmUser=root\nAuthType=auth/munge\nCredType=cred/munge\n"
         << "AuthInfo=socket=" << socket_.string() << "\n"
         << "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny\n"
         // The cgroup plug-ins fail in a sandbox and then record failed
         // tasks as completed.
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n"
         << "ReturnToService=2\nMpiDefault=none\nMailProg=/bin/true\nKillWait=5\n"
         << "StateSaveLocation=" << (dir_ / "state").string() << "\n"
         << "SlurmdSpoolDir=" << (dir_ / "spool").string() << "\n"
         << "SlurmctldPidFile=" << (dir_ / "slurmctld.pid").string() << "\n"
         << "SlurmdPidFile=" << (dir_ / "slurmd.pid").string() << "\n"
         << "SlurmctldLogFile=" << (dir_ / "log" / "slurmctld.log").string() << "\n"
         << "SlurmdLogFile=" << (dir_ / "log" / "slurmd.log").string() << "\n"
         << "NodeName=localhost NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
         << "PartitionName=farm Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n";
    conf.close();
    setenv("SLURM_CONF", (dir_ / "slurm.conf").c_str(), 1);

    slurmctld_ =
        Spawn({"slurmctld", "-D"}, dir_ / "log" / "slurmctld.out", dir_ / "log" / "slurmctld.err");
    slurmd_ = Spawn({"slurmd", "-D", "-N", "localhost"}, dir_ / "log" / "slurmd.out",
                    dir_ / "log" / "slurmd.err");
    if (!WaitFor(
            [&] {
              return RunProgram({"sinfo", "-h", "-o", "%t"}, dir_, 5s).out == "idle\n";
            },
            30s)) {
      return "the node did not become idle: " + Slurp(dir_ / "log" / "slurmctld.log");
    }
    return "";
  }

  void Stop() {
    if (dir_.empty()) return;
    if (slurmctld_ > 0) {
      // Nothing of ours may outlive the test: cancel what is left first.
      RunProgram({"scancel", "--full", "--user=root"}, dir_, 10s);
      WaitFor([&] { return RunProgram({"squeue", "-h"}, dir_, 5s).out.empty(); }, 20s);
      RunProgram({"scontrol", "shutdown"}, dir_, 10s);
    }
    // A slurmd may ignore SIGTERM: WaitBounded ends with SIGKILL.
    for (pid_t* pid : {&slurmd_, &slurmctld_, &munged_}) {
      if (*pid > 0) {
        if (pid == &munged_) kill(*pid, SIGTERM);
        WaitBounded(*pid, 10s);
        *pid = -1;
      }
    }
    scratch_.reset();
    dir_.clear();
  }

  const fs::path& dir() const { return dir_; }

 private:
  std::optional<speckwell::test::TempDir> scratch_;
  fs::path dir_;
  fs::path socket_;
  pid_t munged_ = -1, slurmctld_ = -1, slurmd_ = -1;
};

Cluster* g_cluster = nullptr;
std::string g_cluster_problem;

class FarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_cluster = new Cluster;
    g_cluster_problem = g_cluster->Start();
  }
  static void TearDownTestSuite() {
    g_cluster->Stop();
    delete g_cluster;
    g_cluster = nullptr;
  }

  void SetUp() override {
    if (!g_cluster_problem.empty()) {
      const char* ci = std::getenv("CI");
      // In CI the cluster is part of what is tested: it must be there.
      if (ci && std::string(ci) == "true") FAIL() << "no Slurm cluster: " << g_cluster_problem;
      GTEST_SKIP() << "no Slurm cluster: " << g_cluster_problem;
    }
    dir_ = g_cluster->dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  Outcome Tool(const std::vector<std::string>& args, std::chrono::milliseconds limit = 300s) {
    std::vector<std::string> argv = {SPECKWELL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir_, limit, dir_);
  }

  // speckwell submit ... --wait -- <render>; the ids it printed.
  struct Submitted {
    Outcome run;
    std::string array_job, final_job;
    fs::path folder;
  };
  Submitted Submit(const std::vector<std::string>& submit, const std::vector<std::string>& render) {
    std::vector<std::string> args = {"submit", "--wait"};
    args.insert(args.end(), submit.begin(), submit.end());
    args.push_back("--");
    args.insert(args.end(), render.begin(), render.end());
    Submitted s;
    s.run = Tool(args);
    std::smatch m;
    if (std::regex_search(s.run.out, m, std::regex("array job (\\d+)"))) s.array_job = m[1];
    if (std::regex_search(s.run.out, m, std::regex("final job (\\d+)"))) s.final_job = m[1];
    if (std::regex_search(s.run.out, m, std::regex("jobs folder ([^\n]+)"))) s.folder = m[1].str();
    return s;
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  // Hidden files in `folder` other than the jobs folder: temporaries left behind.
  static std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name[0] == '.' && name != ".speckwell-jobs") names.push_back(name);
    }
    return names;
  }

  static std::string Frame(const std::string& folder, int k) {
    char name[32];
    std::snprintf(name, sizeof name, "/o.%04d.png", k);
    return folder + name;
  }

  fs::path dir_;
};

const std::vector<std::string> kLook = {"--noise",     "cubic", "--hue",        "20",
                                        "--lightness", "30",    "--phase-step", "7.5"};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// 48 frames in chunks of 6 on the cluster are, byte for byte, the frames of a
// local render of 1-48. Relative paths are made absolute, and a folder name
// full of shell syntax and of sbatch's %-patterns stays a name.
TEST_F(FarmTest, ChunkedShotEqualsALocalRender) {
  fs::copy_file(kInput, P("in.png"));
  const std::string shot = "shot 'one' $(touch pwned) `touch pwned2`; 100%A %j";
  const std::string shot_pattern = "shot 'one' $(touch pwned) `touch pwned2`; 100%%A %%j";
  fs::create_directory(P(shot));
  fs::create_directory(P("local"));
  const Submitted s =
      Submit({"--chunk", "6", "--cpus-per-task", "2"},
             With({"-i", "in.png", "-o", shot_pattern + "/o.####.png", "--frames", "1-48"}, kLook));
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  EXPECT_NE(s.run.out.find("chunks 0-7 of 6 frames"), std::string::npos) << s.run.out;
  EXPECT_NE(s.run.out.find("48 of 48 frames done"), std::string::npos) << s.run.out;
  EXPECT_NE(s.run.err.find("shared storage"), std::string::npos) << s.run.err;
  EXPECT_EQ(s.folder, fs::path(P(shot)) / ".speckwell-jobs" / s.array_job);
  for (const char* kept : {"tasks.sh", "final.sh", "shot.json", "report.txt", "task-0.log",
                           "task-7.log", "final.log"}) {
    EXPECT_TRUE(fs::exists(s.folder / kept)) << kept;
  }
  const Outcome local =
      Tool(With({"render", "-i", "in.png", "-o", "local/o.####.png", "--frames", "1-48"}, kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  for (int k = 1; k <= 48; ++k) {
    const std::string farm = Slurp(Frame(P(shot), k));
    ASSERT_FALSE(farm.empty()) << k;
    EXPECT_EQ(farm, Slurp(Frame(P("local"), k))) << "frame " << k;
  }
  EXPECT_FALSE(fs::exists(Frame(P(shot), 0)));
  EXPECT_FALSE(fs::exists(Frame(P(shot), 49)));
  EXPECT_EQ(Leftovers(P(shot)), std::vector<std::string>{});
  for (const fs::path& where :
       {dir_, fs::path(P(shot)), fs::path(P(shot)) / ".speckwell-jobs", s.folder}) {
    EXPECT_FALSE(fs::exists(where / "pwned")) << where;
    EXPECT_FALSE(fs::exists(where / "pwned2")) << where;
  }

  // Everything there: a rerun with --skip-existing submits nothing.
  const Outcome again =
      Tool(With({"submit", "--chunk", "6", "--", "-i", "in.png", "-o", shot_pattern + "/o.####.png",
                 "--frames", "1-48", "--skip-existing"},
                kLook));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to submit"), std::string::npos) << again.out;
}

// A stepped range splits by place in the range: chunks of 3 of 1-20x3 are
// 1 4 7, 10 13 16 and 19 alone, the frames of the local render and no others.
TEST_F(FarmTest, SteppedRangeChunksHoldTheRangesFrames) {
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  const Submitted s = Submit({"--chunk", "3", "--cpus-per-task", "1", "--partition", "farm"},
                             With({"-o", P("out/o.####.png"), "--frames", "1-20x3"}, kLook));
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  EXPECT_NE(s.run.out.find("chunks 0-2 of 3 frames (frames 1-20x3)"), std::string::npos)
      << s.run.out;
  const std::string tasks = Slurp(s.folder / "tasks.sh");
  for (const char* chunk : {"0) frames='1-7x3'", "1) frames='10-16x3'", "2) frames='19'"})
    EXPECT_NE(tasks.find(chunk), std::string::npos) << tasks;
  const Outcome local =
      Tool(With({"render", "-o", P("local/o.####.png"), "--frames", "1-20x3"}, kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  for (int k = 0; k <= 21; ++k) {
    EXPECT_EQ(fs::exists(Frame(P("out"), k)), k % 3 == 1 && k <= 19) << k;
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
  }
}

// A shot numbered from 1001 with a phase step that only --phase-frame keeps
// in range: every task gets it, so the chunks are the frames of the whole
// shot rendered locally.
TEST_F(FarmTest, ShotFromFrame1001KeepsItsPhaseAnchorInEveryChunk) {
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  const std::vector<std::string> shot = {"--frames",      "1001-1012", "--noise",      "smooth",
                                         "--hue",         "30",        "--phase-step", "2900",
                                         "--phase-frame", "1001"};
  const Submitted s =
      Submit({"--chunk", "4", "--cpus-per-task", "1"}, With({"-o", P("out/o.####.png")}, shot));
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  EXPECT_NE(s.run.out.find("12 of 12 frames done"), std::string::npos) << s.run.out;
  EXPECT_NE(Slurp(s.folder / "tasks.sh").find("'--phase-frame=1001'"), std::string::npos);
  const Outcome local = Tool(With({"render", "-o", P("local/o.####.png")}, shot));
  ASSERT_EQ(local.status, 0) << local.err;
  for (int k = 1001; k <= 1012; ++k) {
    const std::string farm = Slurp(Frame(P("out"), k));
    ASSERT_FALSE(farm.empty()) << k;
    EXPECT_EQ(farm, Slurp(Frame(P("local"), k))) << "frame " << k;
  }
}

// A frame list with descending and negative items splits by place in the
// list: chunks of 3 of 5,1-3,-2--1,10-8 are 5 1 2, 3 -2 -1 and 10 9 8, the
// frames of the local render.
TEST_F(FarmTest, FrameListChunksHoldTheListsFrames) {
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  const std::vector<std::string> list = {"--frames", "5,1-3,-2--1,10-8"};
  const Submitted s = Submit({"--chunk", "3", "--cpus-per-task", "1"},
                             With(With({"-o", P("out/o.####.png")}, list), kLook));
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  EXPECT_NE(s.run.out.find("chunks 0-2 of 3 frames (frames 5,1-3,-2--1,10-8)"), std::string::npos)
      << s.run.out;
  EXPECT_NE(s.run.out.find("9 of 9 frames done"), std::string::npos) << s.run.out;
  const std::string tasks = Slurp(s.folder / "tasks.sh");
  for (const char* chunk : {"0) frames='5,1-2'", "1) frames='3,-2--1'", "2) frames='10-8'"})
    EXPECT_NE(tasks.find(chunk), std::string::npos) << tasks;
  const Outcome local = Tool(With(With({"render", "-o", P("local/o.####.png")}, list), kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  for (int k = -3; k <= 11; ++k) {
    EXPECT_EQ(fs::exists(Frame(P("out"), k)),
              k != -3 && k != 0 && k != 4 && k < 11 && (k < 6 || k > 7))
        << k;
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
  }
}

// An animated GIF: the tasks render its frames, the final job assembles it,
// and it is the GIF that a local render writes.
TEST_F(FarmTest, FinalJobAssemblesTheGifOfALocalRender) {
  const std::vector<std::string> look = {"--noise",     "smooth", "--hue",        "10",
                                         "--lightness", "10",     "--phase-step", "40",
                                         "--frames",    "0-11",   "--fps",        "12"};
  const Submitted s =
      Submit({"--chunk", "4", "--cpus-per-task", "1"}, With({"-o", P("anim.gif")}, look));
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  EXPECT_NE(s.run.out.find("written"), std::string::npos) << s.run.out;
  const Outcome local = Tool(With({"render", "-o", P("local.gif")}, look));
  ASSERT_EQ(local.status, 0) << local.err;
  const std::string gif = Slurp(P("anim.gif"));
  ASSERT_FALSE(gif.empty());
  EXPECT_EQ(gif, Slurp(P("local.gif")));
  // The frames were only the way there.
  EXPECT_FALSE(fs::exists(dir_ / ".speckwell-jobs" / "anim.gif.frames"));
  EXPECT_EQ(Leftovers(dir_), std::vector<std::string>{});

  // The final job cancelled after the frames were done: a rerun submits the
  // final job alone, and it assembles the same GIF.
  const std::vector<std::string> resume = With({"-o", P("again.gif"), "--skip-existing"}, look);
  const Outcome first =
      Tool(With({"submit", "--chunk", "4", "--cpus-per-task", "1", "--"}, resume));
  ASSERT_EQ(first.status, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("final job (\\d+)"))) << first.out;
  EXPECT_EQ(RunProgram({"scancel", m[1].str()}, dir_, 10s).status, 0);
  EXPECT_TRUE(WaitFor([&] { return RunProgram({"squeue", "-h"}, dir_, 5s).out.empty(); }, 120s));
  EXPECT_FALSE(fs::exists(P("again.gif")));
  const Submitted rerun = Submit({"--chunk", "4", "--cpus-per-task", "1"}, resume);
  ASSERT_EQ(rerun.run.status, 0) << rerun.run.out << rerun.run.err;
  EXPECT_EQ(rerun.array_job, "") << rerun.run.out;
  EXPECT_EQ(rerun.folder, dir_ / ".speckwell-jobs" / rerun.final_job);
  EXPECT_EQ(Slurp(P("again.gif")), Slurp(P("local.gif")));
}

// submit --skip-existing judges existing frames as render does: a pipe at a
// frame's name, a link to a device at another's, frames made with other
// values and a pipe at a GIF's name are submitted again (nothing waits on
// them) and replaced by the frames of a local render.
TEST_F(FarmTest, SkipExistingSubmitsAgainWhatIsNotAFinishedFrame) {
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  fs::create_directory(P("other"));
  const Outcome local =
      Tool(With({"render", "-o", P("local/o.####.png"), "--frames", "1-12"}, kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  std::vector<std::string> other_look = kLook;
  other_look[3] = "25";  // the hue
  const Outcome other =
      Tool(With({"render", "-o", P("other/o.####.png"), "--frames", "9-12"}, other_look));
  ASSERT_EQ(other.status, 0) << other.err;
  for (int k = 1; k <= 12; ++k) {
    fs::copy_file(Frame(k <= 8 ? P("local") : P("other"), k), Frame(P("out"), k));
  }
  fs::remove(Frame(P("out"), 3));
  ASSERT_EQ(::mkfifo(Frame(P("out"), 3).c_str(), 0644), 0);
  fs::remove(Frame(P("out"), 6));
  fs::create_symlink("/dev/zero", Frame(P("out"), 6));
  const Submitted s =
      Submit({"--chunk", "4", "--cpus-per-task", "1"},
             With({"-o", P("out/o.####.png"), "--frames", "1-12", "--skip-existing"}, kLook));
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  EXPECT_NE(s.run.out.find("12 of 12 frames done"), std::string::npos) << s.run.out;
  for (int k = 1; k <= 12; ++k) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Frame(P("out"), k)))) << "frame " << k;
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
  }

  const std::vector<std::string> gif = With({"--frames", "0-3"}, kLook);
  ASSERT_EQ(Tool(With({"render", "-o", P("local.gif")}, gif)).status, 0);
  ASSERT_EQ(::mkfifo(P("anim.gif").c_str(), 0644), 0);
  const Submitted g = Submit({"--chunk", "2", "--cpus-per-task", "1"},
                             With({"-o", P("anim.gif"), "--skip-existing"}, gif));
  ASSERT_EQ(g.run.status, 0) << g.run.out << g.run.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P("anim.gif"))));
  EXPECT_EQ(Slurp(P("anim.gif")), Slurp(P("local.gif")));
}

// One chunk fails on an unreadable input frame, and a damaged output of
// another is rendered again by its task: the other frames are there and
// right, the report names the chunk, the task and its log, --wait fails, and
// a rerun with --skip-existing after the fix submits that chunk alone and
// completes the shot.
TEST_F(FarmTest, FailedChunkIsReportedAndRerunAlone) {
  fs::create_directory(P("in"));
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  char name[32];
  for (int k = 1; k <= 24; ++k) {
    std::snprintf(name, sizeof name, "in/f.%04d.png", k);
    fs::copy_file(kInput, P(name));
  }
  const Outcome local = Tool(
      With({"render", "-i", P("in/f.####.png"), "-o", P("local/o.####.png"), "--frames", "1-24"},
           kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  std::ofstream(P("in/f.0015.png"), std::ios::trunc) << "not an image";
  // An output that exists but is damaged (its header reads, its pixels end
  // early) is no frame done: the task renders it again.
  const std::string damaged = Slurp(Frame(P("local"), 3)).substr(0, 3000);
  std::ofstream(Frame(P("out"), 3)) << damaged;

  const std::vector<std::string> render = With(
      {"-i", P("in/f.####.png"), "-o", P("out/o.####.png"), "--frames", "1-24", "--skip-existing"},
      kLook);
  const Submitted s = Submit({"--chunk", "6", "--cpus-per-task", "1"}, render);
  EXPECT_EQ(s.run.status, 1) << s.run.out << s.run.err;
  ASSERT_FALSE(s.array_job.empty()) << s.run.out << s.run.err;
  const std::string report = Slurp(s.folder / "report.txt");
  EXPECT_NE(report.find("chunk 2 (frames 13-18) failed: task " + s.array_job + "_2, log '" +
                        (s.folder / "task-2.log").string() + "'"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("f.0015.png' cannot be read"), std::string::npos) << report;
  // One thread per task: frames 13 and 14 come before the failure.
  EXPECT_NE(report.find("20 of 24 frames done"), std::string::npos) << report;
  EXPECT_EQ(report.find("chunk 0 "), std::string::npos) << report;
  EXPECT_EQ(report.find("chunk 1 "), std::string::npos) << report;
  const nlohmann::json doc = nlohmann::json::parse(Slurp(s.folder / "report.json"));
  EXPECT_EQ(doc["complete"], false);
  ASSERT_EQ(doc["failed_chunks"].size(), 1u);
  EXPECT_EQ(doc["failed_chunks"][0]["chunk"], 2);
  EXPECT_EQ(doc["failed_chunks"][0]["task"], s.array_job + "_2");
  EXPECT_EQ(doc["failed_chunks"][0]["missing"].front(), 15);
  for (int k = 1; k <= 24; ++k) {
    if (k >= 15 && k <= 18) continue;
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
  }
  EXPECT_FALSE(fs::exists(Frame(P("out"), 15)));
  EXPECT_FALSE(fs::exists(s.folder / "unreadable" / "o.0003.png"));
  EXPECT_EQ(Leftovers(P("out")), std::vector<std::string>{});

  fs::copy_file(kInput, P("in/f.0015.png"), fs::copy_options::overwrite_existing);
  const Submitted rerun = Submit({"--chunk", "6", "--cpus-per-task", "1"}, render);
  ASSERT_EQ(rerun.run.status, 0) << rerun.run.out << rerun.run.err;
  EXPECT_NE(rerun.run.out.find("array job " + rerun.array_job + ": chunks 2 of 6 frames"),
            std::string::npos)
      << rerun.run.out;
  EXPECT_NE(rerun.run.out.find("24 of 24 frames done"), std::string::npos) << rerun.run.out;
  for (int k = 1; k <= 24; ++k)
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
}

// A task cancelled mid-chunk (scancel of one array task) leaves only complete
// frames, is reported, and is recovered by a rerun with --skip-existing.
TEST_F(FarmTest, CancelledTaskLeavesNoPartialFrame) {
  // Frames large enough that a chunk takes seconds on one thread.
  {
    constexpr int kSize = 1024;
    std::ofstream ppm(P("big.ppm"), std::ios::binary);
    ppm << "P6\n" << kSize << " " << kSize << "\n255\n";
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) ppm << char(x * 7 + y) << char(y * 3) << char(x ^ y);
    }
  }
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  const Outcome local = Tool(
      With({"render", "-i", P("big.ppm"), "-o", P("local/o.####.png"), "--frames", "1-16"}, kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  const std::vector<std::string> render =
      With({"-i", P("big.ppm"), "-o", P("out/o.####.png"), "--frames", "1-16", "--skip-existing"},
           kLook);
  const std::vector<std::string> submit =
      With({SPECKWELL_CLI_PATH, "submit", "--wait", "--chunk", "8", "--cpus-per-task", "1", "--"},
           render);
  const pid_t waiting = Spawn(submit, P("submit.out"), P("submit.err"), dir_);
  std::smatch m;
  std::string printed;
  ASSERT_TRUE(WaitFor(
      [&] {
        printed = Slurp(P("submit.out"));
        return std::regex_search(printed, m, std::regex("array job (\\d+)"));
      },
      60s))
      << Slurp(P("submit.err"));
  const std::string job = m[1];
  // Cancelled once the chunk's first frame is written, with seven to go.
  const bool started = WaitFor(
      [&] {
        for (int k = 9; k <= 16; ++k) {
          if (fs::exists(Frame(P("out"), k))) return true;
        }
        return false;
      },
      120s);
  EXPECT_TRUE(started);
  EXPECT_EQ(RunProgram({"scancel", job + "_1"}, dir_, 10s).status, 0);
  EXPECT_EQ(WaitBounded(waiting, 300s), 1) << Slurp(P("submit.out")) << Slurp(P("submit.err"));
  const fs::path folder = P("out/.speckwell-jobs/" + job);
  const std::string report = Slurp(folder / "report.txt");
  EXPECT_NE(report.find("chunk 1 (frames 9-16) failed: task " + job + "_1"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("chunk 0 "), std::string::npos) << report;
  int kept = 0;
  for (int k = 1; k <= 16; ++k) {
    if (!fs::exists(Frame(P("out"), k))) continue;
    kept += k > 8;
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
  }
  EXPECT_GE(kept, 1);
  EXPECT_LT(kept, 8);
  EXPECT_EQ(Leftovers(P("out")), std::vector<std::string>{});

  const Submitted rerun = Submit({"--chunk", "8", "--cpus-per-task", "1"}, render);
  ASSERT_EQ(rerun.run.status, 0) << rerun.run.out << rerun.run.err;
  EXPECT_NE(rerun.run.out.find(": chunks 1 of 8 frames"), std::string::npos) << rerun.run.out;
  for (int k = 1; k <= 16; ++k)
    EXPECT_EQ(Slurp(Frame(P("out"), k)), Slurp(Frame(P("local"), k))) << "frame " << k;
}

// --dry-run, before or after the --, prints the chunks, tasks, jobs folder
// and task command and submits nothing; the same submission made for real
// gives the tasks the preset (named from the submitter's folder), so the
// frames are those of a local render of the preset's look.
TEST_F(FarmTest, DryRunSubmitsNothingAndThePresetReachesTheTasks) {
  fs::copy_file(kInput, P("in.png"));
  fs::create_directory(P("out"));
  fs::create_directory(P("local"));
  const Outcome saved =
      Tool(With({"render", "-i", "in.png", "-o", "look.png", "--save-preset", "look.json"}, kLook));
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::vector<std::string> render = {"-i",       "in.png", "-o",       "out/o.####.png",
                                           "--frames", "1-8",    "--preset", "look.json"};
  const Outcome dry = Tool(With({"submit", "--chunk", "3", "--dry-run", "--"}, render));
  ASSERT_EQ(dry.status, 0) << dry.err;
  for (const std::string& line :
       {std::string("dry run: every check passes; nothing is submitted or written\n"),
        std::string("array job: 3 tasks, --array=0-2\n"), std::string("  task 2: frames 7-8\n"),
        "--preset=" + P("look.json") + "' ", "'--output=" + P("out") + "/o.####.png'",
        "jobs folder: '" + P("out") + "/.speckwell-jobs/<job id>', made at submission\n"}) {
    EXPECT_NE(dry.out.find(line), std::string::npos) << line << "\n" << dry.out;
  }
  const Outcome after = Tool(With(With({"submit", "--chunk", "3", "--"}, render), {"--dry-run"}));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, dry.out);
  const Outcome saving = Tool(With({"submit", "--chunk", "3", "--dry-run", "--"},
                                   With(render, {"--save-preset", "again.json"})));
  EXPECT_EQ(saving.status, 0) << saving.err;
  EXPECT_NE(saving.out.find("preset: would be saved to 'again.json'\n"), std::string::npos)
      << saving.out;
  EXPECT_FALSE(fs::exists(P("again.json")));
  EXPECT_EQ(RunProgram({"squeue", "-h"}, dir_, 10s).out, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(P("out")), fs::directory_iterator()), 0);

  const Submitted s = Submit({"--chunk", "3"}, render);
  ASSERT_EQ(s.run.status, 0) << s.run.out << s.run.err;
  const Outcome local =
      Tool(With({"render", "-i", "in.png", "-o", "local/o.####.png", "--frames", "1-8"}, kLook));
  ASSERT_EQ(local.status, 0) << local.err;
  for (int k = 1; k <= 8; ++k) {
    const std::string farm = Slurp(Frame(P("out"), k));
    ASSERT_FALSE(farm.empty()) << k;
    EXPECT_EQ(farm, Slurp(Frame(P("local"), k))) << "frame " << k;
  }
}

// A bad render option is refused at submission with render's own message and
// exit status, and nothing is submitted.
TEST_F(FarmTest, BadRenderOptionIsRefusedAtSubmission) {
  fs::copy_file(kInput, P("in.png"));
  fs::create_directory(P("out"));
  struct Case {
    std::vector<std::string> render;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-8", "--hue", "1000.5"}, 2},
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-8", "--noise", "fuzzy"}, 2},
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-8x0"}, 2},
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-8", "--bogus"}, 2},
      {{"-i", "in.####.png", "-o", "out/o.####.png", "--frames", "1-8"}, 1},
      {{"-i", "in.png", "-o", "nowhere/o.####.png", "--frames", "1-8"}, 1},
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-3", "--phase-step", "16000"}, 2},
      // The input's header against the budget and the formats, before any pixel.
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-8", "--max-memory", "1000"}, 1},
      {{"-i", "in.png", "-o", "out/o.####.png", "--frames", "1-8", "--allow-format", "nosuch"}, 2},
      {{"-i", "in.png", "-o", "out/o.####.sgi", "--frames", "1-8"}, 2},
  };
  for (const Case& c : cases) {
    const Outcome rendered = Tool(With({"render"}, c.render));
    const Outcome submitted = Tool(With({"submit", "--chunk", "2", "--"}, c.render));
    EXPECT_EQ(rendered.status, c.status) << rendered.err;
    EXPECT_EQ(submitted.status, c.status) << submitted.err;
    EXPECT_EQ(submitted.err, rendered.err);
    EXPECT_EQ(submitted.out, "");
  }
  // What only a submission needs: --frames, and a pattern or a GIF.
  const Outcome no_frames = Tool({"submit", "--chunk", "2", "--", "-i", "in.png", "-o", "o.png"});
  EXPECT_EQ(no_frames.status, 2);
  EXPECT_NE(no_frames.err.find("need --frames"), std::string::npos) << no_frames.err;
  const Outcome no_chunk = Tool({"submit", "--", "-o", "out/o.####.png", "--frames", "1-8"});
  EXPECT_EQ(no_chunk.status, 2);
  EXPECT_NE(no_chunk.err.find("--chunk"), std::string::npos) << no_chunk.err;

  // Refused by Slurm itself: its message, and no folder left behind.
  const Outcome partition = Tool({"submit", "--chunk", "2", "--partition", "nosuch", "--", "-i",
                                  "in.png", "-o", "out/o.####.png", "--frames", "1-8"});
  EXPECT_EQ(partition.status, 1);
  EXPECT_NE(partition.err.find("speckwell: sbatch refused the array job: "), std::string::npos)
      << partition.err;
  EXPECT_NE(partition.err.find("partition"), std::string::npos) << partition.err;

  EXPECT_EQ(RunProgram({"squeue", "-h"}, dir_, 10s).out, "");
  EXPECT_FALSE(fs::exists(P("out/.speckwell-jobs")));
  EXPECT_EQ(std::distance(fs::directory_iterator(P("out")), fs::directory_iterator()), 0);
}

}  // namespace
