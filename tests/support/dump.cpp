/*
 * Turns model objects into text so that two states can be compared as strings. The larger pictures
 * are built from the smaller ones: a sequence includes its maps, tracks, banks and bags, a track
 * its streams, and a stream its events. Numbers go through a printf-style helper, while names and
 * texts are quoted first so that odd bytes cannot break a line. The functions keep no state of
 * their own; the picture of the instrument world reads the engine's globals and shows them as they
 * stand at the call.
 */
#include "support/dump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "instr/name_list.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace dump {
namespace {

// Declared apart from its definition because the compiler takes the attribute on a declaration.
// With it, the format (parameter 2) is checked against the arguments (from parameter 3), so a
// wrong %ld or %d shows at build time.
void Add(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string& out, const char* format, ...) {
  // One call adds at most 511 characters: vsnprintf cuts what does not fit and still ends the text
  // with a null.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  out += buffer;
}

// Escapes quotes, backslashes and bytes outside printable ASCII, so a newline becomes \x0a and
// stays within its line. Since backslashes are escaped too, a real newline and the four typed
// characters \x0a give different pictures. Null prints as "", the same as an empty text.
std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    // Without the unsigned cast a byte such as 0xe9 could be negative, and its sign-extended value
    // would not fit the two-digit form.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c >= 127 || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string Event(const CEvent& e) {
  std::string out;
  Add(out, "t=%ld s=%02x d1=%d d2=%d w=%u", e.GetTime(), e.GetStatus(), e.GetData1(), e.GetData2(),
      e.GetWord());
  int kind = e.GetType();
  // The text is asked for only when the kind is a text kind; other events show no text part at
  // all, which differs from text="".
  if (CEvent::IsTextKind(kind)) out += " text=" + Quoted(e.GetText());
  if (const ChordData* chord = e.GetChordData()) {
    out += " chord=" + Quoted(chord->m_strName.GetText());
    Add(out, " strings=%d", chord->m_nGridStrings);
    // The grid holds two numbers for each string, side by side: string 2 prints entries 4 and 5 as
    // a pair.
    for (int i = 0; i < chord->m_nGridStrings; ++i)
      Add(out, " %d/%d", chord->m_pGrid[2 * i], chord->m_pGrid[2 * i + 1]);
  }
  // Only the presence of audio data is shown, since its address would differ between two equal
  // events.
  if (kind == CEvent::Wave) Add(out, " wave=%s", e.GetAudEvent() ? "yes" : "none");
  return out;
}

std::string Stream(const CStream& s) {
  std::string out;
  Add(out, "stream name=%s rec=%d recording=%d start=%ld end=%ld count=%d waves=%d shrink=%d\n",
      Quoted(s.GetName()).c_str(), s.GetIsRecordStream(), s.GetIsBeingRecorded(), s.GetStartTime(),
      s.GetEndTime(), s.GetCount(), s.GetWaveEventCount(), s.GetAutoShrink());
  // Events are listed in stream order without sorting, so two streams with the same events in
  // another order get different pictures.
  for (int i = 0; i < s.GetCount(); ++i) out += "  " + Event(s.GetAt(i)) + "\n";
  return out;
}

std::string Track(const CTrack& t, bool copy) {
  std::string out;
  Add(out,
      "track %d name=%s port=%d chan=%d timeplus=%ld vol=%d pan=%d mute=%d archived=%d key=%d "
      "vel=%d bank=%d "
      "patch=%d setting=%d/%d streams=%d\n",
      t.m_nTrackNumber, Quoted(t.GetName()).c_str(), t.m_nPort, t.m_nChan, t.m_lTimePlus,
      t.m_nVolume, t.m_nPan, t.m_bMute, t.m_bArchived, t.m_nKeyPlus, t.m_nVelPlus, t.m_nBank,
      t.m_nPatch, t.m_nSettingLow, t.m_nSettingHigh, t.GetStreamCount());
  // The tables must stay out of a copy's picture, or a correct copy would never match its source;
  // the pictures of both source and copy have to be made with the same flag.
  if (!copy) {
    out += " tables";
    for (BYTE b : t.m_abTable1) Add(out, " %d", b);
    out += " /";
    for (BYTE b : t.m_abTable2) Add(out, " %d", b);
    out += "\n";
  }
  for (int i = 0; i < t.GetStreamCount(); ++i) out += Stream(*t.GetStream(i));
  return out;
}

