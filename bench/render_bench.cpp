// `virivu render` of a dense song (big_song.h's Dense, VIRIVU_BENCH_RENDER_MINUTES minutes,
// default 5), and the built-in synthesizer's share of it.
//
// BM_RenderDense runs the front end built beside this program (../virivu) on the song written as
// a Standard MIDI File, three times, and keeps the fastest run (the machine's other load comes
// and goes), timed as a whole process: render_wall_s and render_cpu_s (all its threads),
// x_real_time the song's length over that wall time. synth_s is the time that run spent in the
// synthesizer's render calls (the render reports it through VIRIVU_RENDER_STATS) and
// synth_share_pct its share of the wall time; the rest is the process's start, the song's load,
// the transport and the writing of the file. renders_identical says whether the WAVE files of all
// runs are the same bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_engine.h"
#include "big_song.h"
#include "files/seq_file.h"
#include "model/seq.h"
#include "platform/system/midi_synth.h"
#include "platform/zavirev/file.h"
#include "timemaps/tempo_map.h"

namespace {

double WallS() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::string FrontEnd() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  return (std::filesystem::path(self).parent_path().parent_path() / "virivu").string();
}

// Runs the front end with its output thrown away; false unless it exits with 0. *wall and *cpu
// (user and system time of the process and its threads) in seconds.
bool RunFrontEnd(const std::vector<std::string>& args, double* wall, double* cpu) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double t0 = WallS();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *wall = WallS() - t0;
  *cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A number of the render's statistics ({"audio_s":..,"synth_s":..,...}); -1 when missing.
double StatsNumber(const std::string& json, const std::string& key) {
  std::size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

void BM_RenderDense(benchmark::State& state) {
  const char* env = std::getenv("VIRIVU_BENCH_RENDER_MINUTES");
  const int minutes = env && std::atoi(env) > 0 ? std::atoi(env) : 5;
  const std::string virivu = FrontEnd();
  if (virivu.empty() || access(virivu.c_str(), X_OK) != 0)
    return state.SkipWithError("the front end is not built beside the benchmarks");
  char path[PATH_MAX];
  if (!sysmidi::synth::FindSoundfont(path, sizeof path))
    return state.SkipWithError("no General MIDI soundfont");

  for (auto _ : state) {
    benchenv::Engine engine;
    if (!engine.Ok()) return state.SkipWithError("the engine does not open");
    const std::string dir = engine.Dir();
    const std::string song = dir + "/dense.mid", out = dir + "/out.wav",
                      stats = dir + "/stats.json";
    double songS = 0;
    {
      CSeq* seq = bigsong::Build(bigsong::Dense(minutes));
      if (!seq) return state.SkipWithError("the song cannot be built");
      songS = seq->GetTempoMap()->Tick2Sample(seq->GetEndTime(), 1000) / 1000.0;
      seq->m_nFileType = CSeqFile::TypeMidi1;
      CMemFile mem;
      const bool saved = CSeqFile::Save(*seq, mem) == CSeqFile::FileOk;
      CSeq::Destroy(seq);
      std::ofstream f(song, std::ios::binary);
      if (!saved ||
          !f.write(reinterpret_cast<const char*>(mem.GetData()), std::streamsize(mem.GetSize())))
        return state.SkipWithError("the song cannot be written");
    }
    setenv("VIRIVU_RENDER_STATS", stats.c_str(), 1);
    double wall = 1e300, cpu = 0, synth = 0, audio = 0, threads = 0;
    std::string first;
    bool identical = true;
    for (int run = 0; run < 3; ++run) {
      double w = 0, c = 0;
      if (!RunFrontEnd({virivu, "render", song, out}, &w, &c)) {
        unsetenv("VIRIVU_RENDER_STATS");
        return state.SkipWithError("virivu render failed");
      }
      const std::string wave = ReadAll(out);
      if (run == 0) first = wave;
      identical = identical && wave == first;
      if (w < wall) {
        const std::string json = ReadAll(stats);
        wall = w;
        cpu = c;
        synth = StatsNumber(json, "synth_s");
        audio = StatsNumber(json, "audio_s");
        threads = StatsNumber(json, "synth_threads");
      }
    }
    unsetenv("VIRIVU_RENDER_STATS");
    if (synth < 0) return state.SkipWithError("the render gave no statistics");

    state.counters["song_s"] = songS;
    state.counters["audio_s"] = audio;
    state.counters["render_wall_s"] = wall;
    state.counters["render_cpu_s"] = cpu;
    state.counters["x_real_time"] = songS / wall;
    state.counters["synth_s"] = synth;
    state.counters["synth_share_pct"] = 100 * synth / wall;
    state.counters["synth_threads"] = threads;
    state.counters["renders_identical"] = identical ? 1 : 0;
  }
}
BENCHMARK(BM_RenderDense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
