/*
 * Compares two songs value by value and stops at the first difference, which it reports as a test
 * assertion with the path to the place. SongsEqual hands both songs to a CSongDiff, whose Songs
 * method goes through the song's own settings, the three maps, the tracks with their streams and
 * events, then the banks and the bags. The comparisons end in Same or Bytes, which write the
 * message on a mismatch and return false; the callers pass that false straight up. The path is a
 * stack of labels shared by all these methods, pushed on the way into an item and popped only when
 * the item matched.
 */
#include "support/song_equal.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "model/event.h"
#include "model/seq.h"
#include "model/seq_bag.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/radore/aud_event.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

// Good for one comparison: after a difference the labels pushed so far stay in m_path and the
// message stays set, so a second run on the same object would start with a stale path.
class CSongDiff {
 public:
  // True when the songs match; Message is empty then, and describes the first difference
  // otherwise.
  bool Songs(const CSeq& a, const CSeq& b);
  const std::string& Message() const { return m_message; }

 private:
  // Both values must have the same type, since T is deduced from each of them; that is why call
  // sites cast some values to int or long. The type needs == and an output operator. The
  // comparison is exact, with no tolerance for floating-point values.
  template <class T>
  bool Same(const char* what, const T& a, const T& b) {
    if (a == b) return true;
    std::ostringstream os;
    // Where is read here, while the labels are still on the stack. A wrong time in the fourth
    // event gives, for example, "track 1 (index 0) > stream 0 > event 3 > time: expected 45,
    // actual 60".
    os << Where() << what << ": expected " << a << ", actual " << b;
    m_message = os.str();
    return false;
  }
  // Chosen over the template for const char* arguments, so that text is compared by content and
  // not by address. A null pointer counts as an empty string, on either side and in the message
  // too.
  bool Same(const char* what, const char* a, const char* b) {
    if (std::strcmp(a ? a : "", b ? b : "") == 0) return true;
    std::ostringstream os;
    os << Where() << what << ": expected \"" << (a ? a : "") << "\", actual \"" << (b ? b : "")
       << "\"";
    m_message = os.str();
    return false;
  }
  // The lengths are compared first, so the loop can use na for both arrays without reading past
  // the shorter one. With two zero lengths neither pointer is read.
  bool Bytes(const char* what, const unsigned char* a, long na, const unsigned char* b, long nb) {
    if (!Same((std::string(what) + " length").c_str(), na, nb)) return false;
    for (long i = 0; i < na; ++i) {
      if (a[i] != b[i]) {
        std::ostringstream os;
        // The casts to int print the byte as a number; an unsigned char would go out as a
        // character.
        os << Where() << what << " byte " << i << ": expected " << int(a[i]) << ", actual "
           << int(b[i]);
        m_message = os.str();
        return false;
      }
    }
    return true;
  }
  // Each label is followed by " > ", so the name of the value can be appended directly. With no
  // labels, as for the song's own settings, the result is empty.
  std::string Where() const {
    std::string s;
    for (const std::string& p : m_path) s += p + " > ";
    return s;
  }
  void Push(const std::string& s) { m_path.push_back(s); }
  // Needs a Push before it: taking from an empty vector is undefined behaviour.
  void Pop() { m_path.pop_back(); }

  bool Props(const CSeq& a, const CSeq& b);
  bool Tempo(const CTempoMap* a, const CTempoMap* b);
  bool Meter(const CMeterMap* a, const CMeterMap* b);
  bool Markers(const CMarkerMap* a, const CMarkerMap* b);
  bool Track(const CTrack& a, const CTrack& b);
  bool Stream(const CStream& a, const CStream& b);
  bool Event(const CEvent& a, const CEvent& b);
  bool Audio(const CAudEvent* a, const CAudEvent* b);
  bool Banks(const CSeq& a, const CSeq& b);
  bool Bags(const CSeq& a, const CSeq& b);

  std::vector<std::string> m_path;
  std::string m_message;
};