std::string TempoMap(const CTempoMap& m) {
  std::string out;
  Add(out, "tempo smpte=%d offset=%ld ratio=%d %d/%d/%d count=%d\n", m.GetSmpteFormat(),
      static_cast<long>(m.GetFrameOffset()), m.GetWhichTempoRatioInEffect(),
      m.GetTempoRatioValue(0), m.GetTempoRatioValue(1), m.GetTempoRatioValue(2), m.GetCount());
  // Entries print in index order, and the derived clock is shown beside time and tempo, so a clock
  // that was not recomputed after an edit shows up as a difference.
  for (int i = 0; i < m.GetCount(); ++i) {
    const CTempo& e = m.GetAt(i);
    Add(out, "  t=%ld tempo=%u clock=%llu\n", static_cast<long>(e.m_lTime), e.m_wTempo,
        static_cast<unsigned long long>(e.m_qwClock));
  }
  return out;
}

std::string MeterMap(const CMeterMap& m) {
  std::string out;
  Add(out, "meter count=%d\n", m.GetCount());
  for (int i = 0; i < m.GetCount(); ++i) {
    const CMeterKey& e = m.GetAt(i);
    // The first four values place and describe the meter; the time and the two tick counts are
    // shown as stored and not worked out here, so stale ones are visible.
    Add(out, "  m=%d %d/%d key=%d t=%ld tpb=%d tpm=%d\n", e.m_nMeasure, e.m_nBeats, e.m_nBeatUnit,
        e.m_nKey, static_cast<long>(e.m_lTime), e.m_nTicksPerBeat, e.m_nTicksPerMeasure);
  }
  return out;
}

std::string MarkerMap(const CMarkerMap& m) {
  std::string out;
  Add(out, "markers count=%d\n", m.GetCount());
  for (int i = 0; i < m.GetCount(); ++i) {
    const CMarker& e = m.GetAt(i);
    Add(out, "  t=%ld locked=%d %s\n", static_cast<long>(e.m_lTime), e.m_bSmpteLocked,
        Quoted(e.m_strName.GetText()).c_str());
  }
  return out;
}

std::string SysxBank(const CSysxBank& b) {
  std::string out;
  Add(out, "bank %d name=%s auto=%d port=%d length=%lu:", b.GetNumber(),
      Quoted(b.GetName()).c_str(), b.GetAutoSend(), b.GetPort(),
      static_cast<unsigned long>(b.GetLength()));
  // An empty bank runs no round of this loop, so its data pointer is not read and the line ends at
  // the colon.
  for (DWORD i = 0; i < b.GetLength(); ++i) Add(out, " %02x", b.GetData()[i]);
  return out + "\n";
}

std::string Bag(const CSeqBag& b) {
  std::string out;
  Add(out, "bag %s length=%ld:", Quoted(b.GetName()).c_str(), b.GetLength());
  for (long i = 0; i < b.GetLength(); ++i) Add(out, " %02x", b.GetData()[i]);
  return out + "\n";
}

