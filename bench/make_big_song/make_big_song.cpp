// make_big_song: writes the benchmark songs of bench/big_song.h to disk, through the engine's
// own writers, for bench/peers.sh and for trying the front end on them.
//
//   make_big_song [--song standard|million|dense:MINUTES] OUT...
//   make_big_song --count FILE...
//
// Each OUT is written in the form its name asks for: .mid or .midi a Standard MIDI File of
// format 1, .mid0 one of format 0, anything else the current native song file. Prints what each
// file holds: event records in the engine and, for the MIDI files, MIDI events in the file.
// --count reads Standard MIDI Files (written by anything) and prints their MIDI events, so that
// what other programs wrote can be compared with what went in.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../bench_engine.h"
#include "../big_song.h"
#include "files/seq_file.h"
#include "platform/zavirev/file.h"

namespace {

bool EndsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_big_song [--song standard|million|dense:MINUTES] OUT...\n"
               "       make_big_song --count FILE...\n");
  return 2;
}

int Count(int argc, char** argv) {
  int rc = 0;
  for (int i = 2; i < argc; ++i) {
    std::vector<unsigned char> data;
    if (std::FILE* f = std::fopen(argv[i], "rb")) {
      unsigned char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
      std::fclose(f);
    }
    bigsong::SmfCounts c;
    if (!bigsong::CountSmf(data.data(), data.size(), &c)) {
      std::printf("%s: not a well-formed Standard MIDI File\n", argv[i]);
      rc = 1;
      continue;
    }
    std::printf("%s: %ld MIDI events (%ld note-ons) in %d track chunks\n", argv[i], c.events,
                c.noteOns, c.chunks);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--count") == 0) return Count(argc, argv);
  bigsong::SongShape shape = bigsong::Standard();
  std::vector<std::string> outs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--song" && i + 1 < argc) {
      std::string k = argv[++i];
      if (k == "standard")
        shape = bigsong::Standard();
      else if (k == "million")
        shape = bigsong::MillionRecords();
      else if (k.rfind("dense:", 0) == 0 && std::atoi(k.c_str() + 6) > 0)
        shape = bigsong::Dense(std::atoi(k.c_str() + 6));
      else
        return Usage();
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      outs.push_back(a);
    }
  }
  if (outs.empty()) return Usage();

  benchenv::Engine engine;
  if (!engine.Ok()) {
    std::fprintf(stderr, "make_big_song: the engine could not be opened\n");
    return 1;
  }
  CSeq* seq = bigsong::Build(shape);
  if (!seq) {
    std::fprintf(stderr, "make_big_song: the song could not be built\n");
    return 1;
  }
  const long records = bigsong::RecordCount(*seq);
  int rc = 0;
  for (const std::string& out : outs) {
    int type = CSeqFile::TypeNative;
    if (EndsWith(out, ".mid") || EndsWith(out, ".midi")) type = CSeqFile::TypeMidi1;
    if (EndsWith(out, ".mid0")) type = CSeqFile::TypeMidi0;
    seq->m_nFileType = type;
    CMemFile mem;
    CSeqFile::FILERESULT r = CSeqFile::Save(*seq, mem);
    if (r != CSeqFile::FileOk) {
      std::fprintf(stderr, "make_big_song: %s: the save failed (result %d)\n", out.c_str(), int(r));
      rc = 1;
      continue;
    }
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || std::fwrite(mem.GetData(), 1, mem.GetSize(), f) != mem.GetSize() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "make_big_song: %s: cannot write\n", out.c_str());
      rc = 1;
      continue;
    }
    std::printf("%s: %u bytes, %ld event records in %ld tracks", out.c_str(),
                unsigned(mem.GetSize()), records, long(seq->GetTracks().GetCount()));
    bigsong::SmfCounts c;
    if (type != CSeqFile::TypeNative && bigsong::CountSmf(mem.GetData(), mem.GetSize(), &c))
      std::printf(", %ld MIDI events (%ld note-ons) in %d track chunks", c.events, c.noteOns,
                  c.chunks);
    std::printf("\n");
  }
  CSeq::Destroy(seq);
  return rc;
}
