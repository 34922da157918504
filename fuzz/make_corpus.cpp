// Writes the seed inputs of every fuzz target with the engine's own writers: position texts
// from the time maps, a settings file from the settings writer, instrument files and
// assignments from the instrument writers. Usage: make_corpus OUTDIR [SOURCEDIR]; each target's
// seeds go to OUTDIR/NAME/ (NAME without the fuzz_ prefix). SOURCEDIR, when given, adds the
// example files of the source tree.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/instrument_file.h"
#include "instr/name_list.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/system/settings.h"
#include "support/fuzz_support.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace fs = std::filesystem;
using fuzz::InstrumentWorld;

namespace {

// Set once by main before the first seed is written; Seed joins it with the target name to get
// each folder.
std::string g_out;
// Counts successful Seed calls, not distinct files: a name written twice for one target replaces
// the file and still adds 1.
int g_written = 0;

// Writes one seed, making the target's folder when needed and replacing a file of the same name. A
// failed write ends the whole process with status 1, so callers need no result to check.
void Seed(const char* target, const std::string& name, const std::string& bytes) {
  fs::path dir = fs::path(g_out) / target;
  fs::create_directories(dir);
  if (!fuzz::WriteWholeFile((dir / name).string(), bytes)) {
    std::fprintf(stderr, "make_corpus: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
  ++g_written;
}

// A string as FuzzedDataProvider::ConsumeRandomLengthString reads it back: backslashes
// doubled, and a backslash with another character to end it.
std::string Field(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\\') out += '\\';
  }
  // The closing pair keeps the next field or the file text from being read as part of this string.
  // Field("Port0") gives Port0\e, and a\b becomes a\\b\e.
  return out + "\\e";
}

// Prints the same eight ticks through a meter map with two changes and a tempo map with one, so
// that the texts cover positions before and after the changes. The counter n runs on through both
// loops: the writer seeds are numbered 0 to 7 and the typed ones 8 to 15.
void TimeTexts() {
  CSeq* seq = CSeq::Create();
  CMeterKey threeFour;
  threeFour.m_nMeasure = 5;
  threeFour.m_nBeats = 3;
  seq->m_pMeterMap->Add(threeFour);
  CMeterKey sixEight;
  sixEight.m_nMeasure = 9;
  sixEight.m_nBeats = 6;
  sixEight.m_nBeatUnit = 3;
  seq->m_pMeterMap->Add(sixEight);
  CTempo fast;
  fast.m_lTime = 960;
  fast.m_wTempo = 14000;
  seq->m_pTempoMap->Add(fast);
  const long ticks[] = {0, 1, 119, 480, 2000, 5000, 123456, 0xFFFFFF};
  int n = 0;
  for (long t : ticks) {
    char mbt[CMeterMap::kMBTStrSize];
    // The last argument alternates with n: 0 for even seed numbers, 1 for odd ones.
    seq->m_pMeterMap->Tick2MBTStr(t, mbt, n & 1);
    Seed("mbt_text", "writer_" + std::to_string(n), mbt);
    char hmsf[CTempoMap::kHMSFStrSize];
    seq->m_pTempoMap->Tick2HMSFStr(t, hmsf);
    Seed("hmsf_text", "writer_" + std::to_string(n), hmsf);
    ++n;
  }
  // Typed forms the parsers accept.
  for (const char* text :
       {"3 2 10", "2.3.4", "7|1|0", "12::5", "99999:1:1", "1:1:100000", ":", ""}) {
    Seed("mbt_text", "typed_" + std::to_string(n), text);
    Seed("hmsf_text", "typed_" + std::to_string(n), text);
    ++n;
  }
  CSeq::Destroy(seq);
}

void Settings() {
  std::string path = fuzz::ScratchDir() + "/seed.ini";
  // Starts without a file, so that the seed holds just the four entries written below.
  std::remove(path.c_str());
  ProfileWriteInt(path.c_str(), "Options", "TimerPeriod", 2);
  ProfileWriteInt(path.c_str(), "Options", "LocalOnPort", -1);
  ProfileWriteString(path.c_str(), "MIDI Output Devices", "Port0", "Virtual Out");
  ProfileWriteString(path.c_str(), "MIDI Input Devices", "Port0", "Virtual In");
  std::string file = fuzz::ReadWholeFile(path);
  // Both settings seeds have the same layout: five strings in Field form, then the file text
  // unescaped up to the end. Changing the number of fields would shift where the file text begins.
  const std::string names = Field("Options") + Field("TimerPeriod") + Field("MIDI Output Devices") +
                            Field("Port0") + Field("7");
  Seed("settings", "writer", names + file);
  // CR LF line ends, a comment, a duplicate section and a key without a value.
  std::string crlf =
      "; comment\r\n[Options]\r\nA=1\r\n\r\n[options]\r\na=2\r\nB=\r\nC = -12abc \r\n";
  Seed("settings", "crlf",
       Field("options") + Field("c") + Field("OPTIONS") + Field("b") + Field("x") + crlf);
  std::remove(path.c_str());
}

// Fills the engine-wide sets, has the instrument writers save them, then does the same for the
// assignment map. The lists and instruments are never deleted here one by one: once added to the
// sets they belong to what InstrumentWorld::Reset clears away.
void InstrumentFiles(const std::string& sourceDir) {
  // Open has to come before Reset, which walks the global sets without testing that they exist.
  InstrumentWorld::Open();
  InstrumentWorld::Reset();
  CRealNameList* gm = CRealNameList::Create("General MIDI", nullptr);
  g_pThePatchNames->Add(gm);
  gm->Set(0, "Acoustic Grand Piano");
  gm->Set(127, "Gunshot");
  // The one list here created with another list as its second argument, so gm has to exist first.
  CRealNameList* var = CRealNameList::Create("GM Variations", gm);
  g_pThePatchNames->Add(var);
  var->Set(1, "Bright Piano 2");
  CRealNameList* drums = CRealNameList::Create("GM Drums", nullptr);
  g_pTheNoteNames->Add(drums);
  drums->Set(36, "Bass Drum 1");
  drums->Set(38, "Acoustic Snare");
  CRealNameList* ctrl = CRealNameList::Create("Standard", nullptr);
  g_pTheCtrlNames->Add(ctrl);
  ctrl->Set(7, "Volume");
  ctrl->Set(10, "Pan");
  CInstrument* synth = CInstrument::Create("GM Synth");
  g_pTheInstruments->Add(synth);
  synth->SetPatchNameList(-1, gm);
  synth->SetPatchNameList(1, var);
  synth->SetNoteNameList(-1, 128, drums);
  synth->SetIsDrum(-1, 128, 1);
  synth->SetControllerNameList(ctrl);
  CInstrument* module = CInstrument::Create("Drum Module");
  g_pTheInstruments->Add(module);
  module->m_nBankSelMethod = 1;
  module->m_bUsesNotesAsControllers = 1;
  module->SetIsDrum(0, -1, 1);

  std::string path = fuzz::ScratchDir() + "/seed.ins";
  if (SeqWriteInstrumentFile(path.c_str()))
    Seed("instrument_file", "writer", fuzz::ReadWholeFile(path));
  // Export reuses the path of the full file, so each result is read back before the next writer
  // runs. A writer that fails just leaves its seed out.
  if (SeqExportInstrument(path.c_str(), "GM Synth"))
    Seed("instrument_file", "export", fuzz::ReadWholeFile(path));
  if (!sourceDir.empty()) {
    // Tells an unreadable example from an empty one; without the flag both would come back as an
    // empty string.
    bool ok = false;
    std::string example = fuzz::ReadWholeFile(sourceDir + "/examples/virivu_gm.ins", &ok);
    if (ok) Seed("instrument_file", "example_gm", example);
  }

  // Assignments: the instrument names the target creates first, then the file.
  CTheInstrMap::Set(0, 0, synth);
  CTheInstrMap::Set(0, 9, module);
  CTheInstrMap::Set(-1, 3, synth);
  CTheInstrMap::Set(255, 15, module);
  std::string map = fuzz::ScratchDir() + "/seed.map";
  if (CTheInstrMap::WriteFile(map.c_str())) {
    // These must match the names given to CInstrument::Create above, so that the instruments made
    // from them are the ones the file was written for.
    std::string names = Field("GM Synth") + Field("Drum Module");
    // The count is read from the last byte: 2 instruments.
    Seed("inst_map", "writer", names + fuzz::ReadWholeFile(map) + std::string(1, '\x02'));
  }
  std::remove(path.c_str());
  std::remove(map.c_str());
  // Leaves synth, module and the lists above dangling. Songs uses the same world, and its Open
  // returns early once the sets exist, so leftovers would still be there when the songs are saved.
  InstrumentWorld::Reset();
}

// A song with a little of everything the files carry.
CSeq* MakeSong(int ppq) {
  // The caller owns the song and ends it with CSeq::Destroy. Loop, tempo, marker and event ticks
  // are multiples of ppq, so the song keeps its shape at each resolution.
  CSeq* seq = CSeq::Create();
  seq->SetPPQ(ppq);
  seq->m_strTitle = "Seed song";
  seq->m_strAuthor = "make_corpus";
  seq->m_strCopyright = "(c) 2024";
  seq->m_strNotes = "two\r\nlines";
  seq->m_bLoop = 1;
  seq->m_lLoopStart = ppq;
  seq->m_lLoopEnd = ppq * 16;
  CTempo fast;
  fast.m_lTime = ppq * 8;
  fast.m_wTempo = 14000;
  seq->m_pTempoMap->Add(fast);
  CMeterKey waltz;
  waltz.m_nMeasure = 3;
  waltz.m_nBeats = 3;
  waltz.m_nKey = -1;
  seq->m_pMeterMap->Add(waltz);
  seq->m_pMarkerMap->Add(CMarker(0, 0, "Intro"));
  seq->m_pMarkerMap->Add(CMarker(ppq * 4, 0, "Verse"));
  static const unsigned char kReset[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  CSysxBank* bank = CSysxBank::Create(seq, 1);
  bank->SetName("GM Reset");
  bank->AppendData(kReset, sizeof kReset);
  for (int n = 1; n <= 3; ++n) {
    CTrack* track = CTrack::Create(seq, n);
    track->SetName(n == 1 ? "Piano" : n == 2 ? "Bass" : "Drums");
    // Tracks 1, 2 and 3 get the zero-based channels 0, 1 and 9; 9 is the General MIDI drum
    // channel.
    track->SetChan(n == 3 ? 9 : n - 1);
    track->m_nPatch = n * 8;
    track->m_nVolume = 100;
    track->m_nPan = 64;
    CStream* stream = CStream::Create(track, 0, CStream::AutoShrink, CStream::TrackStream);
    for (int i = 0; i < 24; ++i) {
      // Each group of eight is a control, a wheel, a patch change and five notes. The controller
      // is 7 and the patches are 2, 10 and 18, which stays clear of the "bank folding" case in
      // KnownFault (controllers 0 and 32, patches from 100 up).
      CEvent e = i % 8 == 0   ? CEvent(CEvent::Control, 7, 90 + i)
                 : i % 8 == 1 ? CEvent(CEvent::Wheel, 8192 + i * 100)
                 : i % 8 == 2 ? CEvent(CEvent::Patch, i)
                              : CEvent(CEvent::Note, 48 + i, 100);
      if (e.GetType() == CEvent::Note) e.SetDuration(static_cast<WORD>(ppq / 2));
      // Events lie half a quarter note apart: at ppq 120, i = 3 gives tick 180, and its note of 60
      // ticks ends at 240, where the next event starts. Times only grow, so appending keeps the
      // stream in time order.
      e.SetTime(i * ppq / 2);
      stream->InsertAt(stream->GetCount(), e);
    }
    if (n == 1) {
      CEvent lyric(CEvent::Lyric, "la");
      lyric.SetTime(ppq);
      // Placed by time, not appended, because the stream already reaches past this tick and must
      // stay in time order.
      stream->InsertAt(stream->IndexForTimeGT(ppq), lyric);
      CEvent text(CEvent::Text, "a text");
      text.SetTime(ppq * 2);
      stream->InsertAt(stream->IndexForTimeGT(ppq * 2), text);
      // The 1 is the number of the bank created above. At tick 0 the event can go to index 0
      // without breaking the time order.
      CEvent sysx(CEvent::Sysx, 1);
      sysx.SetTime(0);
      stream->InsertAt(0, sysx);
    }
  }
  CSeqBag* bag = CSeqBag::Create();
  bag->SetName("Layout");
  static const unsigned char kLayout[] = {1, 2, 3, 4};
  bag->SetData(kLayout, sizeof kLayout);
  seq->m_bags.Add(bag);
  return seq;
}

void SysxTexts() {
  CSeq* seq = CSeq::Create();
  CSysxBank* bank = CSysxBank::Create(seq, 1);
  static const unsigned char kData[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00,
                                        0x41, 0xF7, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  bank->AppendData(kData, sizeof kData);
  int n = 0;
  for (int perLine : {4, 8, 16}) {
    // The buffer must be sized for the whole text before the conversion writes into it. Its last
    // character, the end of the C string, is then cut off so that it does not come between the
    // text and the two choice bytes.
    std::string text(bank->GetTextLength(perLine), '\0');
    bank->ConvertDataToText(text.data(), perLine);
    text.resize(text.size() - 1);
    // The last two bytes choose the bytes per line of the write-back and the old data.
    Seed("sysx_text", "writer_" + std::to_string(n++),
         text + std::string(1, '\x01') + std::string(1, static_cast<char>(perLine + 2)));
  }
  Seed("sysx_text", "typed", std::string("f07e 7f09\t01\r\nF7") + "\x00\x06");
  CSeq::Destroy(seq);
}

void Songs() {
  InstrumentWorld::Open();
  fuzz::SongWorld::Open();
  // Indexed by the file type number passed to SaveSong, so the order must follow those numbers; 2
  // and 3 are the Standard MIDI File types.
  const char* names[] = {"native", "native_previous", "midi0", "midi1"};
  for (int ppq : {120, 96, 480}) {
    CSeq* seq = MakeSong(ppq);
    for (int type = 0; type < 4; ++type) {
      int result;
      std::string bytes = fuzz::SaveSong(*seq, type, &result);
      if (result != CSeqFile::FileOk) {
        std::fprintf(stderr, "make_corpus: saving type %d gave %d\n", type, result);
        // A failed save skips only this type's seeds; the run goes on and can still end with
        // status 0.
        continue;
      }
      std::string name = std::string(names[type]) + "_" + std::to_string(ppq);
      Seed("seq_load", name, bytes);
      if (type >= 2) {
        Seed("smf_load", name, bytes);
        // A 128-byte header before the file, which only a direct read accepts.
        if (ppq == 120) Seed("smf_load", name + "_header", std::string(128, '\0') + bytes);
      }
    }
    CSeq::Destroy(seq);
  }
  // A format 2 file (one pattern per track chunk), made from the format 1 writer's bytes.
  CSeq* seq = MakeSong(120);
  int result;
  std::string midi1 = fuzz::SaveSong(*seq, 3, &result);
  if (result == CSeqFile::FileOk && midi1.size() > 10) {
    // The header chunk has a 4-byte tag and a 4-byte length, then the format as a big-endian
    // 16-bit number at bytes 8 and 9. Changing the low byte turns format 1 into 2 and leaves the
    // tracks as they are.
    midi1[9] = 2;
    Seed("smf_load", "format2", midi1);
  }
  CSeq::Destroy(seq);
  InstrumentWorld::Reset();
}

}  // namespace

// Returns 2 for a missing OUTDIR and 0 at the end; status 1 comes from Seed.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_corpus OUTDIR [SOURCEDIR]\n");
    return 2;
  }
  g_out = argv[1];
  std::string sourceDir = argc > 2 ? argv[2] : "";
  TimeTexts();
  Settings();
  InstrumentFiles(sourceDir);
  SysxTexts();
  Songs();
  std::printf("make_corpus: %d seeds in %s\n", g_written, g_out.c_str());
  return 0;
}