// The order of the steps decides which difference is reported when there are several: settings,
// tempo, meter, markers, tracks, banks, bags.
bool CSongDiff::Songs(const CSeq& a, const CSeq& b) {
  if (!Props(a, b)) return false;
  Push("tempo map");
  if (!Tempo(a.GetTempoMap(), b.GetTempoMap())) return false;
  Pop();
  Push("meter map");
  if (!Meter(a.GetMeterMap(), b.GetMeterMap())) return false;
  Pop();
  Push("marker map");
  if (!Markers(a.GetMarkerMap(), b.GetMarkerMap())) return false;
  Pop();
  // Must come before the loop, which uses the index from the first song on the second song's
  // tracks as well.
  if (!Same("track count", a.GetTracks().GetCount(), b.GetTracks().GetCount())) return false;
  for (long i = 0; i < a.GetTracks().GetCount(); ++i) {
    const CTrack& ta = *a.GetTracks().GetAt(i);
    // Tracks are paired by index, not by number. The label gives both, with the number taken from
    // the expected song; Track then compares the numbers themselves.
    Push("track " + std::to_string(ta.GetTrackNumber()) + " (index " + std::to_string(i) + ")");
    if (!Track(ta, *b.GetTracks().GetAt(i))) return false;
    Pop();
  }
  return Banks(a, b) && Bags(a, b);
}

