// A program built on the installed engine: opens it, loads a Standard MIDI File, walks its
// events in time order with the merged cursor, sets the song's first tempo and saves it.
//
//   embed IN.mid OUT.mid [BPM]
#include <virivu/virivu.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: embed IN.mid OUT.mid [BPM]\n");
    return 2;
  }
  const double bpm = argc > 3 ? std::atof(argv[3]) : 90.0;
  if (SeqOpen(nullptr) != SEQOPEN_OK) {
    std::fprintf(stderr, "embed: the engine could not be opened\n");
    return 1;
  }
  int rc = 1;
  CSeq* seq = CSeq::Create();
  CBufDiskFile in;
  if (seq && in.Open(argv[1], CBufDiskFile::modeRead)) {
    CSeqFile::FILERESULT r = seq->Load(in, argv[1]);
    in.Close();
    if (r == CSeqFile::FileOk) {
      // Every event of every track, merged by time.
      CMultiStream events(seq->GetTracks());
      events.Rebuild(0);
      int notes = 0;
      for (int i = 0; i < events.GetCount(); ++i)
        if (events.GetAt(i).GetType() == CEvent::Note) ++notes;
      std::printf("%s: %d events, %d notes, %d tempo changes, ends at tick %ld\n", argv[1],
                  events.GetCount(), notes, seq->GetTempoMap()->GetCount(), seq->GetEndTime());

      // The first tempo, in hundredths of a beat per minute.
      CTempoMap* tempos = seq->GetTempoMap();
      CTempo first = tempos->GetAt(0);
      first.m_wTempo = static_cast<WORD>(bpm * 100 + 0.5);
      tempos->SetAt(0, first, 1);

      seq->m_nFileType = CSeqFile::TypeMidi1;
      CBufDiskFile out;
      if (out.Open(argv[2], CBufDiskFile::modeWrite)) {
        r = seq->Save(out);
        if (out.Close() && r == CSeqFile::FileOk) rc = 0;
      }
      if (rc) std::fprintf(stderr, "embed: %s: cannot save\n", argv[2]);
    } else {
      std::fprintf(stderr, "embed: %s: cannot load (result %d)\n", argv[1], static_cast<int>(r));
    }
  } else {
    std::fprintf(stderr, "embed: %s: cannot open\n", argv[1]);
  }
  if (seq) CSeq::Destroy(seq);
  SeqClose();
  return rc;
}