// A comparison can notice only what is printed here, so a field added to the sequence needs a
// place in one of these lines. The values are told apart by label or by position, which is why
// their order must be the same for every picture.
std::string Seq(const CSeq& s, bool copy) {
  std::string out;
  Add(out, "seq ppq=%d tpc=%d clock=%d now=%ld filetype=%d markmidi=%d\n", s.m_nPPQ,
      s.m_nTicksPerClock, s.m_eClock, s.m_lNow, s.m_nFileType, s.m_nMarkMidi);
  Add(out, " range=%d loop=%d loop2=%d %ld..%ld recmask=%x/%x\n", s.m_bRange, s.m_bLoop, s.m_bLoop2,
      s.m_lLoopStart, s.m_lLoopEnd, s.m_nRecKindMask, s.m_nRecChanMask);
  Add(out, " chase=%d zero=%d songpos=%d sync=%d cont=%d syncport=%d delay=%d mmc=%d/%d app=%d\n",
      s.m_bChase, s.m_bZeroCtrls, s.m_bSongPosOut, s.m_bSyncOut, s.m_bSendContinue,
      s.m_nSyncOutPort, s.m_nSongPosDelay, s.m_bMachineControl, s.m_nMmcDeviceId, s.m_nAppValue);
  out += " apptable";
  for (BYTE b : s.m_abAppTable) Add(out, " %d", b);
  Add(out, " appvalues %d %d %d %d\n", s.m_anAppValues[0], s.m_anAppValues[1], s.m_anAppValues[2],
      s.m_anAppValues[3]);
  const CMetronome& m = s.m_metronome;
  Add(out, " metronome %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", m.m_bOn,
      m.m_bOnWhilePlaying, m.m_bOnWhileRecording, m.m_bAccent, m.m_nCountInMeasures,
      m.m_nClocksPerBeat, m.m_nBeatsPerMeasure, m.m_bUseSpeaker, m.m_bUseMidiNote, m.m_nPort,
      m.m_nChan, m.m_nAccentKey, m.m_nNormalKey, m.m_nAccentVel, m.m_nNormalVel, m.m_nNoteLength,
      m.m_nClockCount);
  const CMidiEcho& e = s.m_echo;
  Add(out, " echo %d %d %d %d %d %d\n", e.m_eMode, e.m_nPort, e.m_nChan, e.m_nKeyPlus, e.m_nVelPlus,
      e.m_nReserved);
  // The seven texts print under one shared label, so their position in this array is what tells a
  // title from an author.
  const CString* texts[] = {&s.m_strTitle,  &s.m_strSubtitle,  &s.m_strInstructions,
                            &s.m_strAuthor, &s.m_strCopyright, &s.m_strKeywords,
                            &s.m_strNotes};
  for (const CString* t : texts) out += " text " + Quoted(t->GetText()) + "\n";
  Add(out, " notesflag=%d\n", s.m_bNotesFlag);
  // A missing map prints nothing, while an empty one still prints its header with count=0, so the
  // two cases stay distinct.
  if (s.m_pTempoMap) out += TempoMap(*s.m_pTempoMap);
  if (s.m_pMeterMap) out += MeterMap(*s.m_pMeterMap);
  if (s.m_pMarkerMap) out += MarkerMap(*s.m_pMarkerMap);
  std::vector<const CTrack*> tracks;
  for (long i = 0; i < s.m_tracks.GetCount(); ++i) tracks.push_back(s.m_tracks.GetAt(i));
  // Sorting pointers in a local vector leaves the sequence untouched and keeps the order of its
  // track list out of the picture.
  std::sort(tracks.begin(), tracks.end(),
            [](const CTrack* a, const CTrack* b) { return a->m_nTrackNumber < b->m_nTrackNumber; });
  for (const CTrack* t : tracks) out += Track(*t, copy);
  std::vector<const CSysxBank*> banks;
  for (long i = 0; i < s.m_sysxBanks.GetCount(); ++i) banks.push_back(s.m_sysxBanks.GetAt(i));
  // Banks are ordered by number for the same reason: their place in the list does not count as a
  // difference.
  std::sort(banks.begin(), banks.end(),
            [](const CSysxBank* a, const CSysxBank* b) { return a->GetNumber() < b->GetNumber(); });
  for (const CSysxBank* b : banks) out += SysxBank(*b);
  std::vector<std::string> bags;
  for (long i = 0; i < s.m_bags.GetCount(); ++i) bags.push_back(Bag(*s.m_bags.GetAt(i)));
  // Each bag is already text that starts with its quoted name, so a plain string sort orders by
  // name, then by length and bytes as printed. Without the copy flag the list order is kept and
  // counts in the comparison.
  if (copy) std::sort(bags.begin(), bags.end());
  for (const std::string& b : bags) out += b;
  return out;
}