// The && chains stop at the first mismatch, so no later comparison can overwrite its message. A
// setting added here has to join the chain in the same way.
bool CSongDiff::Props(const CSeq& a, const CSeq& b) {
  const CMetronome &ma = a.m_metronome, &mb = b.m_metronome;
  const CMidiEcho &ea = a.m_echo, &eb = b.m_echo;
  bool ok = Same("range", a.m_bRange, b.m_bRange) && Same("loop", a.m_bLoop, b.m_bLoop) &&
            Same("second loop", a.m_bLoop2, b.m_bLoop2) &&
            Same("loop start", a.m_lLoopStart, b.m_lLoopStart) &&
            Same("loop end", a.m_lLoopEnd, b.m_lLoopEnd) &&
            Same("record kind mask", a.m_nRecKindMask, b.m_nRecKindMask) &&
            Same("record channel mask", a.m_nRecChanMask, b.m_nRecChanMask) &&
            Same("chase", a.m_bChase, b.m_bChase) &&
            Same("zero controllers", a.m_bZeroCtrls, b.m_bZeroCtrls) &&
            Same("song position out", a.m_bSongPosOut, b.m_bSongPosOut) &&
            Same("sync out", a.m_bSyncOut, b.m_bSyncOut) &&
            Same("send continue", a.m_bSendContinue, b.m_bSendContinue) &&
            Same("sync out port", a.m_nSyncOutPort, b.m_nSyncOutPort) &&
            Same("song position delay", a.m_nSongPosDelay, b.m_nSongPosDelay) &&
            Same("machine control", a.m_bMachineControl, b.m_bMachineControl) &&
            Same("MMC device", a.m_nMmcDeviceId, b.m_nMmcDeviceId) &&
            Same("app value", a.m_nAppValue, b.m_nAppValue) &&
            Bytes("app table", a.m_abAppTable, 16, b.m_abAppTable, 16);
  // The leading ok keeps an earlier failure: without it a group that matches would set ok back to
  // true and hide the difference found above.
  ok = ok && Same("metronome on", ma.m_bOn, mb.m_bOn) &&
       Same("metronome on while playing", ma.m_bOnWhilePlaying, mb.m_bOnWhilePlaying) &&
       Same("metronome on while recording", ma.m_bOnWhileRecording, mb.m_bOnWhileRecording) &&
       Same("metronome accent", ma.m_bAccent, mb.m_bAccent) &&
       Same("metronome count-in", ma.m_nCountInMeasures, mb.m_nCountInMeasures) &&
       Same("metronome clock count", ma.m_nClockCount, mb.m_nClockCount) &&
       Same("metronome clocks per beat", ma.m_nClocksPerBeat, mb.m_nClocksPerBeat) &&
       Same("metronome beats per measure", ma.m_nBeatsPerMeasure, mb.m_nBeatsPerMeasure) &&
       Same("metronome speaker", ma.m_bUseSpeaker, mb.m_bUseSpeaker) &&
       Same("metronome MIDI note", ma.m_bUseMidiNote, mb.m_bUseMidiNote) &&
       Same("metronome port", ma.m_nPort, mb.m_nPort) &&
       Same("metronome channel", ma.m_nChan, mb.m_nChan) &&
       Same("metronome accent key", ma.m_nAccentKey, mb.m_nAccentKey) &&
       Same("metronome normal key", ma.m_nNormalKey, mb.m_nNormalKey) &&
       Same("metronome accent velocity", ma.m_nAccentVel, mb.m_nAccentVel) &&
       Same("metronome normal velocity", ma.m_nNormalVel, mb.m_nNormalVel) &&
       Same("metronome note length", ma.m_nNoteLength, mb.m_nNoteLength) &&
       Same("metronome accent sounding", ma.m_bAccentSounding, mb.m_bAccentSounding) &&
       Same("metronome normal sounding", ma.m_bNormalSounding, mb.m_bNormalSounding);
  ok = ok && Same("echo mode", ea.m_eMode, eb.m_eMode) &&
       Same("echo port", ea.m_nPort, eb.m_nPort) && Same("echo channel", ea.m_nChan, eb.m_nChan) &&
       Same("echo key plus", ea.m_nKeyPlus, eb.m_nKeyPlus) &&
       Same("echo velocity plus", ea.m_nVelPlus, eb.m_nVelPlus) &&
       Same("echo reserved", ea.m_nReserved, eb.m_nReserved);
  // The stored position m_lNow counts as part of the song, so two songs with the same events but
  // another value there are not equal.
  ok = ok && Same("now", a.m_lNow, b.m_lNow) &&
       Same("clock source", int(a.m_eClock), int(b.m_eClock)) && Same("PPQ", a.m_nPPQ, b.m_nPPQ) &&
       Same("ticks per clock", a.m_nTicksPerClock, b.m_nTicksPerClock) &&
       Same("file type", a.m_nFileType, b.m_nFileType) &&
       Same("mark MIDI", a.m_nMarkMidi, b.m_nMarkMidi);
  // Testing ok in the loop condition skips the loop after an earlier failure and ends it at the
  // first unequal value. The message does not tell which of the four it was.
  for (int i = 0; ok && i < 4; ++i) ok = Same("app values", a.m_anAppValues[i], b.m_anAppValues[i]);
  ok = ok && Same("title", a.m_strTitle.GetText(), b.m_strTitle.GetText()) &&
       Same("subtitle", a.m_strSubtitle.GetText(), b.m_strSubtitle.GetText()) &&
       Same("instructions", a.m_strInstructions.GetText(), b.m_strInstructions.GetText()) &&
       Same("author", a.m_strAuthor.GetText(), b.m_strAuthor.GetText()) &&
       Same("copyright", a.m_strCopyright.GetText(), b.m_strCopyright.GetText()) &&
       Same("keywords", a.m_strKeywords.GetText(), b.m_strKeywords.GetText()) &&
       Same("notes", a.m_strNotes.GetText(), b.m_strNotes.GetText()) &&
       Same("notes flag", a.m_bNotesFlag, b.m_bNotesFlag);
  return ok;
}

