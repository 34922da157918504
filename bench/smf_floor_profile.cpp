// The format 1 load and save of the standard benchmark song beside their floor (smf_floor.h), one
// of each, for a profiler: under `valgrind --tool=callgrind` the inclusive instruction counts of
// Profile* give the ratios to the floor, which on a busy machine are steadier than times.
// With a count, it does that many rounds and prints the best time of each step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_engine.h"
#include "big_song.h"
#include "files/seq_file.h"
#include "model/seq.h"
#include "platform/zavirev/file.h"
#include "smf_floor.h"

namespace {

__attribute__((noinline)) void ProfileFloorDecode(const std::vector<BYTE>& bytes,
                                                  smffloor::Song* song) {
  smffloor::Decode(bytes.data(), bytes.size(), song);
}

__attribute__((noinline)) void ProfileFloorEncode(const smffloor::Song& song,
                                                  const std::vector<BYTE>& bytes,
                                                  std::vector<std::uint8_t>* out) {
  smffloor::Encode(song, bytes.data(), out);
}

__attribute__((noinline)) bool ProfileLoad(const std::vector<BYTE>& bytes, CSeq* seq) {
  CMemFile file(bytes.data(), static_cast<DWORD>(bytes.size()));
  return CSeqFile::Load(*seq, file, nullptr) == CSeqFile::FileOk;
}

__attribute__((noinline)) bool ProfileSave(CSeq* seq, CMemFile* file) {
  return CSeqFile::Save(*seq, *file) == CSeqFile::FileOk;
}

}  // namespace

int main(int argc, char** argv) {
  benchenv::Engine engine;
  CSeq* song = bigsong::Build(bigsong::Standard());
  if (!engine.Ok() || !song) {
    std::fprintf(stderr, "smf_floor_profile: the song could not be made\n");
    return 1;
  }
  song->m_nFileType = CSeqFile::TypeMidi1;
  CMemFile made;
  if (CSeqFile::Save(*song, made) != CSeqFile::FileOk) return 1;
  const std::vector<BYTE> bytes(made.GetData(), made.GetData() + made.GetSize());

  // Each step timed too (the best of a few rounds), for a look without the profiler.
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  auto timed = [&](int k, auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best[k]) best[k] = ms;
  };
  smffloor::Song floor;
  std::vector<std::uint8_t> encoded;
  CSeq* loaded = nullptr;
  bool loadOk = false, saveOk = false;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int round = 0; round < rounds; ++round) {
    floor = smffloor::Song();
    timed(0, [&] { ProfileFloorDecode(bytes, &floor); });
    encoded = std::vector<std::uint8_t>();
    timed(1, [&] { ProfileFloorEncode(floor, bytes, &encoded); });
    CSeq::Destroy(loaded);
    loaded = CSeq::Create();
    timed(2, [&] { loadOk = loaded && ProfileLoad(bytes, loaded); });
    CMemFile saved;
    timed(3, [&] { saveOk = ProfileSave(song, &saved); });
  }
  std::printf(
      "best of %d: floor decode %.2f ms, load %.2f ms (%.2fx); floor encode %.2f ms, save %.2f ms "
      "(%.2fx)\n",
      rounds, best[0], best[2], best[2] / best[0], best[1], best[3], best[3] / best[1]);
  std::printf("file %zu bytes, floor events %zu, floor file %zu bytes, load %s, save %s\n",
              bytes.size(), floor.events.size(), encoded.size(), loadOk ? "ok" : "failed",
              saveOk ? "ok" : "failed");
  CSeq::Destroy(loaded);
  CSeq::Destroy(song);
  return loadOk && saveOk ? 0 : 1;
}
