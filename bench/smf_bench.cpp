// Reading and writing a Standard MIDI File of format 1 with a million events: 32 tracks of
// 15,625 notes, each a note-on and a note-off in the file, with a controller every 16 notes.
#include <benchmark/benchmark.h>

#include <vector>

#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "files/smf_writer.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/zavirev/file.h"

namespace {

constexpr int kTracks = 32;
// 32 tracks of 15,625 notes make 500,000 notes, so a million note-ons and note-offs. The 977
// controllers of each track come on top of that.
constexpr int kNotesPerTrack = 15625;

// Returns a song the caller must destroy, or null when a part of it can't be created; the
// half-built song is destroyed first.
CSeq* MakeSong() {
  CSeq* seq = CSeq::Create();
  if (!seq) return nullptr;
  seq->SetPPQ(480);
  for (int t = 0; t < kTracks; ++t) {
    CTrack* track = CTrack::Create(seq, t + 1);
    CStream* stream =
        track ? CStream::Create(track, kNotesPerTrack, CStream::AutoShrink, CStream::TrackStream)
              : nullptr;
    if (!stream) {
      CSeq::Destroy(seq);
      return nullptr;
    }
    track->SetChan(t % 16);
    for (int i = 0; i < kNotesPerTrack; ++i) {
      CEvent note(CEvent::Note);
      note.SetTime(i * 60L);
      // Keys run from 36 to 95. As 7 and 60 share no factor, a key returns only after 60 notes, or
      // 3,600 ticks, far beyond the longest duration of 74, so no note overlaps another of its own
      // key in the track.
      note.SetKey(36 + (i * 7 + t) % 60);
      note.SetVel(64 + i % 64);
      // Notes start 60 ticks apart and last 45 to 74, so 14 of every 30 run into the next one.
      note.SetDuration(static_cast<WORD>(45 + i % 30));  // overlapping the next note now and then
      stream->InsertAt(stream->GetCount(), note);
      if (i % 16 == 0) {
        CEvent ctrl(CEvent::Control, 1, i % 128);
        ctrl.SetTime(i * 60L);
        // Appended after the note of the same tick, which keeps the stream in time order.
        stream->InsertAt(stream->GetCount(), ctrl);
      }
    }
  }
  return seq;
}

void BM_WriteFormat1MillionEvents(benchmark::State& state) {
  CSeq* seq = MakeSong();
  if (!seq) {
    state.SkipWithError("the song could not be built");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // A new file for each pass, so every save starts from an empty one.
    CMemFile file;
    CSeqFile::FILERESULT result = CSeqFile::FileOk;
    SaveHalvorinMid1(file, *seq, &result);
    if (result != CSeqFile::FileOk) state.SkipWithError("the save failed");
    bytes = file.GetSize();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  CSeq::Destroy(seq);
}
BENCHMARK(BM_WriteFormat1MillionEvents)->Unit(benchmark::kMillisecond);

void BM_ReadFormat1MillionEvents(benchmark::State& state) {
  CSeq* seq = MakeSong();
  if (!seq) {
    state.SkipWithError("the song could not be built");
    return;
  }
  CMemFile written;
  CSeqFile::FILERESULT result = CSeqFile::FileOk;
  SaveHalvorinMid1(written, *seq, &result);
  // The loop needs only the written bytes.
  CSeq::Destroy(seq);
  if (result != CSeqFile::FileOk) {
    state.SkipWithError("the save failed");
    return;
  }
  for (auto _ : state) {
    CMemFile file(written.GetData(), written.GetSize());
    CSeq* loaded = CSeq::Create();
    CSeqFile::FILERESULT r = CSeqFile::FileOk;
    LoadHalvorinMid(file, *loaded, &r);
    if (r != CSeqFile::FileOk) state.SkipWithError("the load failed");
    // Freeing the loaded song is kept out of the measured time; creating it is not.
    state.PauseTiming();
    CSeq::Destroy(loaded);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written.GetSize()));
}
BENCHMARK(BM_ReadFormat1MillionEvents)->Unit(benchmark::kMillisecond);

}  // namespace