bool CSongDiff::Tempo(const CTempoMap* a, const CTempoMap* b) {
  // Handles missing maps. With both null the first Same holds, !a leads into the return, and the
  // second Same gives true: equal. With just one null both calls give false and the message says
  // "present".
  if (!Same("present", a != nullptr, b != nullptr) || !a)
    return Same("present", a != nullptr, b != nullptr);
  if (!Same("SMPTE format", int(a->GetSmpteFormat()), int(b->GetSmpteFormat())) ||
      !Same("frame offset", a->GetFrameOffset(), b->GetFrameOffset()) ||
      !Same("ratio in effect", int(a->GetWhichTempoRatioInEffect()),
            int(b->GetWhichTempoRatioInEffect())))
    return false;
  // The label is the same for the three ratios, so the message shows the values but not the index.
  for (int i = 0; i < 3; ++i)
    if (!Same("ratio value", a->GetTempoRatioValue(i), b->GetTempoRatioValue(i))) return false;
  if (!Same("count", a->GetCount(), b->GetCount())) return false;
  for (int i = 0; i < a->GetCount(); ++i) {
    Push("tempo " + std::to_string(i));
    const CTempo &x = a->GetAt(i), &y = b->GetAt(i);
    // The stored clock is compared as well as time and tempo, so entries that agree in those two
    // can still differ here.
    if (!Same("time", x.m_lTime, y.m_lTime) || !Same("tempo", x.m_wTempo, y.m_wTempo) ||
        !Same("clock", x.m_qwClock, y.m_qwClock))
      return false;
    Pop();
  }
  return true;
}

bool CSongDiff::Meter(const CMeterMap* a, const CMeterMap* b) {
  // Two missing maps are equal and a single missing one is a difference, as in Tempo; past this
  // line both pointers can be used.
  if (!Same("present", a != nullptr, b != nullptr) || !a)
    return Same("present", a != nullptr, b != nullptr);
  if (!Same("count", a->GetCount(), b->GetCount())) return false;
  for (int i = 0; i < a->GetCount(); ++i) {
    Push("meter " + std::to_string(i));
    const CMeterKey &x = a->GetAt(i), &y = b->GetAt(i);
    // The tick values held in each entry are compared along with measure, beats, unit and key.
    if (!Same("measure", x.m_nMeasure, y.m_nMeasure) || !Same("beats", x.m_nBeats, y.m_nBeats) ||
        !Same("beat unit", x.m_nBeatUnit, y.m_nBeatUnit) || !Same("key", x.m_nKey, y.m_nKey) ||
        !Same("time", x.m_lTime, y.m_lTime) ||
        !Same("ticks per beat", x.m_nTicksPerBeat, y.m_nTicksPerBeat) ||
        !Same("ticks per measure", x.m_nTicksPerMeasure, y.m_nTicksPerMeasure))
      return false;
    Pop();
  }
  return true;
}

bool CSongDiff::Markers(const CMarkerMap* a, const CMarkerMap* b) {
  if (!Same("present", a != nullptr, b != nullptr) || !a)
    return Same("present", a != nullptr, b != nullptr);
  if (!Same("count", a->GetCount(), b->GetCount())) return false;
  // Markers are paired by position in the map, so the same markers in another order are reported
  // as different.
  for (int i = 0; i < a->GetCount(); ++i) {
    Push("marker " + std::to_string(i));
    const CMarker &x = a->GetAt(i), &y = b->GetAt(i);
    if (!Same("time", x.m_lTime, y.m_lTime) ||
        !Same("locked", x.m_bSmpteLocked, y.m_bSmpteLocked) ||
        !Same("name", x.m_strName.GetText(), y.m_strName.GetText()))
      return false;
    Pop();
  }
  return true;
}

bool CSongDiff::Track(const CTrack& a, const CTrack& b) {
  // The stream count is last in the chain: when ok is still true after it, each index of the loop
  // below exists in both tracks.
  bool ok = Same("number", a.GetTrackNumber(), b.GetTrackNumber()) &&
            Same("name", a.GetName(), b.GetName()) && Same("port", a.GetPort(), b.GetPort()) &&
            Same("channel", a.GetChan(), b.GetChan()) &&
            Same("time plus", a.GetTimePlus(), b.GetTimePlus()) &&
            Same("volume", a.GetVolume(), b.GetVolume()) && Same("pan", a.GetPan(), b.GetPan()) &&
            Same("mute", a.GetIsMute(), b.GetIsMute()) &&
            Same("archived", a.GetIsArchived(), b.GetIsArchived()) &&
            Same("key plus", a.GetKeyPlus(), b.GetKeyPlus()) &&
            Same("velocity plus", a.GetVelPlus(), b.GetVelPlus()) &&
            Same("bank", a.GetBank(), b.GetBank()) && Same("patch", a.GetPatch(), b.GetPatch()) &&
            Same("setting low", a.GetSettingLow(), b.GetSettingLow()) &&
            Same("setting high", a.GetSettingHigh(), b.GetSettingHigh()) &&
            Bytes("table 1", a.m_abTable1, 16, b.m_abTable1, 16) &&
            Bytes("table 2", a.m_abTable2, 16, b.m_abTable2, 16) &&
            Same("stream count", a.GetStreamCount(), b.GetStreamCount());
  for (int i = 0; ok && i < a.GetStreamCount(); ++i) {
    Push("stream " + std::to_string(i));
    ok = Stream(*a.GetStream(i), *b.GetStream(i));
    // The label comes off only after a match, as elsewhere; the message has already been built by
    // then, so leaving it on does no harm to the report.
    if (ok) Pop();
  }
  return ok;
}

