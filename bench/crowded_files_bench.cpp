// Inputs crowded in one place, swept in size so that the fitted complexity shows (near linear,
// "O(N)"): a Standard MIDI File of N markers at tick 0, loaded; one of N track chunks of a note
// each, loaded and written as format 1 and format 0; a settings file whose highest port keys
// are N, read as the engine opens.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine/registries.h"
#include "engine/seq_open.h"
#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "files/smf_writer.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/seq.h"
#include "platform/system/midi.h"
#include "platform/system/midi_virtual.h"
#include "platform/zavirev/file.h"

namespace {

void Big32(std::string& s, unsigned v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void Big16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
void Chunk(std::string& file, const std::string& events) {
  file += "MTrk";
  Big32(file, static_cast<unsigned>(events.size()));
  file += events;
}
std::string Header(int format, int tracks) {
  std::string s = "MThd";
  Big32(s, 6);
  Big16(s, static_cast<unsigned>(format));
  Big16(s, static_cast<unsigned>(tracks));
  Big16(s, 480);
  return s;
}

std::string MarkersAtTickZero(int n) {
  std::string events;
  for (int i = 0; i < n; ++i) {
    std::string name = "M" + std::to_string(i);
    events += std::string("\x00\xff\x06", 3);
    events.push_back(static_cast<char>(name.size()));
    events += name;
  }
  events += std::string("\x00\xff\x2f\x00", 4);
  std::string file = Header(1, 1);
  Chunk(file, events);
  return file;
}

std::string ManyTracks(int n) {
  std::string file = Header(1, n);
  for (int i = 0; i < n; ++i)
    Chunk(file, std::string("\x00\x90\x3c\x40\x60\x80\x3c\x00\x00\xff\x2f\x00", 12));
  return file;
}

struct Instruments {
  Instruments() {
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    CTheInstrMap::OnSeqOpen();
  }
  ~Instruments() {
    CTheInstrMap::OnSeqClose();
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
  }
};

CSeq* Load(const std::string& bytes) {
  CSeq* seq = CSeq::Create();
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  if (seq && CSeqFile::Load(*seq, file, nullptr) == CSeqFile::FileOk) return seq;
  if (seq) CSeq::Destroy(seq);
  return nullptr;
}

// Loads the file that build makes of N = state.range(0); the song's destruction is not timed.
void TimeLoad(benchmark::State& state, std::string (*build)(int)) {
  Instruments instruments;
  const std::string bytes = build(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CSeq* seq = Load(bytes);
    if (!seq) return state.SkipWithError("the load failed");
    state.PauseTiming();
    CSeq::Destroy(seq);
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
}

void BM_LoadMarkersAtOneTick(benchmark::State& state) { TimeLoad(state, MarkersAtTickZero); }
BENCHMARK(BM_LoadMarkersAtOneTick)
    ->RangeMultiplier(2)
    ->Range(37500, 300000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_LoadManyTracks(benchmark::State& state) { TimeLoad(state, ManyTracks); }
BENCHMARK(BM_LoadManyTracks)
    ->RangeMultiplier(2)
    ->Range(8192, 65535)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Writes the loaded song of N tracks as format state.range(1).
void BM_WriteManyTracks(benchmark::State& state) {
  Instruments instruments;
  CSeq* seq = Load(ManyTracks(static_cast<int>(state.range(0))));
  if (!seq) return state.SkipWithError("the load failed");
  for (auto _ : state) {
    CMemFile file;
    CSeqFile::FILERESULT result = CSeqFile::FileOk;
    if (state.range(1) == 0)
      SaveHalvorinMid0(file, *seq, &result);
    else
      SaveHalvorinMid1(file, *seq, &result);
    if (result != CSeqFile::FileOk) state.SkipWithError("the save failed");
  }
  CSeq::Destroy(seq);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WriteManyTracks)
    ->ArgsProduct({{8192, 16384, 32768, 65535}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_WriteManyTracks)
    ->ArgsProduct({{8192, 16384, 32768, 65535}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Opening the engine with a settings file whose highest port keys are N: each key was a read
// of the file, so that 2^31 - 1 took minutes; now flat.
void BM_OpenWithHighestPortKey(benchmark::State& state) {
  sysmidi::UseDriver("virtual");
  sysmidi::virt::Reset();
  sysmidi::virt::AddOutput("Bench Out");
  char dir[] = "/tmp/virivu-bench-XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
  setenv("VIRIVU_CONFIG_DIR", dir, 1);
  const std::string ini = std::string(dir) + "/VIRIVU.INI";
  std::ofstream(ini) << "[Options]\nSendLocalOff=0\n[MIDI Output Devices]\n0=Bench Out\nMaxOutPort="
                     << state.range(0) << "\n[MIDI Input Devices]\nMaxInPort=" << state.range(0)
                     << "\n";
  for (auto _ : state) {
    if (SeqOpen(nullptr) != SEQOPEN_OK) return state.SkipWithError("the engine does not open");
    SeqClose();
  }
  std::remove(ini.c_str());
  rmdir(dir);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenWithHighestPortKey)
    ->Arg(15)
    ->Arg(1000)
    ->Arg(1000000)
    ->Arg(2147483647)
    ->Unit(benchmark::kMillisecond);

}  // namespace