std::string NameList(const CNameList& l) {
  std::string out;
  // The base list appears by title only, which avoids both its address and a walk through the
  // chain of lists. The temporary string from Quoted lives until the whole Add call ends, so its
  // c_str() stays valid there.
  Add(out, "list %s readonly=%d base=%s\n", Quoted(l.m_strTitle.GetText()).c_str(), l.IsReadOnly(),
      l.m_pBasedOn ? Quoted(l.m_pBasedOn->m_strTitle.GetText()).c_str() : "none");
  // Slots 0 to 127 are tried and undefined ones are skipped; the printed number keeps gaps
  // visible, as in 0, 1, 5.
  for (int n = 0; n < 128; ++n)
    if (l.IsNameDefined(n)) Add(out, "  %d=%s\n", n, Quoted(l.Get(n)).c_str());
  return out;
}

std::string Instrument(const CInstrument& i) {
  std::string out;
  // Returns a string by value because a pointer into Quoted's result would dangle; callers may use
  // c_str() only inside the same full expression.
  auto title = [](const CNameList* l) {
    return l ? Quoted(l->m_strTitle.GetText()) : std::string("none");
  };
  Add(out, "instrument %s method=%d notesasctrl=%d control=%s\n",
      Quoted(i.m_strName.GetText()).c_str(), i.m_nBankSelMethod, i.m_bUsesNotesAsControllers,
      title(i.m_pCtrlNames).c_str());
  // The three tables print in the order their index gives, without sorting, so the order of
  // entries is part of the picture.
  for (long k = 0; k < i.m_patchNames.GetCount(); ++k) {
    long key;
    CNameList* list;
    i.m_patchNames.GetAt(k, &key, &list);
    // Only the bank half of the key is printed here; the note and drum tables below print the
    // patch half as well.
    Add(out, "  patch[%d]=%s\n", CInstrument::KeyBank(key), title(list).c_str());
  }
  for (long k = 0; k < i.m_noteNames.GetCount(); ++k) {
    long key;
    CNameList* list;
    i.m_noteNames.GetAt(k, &key, &list);
    Add(out, "  key[%d,%d]=%s\n", CInstrument::KeyBank(key), CInstrument::KeyPatch(key),
        title(list).c_str());
  }
  for (long k = 0; k < i.m_drums.GetCount(); ++k) {
    long key;
    int flag;
    i.m_drums.GetAt(k, &key, &flag);
    Add(out, "  drum[%d,%d]=%d\n", CInstrument::KeyBank(key), CInstrument::KeyPatch(key), flag);
  }
  return out;
}

std::string InstrumentWorld() {
  std::string out;
  const char* names[] = {"patch", "note", "ctrl"};
  // Must stay in step with the names above, since one index picks both the label and the set.
  CNameListSet* sets[] = {g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames};
  for (int s = 0; s < 3; ++s) {
    // A set that does not exist leaves no line, unlike an existing empty set, which prints
    // count=0.
    if (!sets[s]) continue;
    Add(out, "set %s count=%ld\n", names[s], sets[s]->GetCount());
    for (long i = 0; i < sets[s]->GetCount(); ++i) out += NameList(*sets[s]->GetAt(i));
  }
  auto title = [](const CNameList* l) {
    return l ? Quoted(l->m_strTitle.GetText()) : std::string("none");
  };
  Add(out, "defaults %s %s %s\n", title(CInstrument::GetDefaultPatchNames()).c_str(),
      title(CInstrument::GetDefaultNoteNames()).c_str(),
      title(CInstrument::GetDefaultCtrlNames()).c_str());
  if (g_pTheInstruments)
    for (long i = 0; i < g_pTheInstruments->GetCount(); ++i)
      out += Instrument(*g_pTheInstruments->GetAt(i));
  // Without a dictionary there are no map lines; an entry that holds no instrument is still
  // printed, as null, so its key is not lost from the picture.
  if (CWordToInstrPtrDict* map = CTheInstrMap::GetDict()) {
    for (long i = 0; i < map->GetCount(); ++i) {
      WORD key;
      CInstrument* instrument;
      map->GetAt(i, &key, &instrument);
      Add(out, "map %u=%s\n", key,
          instrument ? Quoted(instrument->m_strName.GetText()).c_str() : "null");
    }
  }
  return out;
}

}  // namespace dump