// Events are compared in their stored order. Two different events at the same tick that have
// changed places make the streams unequal, though their contents agree as a set.
bool CSongDiff::Stream(const CStream& a, const CStream& b) {
  if (!Same("name", a.GetName(), b.GetName()) ||
      !Same("start time", a.GetStartTime(), b.GetStartTime()) ||
      !Same("event count", a.GetCount(), b.GetCount()))
    return false;
  for (int i = 0; i < a.GetCount(); ++i) {
    Push("event " + std::to_string(i));
    if (!Event(a.GetAt(i), b.GetAt(i))) return false;
    Pop();
  }
  return true;
}

// Status and time are compared for every event; the type of the expected event then picks which
// further values are read from both. Reading only the values that belong to the type keeps the
// messages in its own terms, such as key or pressure.
bool CSongDiff::Event(const CEvent& a, const CEvent& b) {
  if (!Same("status", a.GetStatus(), b.GetStatus()) || !Same("time", a.GetTime(), b.GetTime()))
    return false;
  switch (a.GetType()) {
    case CEvent::Note:
      return Same("key", a.GetKey(), b.GetKey()) && Same("velocity", a.GetVel(), b.GetVel()) &&
             Same("duration", a.GetDuration(), b.GetDuration()) &&
             Same("spelling", int(a.GetEnharmonicSpelling()), int(b.GetEnharmonicSpelling()));
    case CEvent::KeyAft:
      return Same("key", a.GetKey(), b.GetKey()) &&
             Same("pressure", a.GetPressure(), b.GetPressure()) &&
             Same("spelling", int(a.GetEnharmonicSpelling()), int(b.GetEnharmonicSpelling()));
    case CEvent::Control:
    case CEvent::Wheel:
      return Same("data 1", a.GetData1(), b.GetData1()) &&
             Same("data 2", a.GetData2(), b.GetData2());
    case CEvent::Patch:
      return Same("patch", a.GetPatch(), b.GetPatch()) && Same("bank", a.GetBank(), b.GetBank());
    case CEvent::ChanAft:
    case CEvent::Sysx: return Same("data 1", a.GetData1(), b.GetData1());
    case CEvent::Text:
    case CEvent::Lyric:
    case CEvent::MCICmd:
    case CEvent::Expression: return Same("text", a.GetText(), b.GetText());
    case CEvent::Hairpin:
      return Same("crescendo", a.GetIsCrescendo(), b.GetIsCrescendo()) &&
             Same("duration", a.GetDuration(), b.GetDuration());
    case CEvent::Chord: {
      // The number of grid strings is checked before the loop, so the string index is within both
      // chords.
      if (!Same("chord name", a.GetText(), b.GetText()) ||
          !Same("grid strings", a.GetGridStringCount(), b.GetGridStringCount()))
        return false;
      for (int i = 0; i < a.GetGridStringCount(); ++i)
        if (!Same("fret", a.GetFret(i), b.GetFret(i)) ||
            !Same("finger", a.GetFinger(i), b.GetFinger(i)))
          return false;
      return true;
    }
    case CEvent::Wave: return Audio(a.GetAudEvent(), b.GetAudEvent());
    // Types without a case of their own are equal once status and time agree. A new type that
    // carries more data needs a case here, or differences in that data go unnoticed.
    default: return true;
  }
}

bool CSongDiff::Audio(const CAudEvent* a, const CAudEvent* b) {
  // Two events that both lack audio are equal; one with and one without are not. Below this line
  // both pointers are set.
  if (!a || !b) return Same("audio event present", a != nullptr, b != nullptr);
  if (!Same("audio duration", long(a->GetDuration()), long(b->GetDuration())) ||
      !Same("audio rate", a->GetSampleRate(), b->GetSampleRate()) ||
      !Same("audio start", long(a->m_lStart), long(b->m_lStart)) ||
      !Same("audio offset", long(a->m_lOffset), long(b->m_lOffset)) ||
      !Same("audio gain", a->m_nGain, b->m_nGain))
    return false;
  const SHORT *sa = a->GetSamples(), *sb = b->GetSamples();
  // The durations are already known to be equal, so one bound serves both sample arrays. Samples
  // must match exactly. A label is built for each sample, matching or not, so long audio makes the
  // comparison slower.
  for (LONG i = 0; i < a->GetDuration(); ++i)
    if (!Same(("audio sample " + std::to_string(i)).c_str(), sa[i], sb[i])) return false;
  return true;
}

bool CSongDiff::Banks(const CSeq& a, const CSeq& b) {
  // GetSysxBanks is called here on a non-const song, hence the casts; only getters are called
  // through these references.
  CSeq& ma = const_cast<CSeq&>(a);
  CSeq& mb = const_cast<CSeq&>(b);
  if (!Same("bank count", ma.GetSysxBanks().GetCount(), mb.GetSysxBanks().GetCount())) return false;
  for (long i = 0; i < ma.GetSysxBanks().GetCount(); ++i) {
    const CSysxBank &x = *ma.GetSysxBanks().GetAt(i), &y = *mb.GetSysxBanks().GetAt(i);
    // Banks are paired by index and labelled with the expected song's number; the numbers are
    // compared next, so a bank that moved shows up as a number mismatch.
    Push("bank " + std::to_string(x.GetNumber()));
    if (!Same("number", x.GetNumber(), y.GetNumber()) || !Same("name", x.GetName(), y.GetName()) ||
        !Same("auto send", x.GetAutoSend(), y.GetAutoSend()) ||
        !Same("port", x.GetPort(), y.GetPort()) ||
        !Bytes("data", x.GetData(), long(x.GetLength()), y.GetData(), long(y.GetLength())))
      return false;
    Pop();
  }
  return true;
}

// Unlike tracks and banks, bags are looked up by name, so their order in the two songs does not
// matter: the first bag of one may be the last of the other.
bool CSongDiff::Bags(const CSeq& a, const CSeq& b) {
  if (!Same("bag count", a.GetBags().GetCount(), b.GetBags().GetCount())) return false;
  for (long i = 0; i < a.GetBags().GetCount(); ++i) {
    const CSeqBag* x = a.GetBags().GetAt(i);
    CSeqBag* y = nullptr;
    Push(std::string("bag \"") + x->GetName() + "\"");
    // Find has to succeed before y is used. When it returns 0 the first comparison fails and the
    // || chain ends, so the still unset pointer is not read.
    if (!Same("present", true, b.GetBags().Find(x->GetName(), &y) != 0) ||
        !Bytes("data", x->GetData(), x->GetLength(), y->GetData(), y->GetLength()))
      return false;
    Pop();
  }
  return true;
}

}  // namespace

::testing::AssertionResult SongsEqual(const CSeq& expected, const CSeq& actual) {
  // A new object for each call, since neither the path nor the message is reset.
  CSongDiff diff;
  if (diff.Songs(expected, actual)) return ::testing::AssertionSuccess();
  // Only the first difference is in the message. The argument order matters to its wording: the
  // first song's values appear as expected, the second's as actual.
  return ::testing::AssertionFailure() << diff.Message();
}
