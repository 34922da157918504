/*
 * Plays and records one sequence at a time, with its state in static members shared by the
 * application thread and the timer. SetPlaySeq picks the timer manager for the sequence's clock;
 * Start then locks the sequence, fills the playing list for the song position and starts that
 * manager. From there OnMoreTicks, entered with the interrupt mask held, moves the position and
 * sends what is due, while OnData stamps incoming data for the recorder. Idle, on the
 * application's side, looks for the end of the run and stops it or goes on to the next sequence.
 * State that must change together is changed under CCritSection; the flags polled without it are
 * atomic. OnSeqOpen must have made the playing list before Start can succeed.
 */
#include "play/transport.h"

#include <cassert>
#include <climits>

#include "audio/seq_aud_bridge.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "model/play_state.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/radore.h"
#include "platform/system/clock.h"
#include "platform/system/interrupt_mask.h"
#include "platform/system/memory.h"
#include "platform/system/notify.h"
#include "play/mmc.h"
#include "play/timer.h"
#include "ports/midi_in_dev.h"
#include "ports/note_off_queue.h"
#include "ports/out_ports.h"
#include "ports/posted_event.h"
#include "record/rec_streams.h"
#include "record/recording_host.h"
#include "record/step_recorder.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"
#include "timemaps/timemap_hooks.h"

// One chased state: the latest event of its key, with the port and channel it plays on.
struct ITEM {
  // Points at the event itself, not at a copy, so an ITEM must be used up before its stream
  // changes.
  const CEvent* m_pEvent;
  int m_nPort;
  int m_nChan;
};

CSeq* CTransport::m_pSeqPlay = nullptr;
CSeq* CTransport::m_pSeqNext = nullptr;
std::atomic<int> CTransport::m_bPlay{0};
std::atomic<int> CTransport::m_bRec{0};
std::atomic<int> CTransport::m_bStepRec{0};
// The record clock in ticks: set to the start position at each run and loop jump, then moved on by
// OnData with the delta of each incoming message.
std::atomic<long> CTransport::m_tRec{0};
int CTransport::m_bRecordTimeFilter = 0;
// Both limits are inclusive, and they keep their values while the filter is off.
long CTransport::m_tRecordTimeFilterFrom = 0;
long CTransport::m_tRecordTimeFilterThru = 0;
std::atomic<int> CTransport::m_bGotDataEnd{0};
// Ticks left of the count-in. OnMoreTicks counts it down and may take it below zero, so test it
// with a comparison and not for equality with zero.
std::atomic<int> CTransport::m_nCtrCountIn{0};
// Index of the next tempo entry still to be applied; PrepareToPlay applies the one in force
// itself. m_ixMeterMap works the same way.
int CTransport::m_ixTempoMap = 0;
int CTransport::m_ixMeterMap = 0;
CTimerManager* CTransport::m_pTimerManager = nullptr;
CStreamPtrArray* CTransport::m_pPlayingList = nullptr;
CStepRecorder* CTransport::m_pStepRecorder = nullptr;
CSeq::CLOCK CTransport::m_eLastClock = CSeq::ClockInternal;
bool CTransport::s_bLastClockSet = false;
// Set by SwitchToNextSeq so that the next Idle call reports the switch to its caller.
int CTransport::m_bIdleResultPending = 0;
CTransport::IDLERESULT CTransport::m_nIdleResultPending = CTransport::IDLE_NOTHING;
CTimeMaster CTransport::m_TimeMaster;
bool CTransport::s_bFailNextOpen = false;
// Zero until the first running tick of a run. The tick is stored before this time, which is stored
// with release order, so a reader that loads a nonzero time with acquire order also sees the
// matching tick.
std::atomic<QWORD> CTransport::s_qwRunStartUs{0};
std::atomic<long> CTransport::s_lRunStartTick{0};
// Song tick at which the pump next has something to do. LONG_MIN asks for a call at the next tick;
// LONG_MAX means nothing lies ahead.
long CTransport::s_lNextDueTick = 0;

namespace {

// The tempo map's speed ratio changes reach the transport from the moment the library loads.
[[maybe_unused]] const bool g_observingTempoRatio =
    timemap_hooks::AddTempoRatioObserver(&CTransport::OnSetTempoRatio);

// The result is used as a divisor and as a step, so a zero or negative setting becomes 1.
int TicksPerClock(const CSeq* seq) {
  int n = seq->GetTicksPerClock();
  return n > 0 ? n : 1;
}

// Lets time pass while the application thread waits for the timer (on the virtual clock this
// advances it).
void WaitAMoment() { ClockSleepMs(1); }
// The longest wait for a sync master's wake: the pace of the status line and of the deadline.
constexpr long long kMasterWaitUs = 50000;

}  // namespace

// The transport's answers to the rooms below it.
namespace play_state {
bool IsPlaying() { return CTransport::m_bPlay.load(); }
bool IsPlaying(const CSeq* seq) { return CTransport::IsPlaying(seq); }
CSeq* PlaySeq() { return CTransport::m_pSeqPlay; }
void ForgetSeq(CSeq* seq) {
  if (CTransport::m_pSeqPlay == seq) CTransport::SetPlaySeq(nullptr);
}
}  // namespace play_state

// The transport's answers to the recorder.
namespace recording_host {
// Limits the upper end alone: with the filter on and thru at 960, time 1000 becomes 960, while a
// time before the filter's start comes back unchanged.
long ClampToRecordTimeFilter(long t) {
  const long thru = CTransport::m_tRecordTimeFilterThru;
  return CTransport::m_bRecordTimeFilter && thru < t ? thru : t;
}
void StopTransport() { CTransport::Stop(0); }
void RemoveFromPlayingList(CStream* stream) { CTransport::RemoveStreamFromPlayingList(stream); }
}  // namespace recording_host

// Engine open and close -------------------------------------------------------------------------

int CTransport::OnSeqOpen() {
  // A one-shot switch: it makes a single open fail and clears itself, so the next open works
  // normally.
  if (s_bFailNextOpen) {
    s_bFailNextOpen = false;
    return 0;
  }
  // Closing the audio engine dropped its time master: hand it over again at the next start.
  s_bLastClockSet = false;
  delete m_pPlayingList;
  m_pPlayingList = SysNew<CStreamPtrArray>(1024, 1024);
  return m_pPlayingList != nullptr;
}

// A run still on is stopped without waiting for the end of data. MIDI input stops before the
// manager closes, and the pointer is cleared under the mask because OnData and OnMoreTicks test it
// with the mask held.
void CTransport::OnSeqClose() {
  if (m_bPlay) Stop(1);
  if (m_pTimerManager) {
    CMidiInDev::StopAll();
    m_pTimerManager->Close();
    {
      CCritSection mask;
      m_pTimerManager = nullptr;
    }
    CSeqAudBridge::OnClose();
  }
  CCritSection mask;
  delete m_pPlayingList;
  m_pPlayingList = nullptr;
}

// Songs -----------------------------------------------------------------------------------------

int CTransport::SetPlaySeq(CSeq* seq) {
  // The clock and its manager cannot be exchanged under a run: stop first, or the old sequence
  // stays in place.
  if (m_bPlay) return 0;
  if (m_pTimerManager) m_pTimerManager->Close();
  {
    CCritSection mask;
    m_pSeqPlay = seq;
    m_pTimerManager = nullptr;
  }
  if (!seq) {
    CSeqAudBridge::OnSetPlaySeqToNull();
    return 1;
  }
  int type;
  switch (seq->GetClockSource()) {
    case CSeq::ClockInternal: type = CTimerManager::TmInternal; break;
    case CSeq::ClockMidi: type = CTimerManager::TmMidi; break;
    case CSeq::ClockSmpte: type = CTimerManager::TmSmpte; break;
    case CSeq::ClockAudio:
      // Without audio hardware the audio clock falls back to the internal timer. The sequence's
      // own setting stays, which is why HandOverTimeMaster tests for the hardware again.
      type = AudIsHardwareInstalled() ? CTimerManager::TmAudio : CTimerManager::TmInternal;
      break;
    default: type = -1; break;
  }
  CTimerManager* manager = CTimerManager::GetTimerManager(type);
  // A sequence without a manager is not kept, so a later Start finds none and returns 0.
  if (!manager) {
    CCritSection mask;
    m_pSeqPlay = nullptr;
    return 0;
  }
  {
    CCritSection mask;
    m_pTimerManager = manager;
  }
  if (CSeqAudBridge* bridge = CSeqAudBridge::Of(seq)) bridge->OnSetPlaySeq();
  manager->Open();
  return 1;
}

// Takes the waiting sequence: m_pSeqNext is cleared before the start, so the same one is not
// started again at the next end. Stop comes before SetPlaySeq, which refuses to work during a run.
int CTransport::PlayNext() {
  CSeq* next = m_pSeqNext;
  if (!next) return 0;
  if (m_bPlay) Stop(0);
  SetPlaySeq(next);
  m_pSeqNext = nullptr;
  next->Rewind();
  next->CachePatches();
  next->SendAllSysxAutoBanks();
  Start(nullptr, nullptr);
  return 1;
}

// Does nothing unless a run is on. The outcome is also left for Idle, since the switch did not
// come from there.
int CTransport::SwitchToNextSeq() {
  if (!Stop(0)) return 0;
  int started = PlayNext();
  m_bIdleResultPending = 1;
  m_nIdleResultPending = started ? IDLE_NEXT_STARTED : IDLE_STOPPED;
  return started;
}

// Preparing the playing list --------------------------------------------------------------------

long CTransport::SongNow(const CSeq& seq) {
  CTimer::CatchUp();
  CCritSection mask;
  return seq.GetNow();
}

// Here t is in the stream's own time, without the track's time offset. Play begins at the first
// event at or after t; a null stream or a closed engine is ignored.
void CTransport::AddStreamToPlayingList(CStream* stream, long t) {
  if (!stream || !m_pPlayingList) return;
  // The pump walks this list under the mask. The mask must nest, because PrepareToPlay gets here
  // with it already held.
  CCritSection mask;
  stream->m_ixPlay = stream->IndexForTimeGE(t);
  m_pPlayingList->Add(stream);
  // Its events may come before what the pump waits for: the next tick asks it again.
  s_lNextDueTick = LONG_MIN;
  CTimer::Wake();
}

// Once this returns, the pump no longer reaches the stream through the list.
void CTransport::RemoveStreamFromPlayingList(CStream* stream) {
  if (!m_pPlayingList) return;
  CCritSection mask;
  m_pPlayingList->Remove(stream);
}

// Sets tempo, metronome, playing list and track settings for position t. It is used at the start
// of a run, when a master names another position, and at a loop jump, where looping is 1 and atUs
// is the time of the jump's tick. Callers hold the mask, so no tick sees a half-filled list.
void CTransport::PrepareToPlay(long t, int looping, QWORD atUs) {
  CSeq* seq = m_pSeqPlay;
  CTempoMap* tempo = seq->GetTempoMap();
  const int tpc = TicksPerClock(seq);

  const int ixTempo = tempo->IndexForTime(t);
  const CTempo& entry = tempo->GetAt(ixTempo);
  const DWORD usecs = TempoToUsecsPerQN(entry.m_wTempo);
  CTimer::SetTicksPerQuarterNote(seq->GetPPQ());
  CTimer::SetTempoAsUsecsPerQuarterNote(usecs);
  // Widened to 64 bits because the product below soon outgrows 32. It is in microseconds times
  // ticks per quarter note, which avoids a division: at 500000 microseconds per quarter, 120 ticks
  // past the entry add 60000000. The manager gets the low 32 bits.
  const long long into = static_cast<long long>(t) - entry.m_lTime;
  m_pTimerManager->m_dwStartClkCnt = static_cast<DWORD>(
      entry.m_qwClock + static_cast<QWORD>(static_cast<long long>(usecs) * into));
  m_ixTempoMap = ixTempo + 1;

  CMeterMap* meter = seq->GetMeterMap();
  const int ixMeter = meter->IndexForTime(t);
  const CMeterKey& key = meter->GetAt(ixMeter);
  seq->m_metronome.m_nBeatsPerMeasure = key.m_nBeats;
  // For example, 480 ticks per beat at 20 ticks per clock make 24 clocks per beat.
  seq->m_metronome.m_nClocksPerBeat = static_cast<SHORT>(key.m_nTicksPerBeat / tpc);
  m_ixMeterMap = ixMeter + 1;

  CIntToTrackPtrDict& tracks = seq->GetTracks();
  for (long i = 0; i < tracks.GetCount(); ++i) {
    CTrack* track = tracks.GetAt(i);
    if (track->GetIsArchived()) continue;
    // The pump adds the track's offset to event times, so it is taken off here: at t 480 with
    // offset 120, play starts at the event stored at 360. A track that begins later than t starts
    // at its first event.
    long from = t - track->GetTimePlus();
    if (from < 0) from = 0;
    for (int j = 0; j < track->GetStreamCount(); ++j) {
      CStream* s = track->GetStream(j);
      if (!s->GetIsBeingRecorded()) AddStreamToPlayingList(s, from);
    }
    const int port = track->GetPort();
    // On a MIDI port, channel -1 leaves each event its own channel, so there is no single channel
    // to set up. Audio tracks, with a negative port, go on.
    if (track->GetIsMute() || (track->GetChan() == -1 && port >= 0)) continue;
    const int chan = track->GetChan();
    // For patch, volume and pan, -1 means the track sets none, and nothing is sent.
    if (track->GetPatch() != -1) {
      CEvent patch(CEvent::Patch, track->GetBank(), track->GetPatch());
      CTheOutPorts::RenderEvent(port, patch, chan, 0, 0, 0, 0, atUs);
    }
    CAudTrack* audio = port < 0 ? track->GetAudTrack() : nullptr;
    if (track->GetVolume() != -1) {
      // Controller 7 is channel volume and 10, below, is pan. For an audio track the value is also
      // kept in its CAudTrack, as the pump does for such events during play.
      const CEvent volume(CEvent::Control, 7, track->GetVolume());
      CTheOutPorts::RenderEvent(port, volume, chan, 0, 0, 0, 0, atUs);
      if (audio) audio->m_nVolume = static_cast<SHORT>(track->GetVolume());
    }
    if (track->GetPan() != -1) {
      const CEvent pan(CEvent::Control, 10, track->GetPan());
      CTheOutPorts::RenderEvent(port, pan, chan, 0, 0, 0, 0, atUs);
      if (audio) audio->m_nPan = static_cast<SHORT>(track->GetPan());
    }
  }

  // Takes recorded in earlier loop passes of this run play back.
  for (long i = 0; i < CRecStreams::m_list.GetCount(); ++i) {
    CStream* s = CRecStreams::m_list.GetAt(i);
    if (s->GetCount() > 0 && !s->GetIsBeingRecorded()) AddStreamToPlayingList(s, t);
  }

  if (seq->m_bChase) {
    // Chasing is needed just after the position was moved: on a plain continue the instruments
    // still hold their state, at tick 0 nothing lies before, and a loop jump skips it. The flag is
    // cleared in each of these cases.
    if (!looping && t > 0 && seq->m_bNowChanged) ChaseControllers(t, m_pPlayingList);
    seq->m_bNowChanged = 0;
  }
}

void CTransport::UnprepareToPlay() {
  if (!m_pPlayingList) return;
  CCritSection mask;
  m_pPlayingList->RemoveAll();
}

// Brings instruments to the state they would have at t. Each stream is walked backwards from t,
// the latest event for each kind, port and channel is kept in a dictionary, and the winners are
// sent at the end, so superseded values never go out.
void CTransport::ChaseControllers(long t, CStreamPtrArray* list) {
  CHashToItemPtrDict found(64, 0);
  for (long i = 0; i < list->GetCount(); ++i) {
    CStream* s = list->GetAt(i);
    CTrack* track = s->GetParentTrack();
    const int count = s->GetCount();
    // Skipping streams whose first event is later than t guarantees that the backward search below
    // ends on an event at or before t.
    if (count == 0 || !track || track->GetIsMute() || s->GetAt(0).GetTime() > t) continue;
    int ix = s->m_ixPlay;
    // A stream with nothing left to play has its index one past the last event.
    if (ix >= count) ix = count - 1;
    while (ix > 0 && s->GetAt(ix).GetTime() > t) --ix;
    const int port = track->GetPort();
    for (; ix >= 0; --ix) {
      const CEvent& e = s->GetAt(ix);
      const int chan = track->GetChan() == -1 ? e.GetChan() : track->GetChan();
      unsigned long code;
      switch (e.GetType()) {
        case CEvent::Control:
          // Controllers from 120 up are MIDI channel mode messages, such as All Notes Off. They
          // are commands rather than lasting state, so they must not be repeated.
          if (e.GetController() >= 120) continue;
          code = 0x3000 + static_cast<unsigned long>(e.GetController());
          break;
        case CEvent::Patch: code = 0x1000; break;
        case CEvent::Wheel: code = 0x2000; break;
        case CEvent::Note: {
          CInstrument* instrument = CTheInstrMap::Get(port, chan);
          // Notes count as state just for an instrument that uses them as controllers; ordinary
          // notes before t are not sounded again.
          if (!instrument || !instrument->m_bUsesNotesAsControllers) continue;
          code = 0x3000 + static_cast<unsigned long>(e.GetKey());
          break;
        }
        default: continue;
      }
      if (port < 0 || chan < 0) code = 0xFFFF;
      // Packs kind, port and channel into one number: controller 7 on port 1, channel 2 gives
      // 0x30070102.
      const unsigned long key = (code << 16) | (static_cast<unsigned long>(port & 0xFF) << 8) |
                                static_cast<unsigned long>(chan & 0xFF);
      ITEM* item = nullptr;
      if (found.Lookup(key, &item)) {
        // Within a stream the backward walk meets the latest event first, so this replacement
        // matters when several streams share a port and channel. At equal times the one found
        // first stays.
        if (e.GetTime() > item->m_pEvent->GetTime()) *item = ITEM{&e, port, chan};
        continue;
      }
      item = SysNew<ITEM>(ITEM{&e, port, chan});
      // The dictionary holds bare pointers. An item it cannot take is freed here and its state
      // goes unchased; the others are freed after sending.
      if (item && !found.Add(key, item)) {
        delete item;
      }
    }
  }
  for (long i = 0; i < found.GetCount(); ++i) {
    ITEM* item = found.GetAt(i);
    CTheOutPorts::RenderEvent(item->m_nPort, *item->m_pEvent, item->m_nChan, 0, 0, 0, 0);
    delete item;
  }
  found.RemoveAll();
}

// Metronome helpers -----------------------------------------------------------------------------

int CTransport::MetroCnt(long t) {
  // Clocks since the last bar line, for setting the metronome in mid-measure. With 20 ticks per
  // clock, 500 ticks into the measure give 25; the bar line itself gives 0.
  CSeq* seq = m_pSeqPlay;
  CMeterMap* meter = seq->GetMeterMap();
  int measure, beat, tick;
  meter->Tick2Mbt(t, &measure, &beat, &tick);
  if (beat == 1 && tick == 0) return 0;
  return static_cast<int>((t - meter->TickPrevMeas(t)) / TicksPerClock(seq));
}

// Needs a play sequence. While recording during play, either setting is enough to turn the click
// on.
int CTransport::MetroShouldBeOn() {
  const CMetronome& m = m_pSeqPlay->m_metronome;
  return (m_bRec && m.m_bOnWhileRecording) || (m_bPlay && m.m_bOnWhilePlaying);
}

// The count is set before the click is turned on, so that it joins at the right place in the
// measure. The caller must hold the mask.
void CTransport::RestartMetronome(long t) {
  assert(InCrit());
  CMetronome& m = m_pSeqPlay->m_metronome;
  m.m_nClockCount = static_cast<SHORT>(MetroCnt(t));
  m.TurnOn();
}

// Start, stop, idle -----------------------------------------------------------------------------

long CTransport::SendSpp(int round, DWORD* due) {
  // Sends the MIDI song position, which counts in sixteenth notes, and returns the song's
  // position. If due is given, it receives the time at which the run may start, leaving receivers
  // time to locate; without sync output that is at once.
  CSeq* seq = m_pSeqPlay;
  if (due) *due = SysTimeMs();
  CCritSection mask;
  if (seq->m_bSongPosOut && seq->m_bSyncOut) {
    const long beat = seq->GetPPQ() / 4 > 0 ? seq->GetPPQ() / 4 : 1;
    const long p = seq->GetNow() / beat;
    // The message cannot express a place between sixteenths, so the song moves back to one: at 480
    // ticks per quarter, 500 becomes 480 and position 4 is sent.
    if (round) seq->SetNow(p * beat);
    // On the ticks' time line, ahead of the run's first clock.
    CTheOutPorts::SendAt(seq->m_nSyncOutPort,
                         0xF2 | (DWORD(p & 0x7F) << 8) | (DWORD((p >> 7) & 0x7F) << 16),
                         CTimer::NowOutUs());
    if (due) *due += static_cast<DWORD>(seq->m_nSongPosDelay * 54);
  }
  return seq->GetNow();
}

void CTransport::ZeroControllers(QWORD atUs) {
  for (int port = 0, n = CTheOutPorts::GetMidiPortCount(); port < n; ++port) {
    for (DWORD ch = 0; ch < 16; ++ch) {
      const DWORD wheel = 0xE0 | ch;
      const DWORD ctrl = 0xB0 | ch;
      // Centres the pitch wheel, then sets modulation to 0, releases the sustain pedal and sends
      // Reset All Controllers, on each of the 16 channels.
      CTheOutPorts::SendAt(port, wheel | (0x40u << 16), atUs);
      CTheOutPorts::SendAt(port, ctrl | (1u << 8), atUs);
      CTheOutPorts::SendAt(port, ctrl | (64u << 8), atUs);
      CTheOutPorts::SendAt(port, ctrl | (121u << 8), atUs);
    }
  }
}

// Returns 1 with the run going, or 0 if it could not start or was cancelled. From BeginRun on the
// run counts as playing, so each later way out must go through Stop to release the locks.
// startTick is written on success alone.
int CTransport::Start(ISeqStartPlayAdvise* advise, long* startTick) {
  CSeq* seq = m_pSeqPlay;
  CTimerManager* manager = m_pTimerManager;
  if (m_bPlay || !seq || !manager || !m_pPlayingList) return 0;

  const CSeq::CLOCK clock = seq->GetClockSource();
  HandOverTimeMaster(clock);

  DWORD due = 0;
  const bool waitForDue = !manager->MustWaitForStart();
  // This must come before BeginRun, since rounding can move the position that the run starts from.
  // The delay it asks for overlaps the preparation and preroll, and the wait below covers just
  // what is left. With a master to follow, WaitForMaster sends the position instead.
  if (waitForDue) SendSpp(1, &due);

  if (!LockForRun(seq)) return 0;
  long t = BeginRun(seq);
  manager->Preroll(t);
  if (waitForDue) ClockWaitUntilMs(due);

  const int countedIn =
      manager->ShouldDoCountIn() && m_bRec && seq->m_metronome.m_nCountInMeasures > 0;
  if (countedIn && CountIn(advise, t)) {
    Stop(1);
    return 0;
  }

  if (advise) {
    int cancel = 0;
    if (clock == CSeq::ClockMidi)
      cancel = advise->OnWaitForMidiSync();
    else if (clock == CSeq::ClockSmpte)
      cancel = advise->OnWaitForSmpteSync(seq->GetTempoMap()->GetSmpteFormat());
    if (cancel) {
      Stop(1);
      return 0;
    }
  }

  // Cleared before the manager starts, so that the first tick of this run, not of the last one, is
  // noted.
  s_qwRunStartUs.store(0, std::memory_order_relaxed);
  {
    CCritSection mask;
    s_lNextDueTick = LONG_MIN;  // until the pump's first call
  }
  manager->Start(t);
  // Returns at once if there is no master to wait for. Otherwise t may come back changed to the
  // master's position, and the metronome and startTick below rely on that.
  if (WaitForMaster(advise, clock, &t)) {
    Stop(1);
    return 0;
  }

  if (manager->ShouldDoMetronome()) {
    CCritSection mask;
    if (m_bRec && countedIn)
      manager->m_bTakeInput = 0;
    else if (MetroShouldBeOn())
      RestartMetronome(t);
  }

  if (startTick) *startTick = t;
  manager->PumpData();
  return 1;
}

// The audio engine gets m_TimeMaster, or null when the hardware itself runs on the audio clock.
// The call is skipped while the clock source stays the same; clearing s_bLastClockSet forces it.
void CTransport::HandOverTimeMaster(CSeq::CLOCK clock) {
  if (s_bLastClockSet && clock == m_eLastClock) return;
  CAudTransport::SetTimeMaster(
      AudIsHardwareInstalled() && clock == CSeq::ClockAudio ? nullptr : &m_TimeMaster);
  m_eLastClock = clock;
  s_bLastClockSet = true;
}

// On success the sequence and the playing list are both locked until Stop unlocks them. A failure
// undoes the earlier steps in reverse order, so nothing stays locked.
int CTransport::LockForRun(CSeq* seq) {
  if (!seq->Lock()) return 0;
  // The playing list gets its storage now, so that filling it (here and at loop jumps, at
  // interrupt time) does not allocate.
  int listReady = m_pPlayingList->Add(nullptr);
  // The null entry was a trial Add and must go before the pump walks the list, because the pump
  // uses entries without testing them.
  UnprepareToPlay();
  if (!listReady || !m_pPlayingList->Lock()) {
    seq->Unlock();
    return 0;
  }
  if (!CRecStreams::OnStart(seq)) {
    m_pPlayingList->Unlock();
    seq->Unlock();
    return 0;
  }
  return 1;
}

// The play flag, record clock and playing list change under one mask, so a tick sees either no run
// or a fully prepared one.
long CTransport::BeginRun(CSeq* seq) {
  CCritSection mask;
  m_bPlay = 1;
  const long t = seq->GetNow();
  m_tRec = t;
  PrepareToPlay(t, 0);
  return t;
}

// The timer does the counting, through OnMoreTicks with running at 0, while this thread waits and
// reports. Returns nonzero if the adviser cancelled.
int CTransport::CountIn(ISeqStartPlayAdvise* advise, long t) {
  CSeq* seq = m_pSeqPlay;
  CMetronome& metronome = seq->m_metronome;
  const int perBeat =
      seq->GetMeterMap()->GetTicksPerBeat(t) > 0 ? seq->GetMeterMap()->GetTicksPerBeat(t) : 1;
  {
    CCritSection mask;
    // Two measures of 1920 ticks make 3840.
    m_nCtrCountIn = seq->GetMeterMap()->GetTicksPerMeasure(t) * metronome.m_nCountInMeasures;
    m_pTimerManager->m_bTakeInput = 1;
    RestartMetronome(t);
  }
  int cancel = 0;
  while (!cancel) {
    const int left = m_nCtrCountIn.load();
    if (left <= 0) break;
    // Beats left, rounded up so that a beat in progress still counts: at 480 per beat, both 3840
    // and 3839 report 8, and 3360 reports 7.
    if (advise) cancel = advise->OnCountIn((left + perBeat - 1) / perBeat);
    if (!cancel) WaitAMoment();
  }
  {
    CCritSection mask;
    // The click goes on into the recording if the user wants it there.
    if (!metronome.m_bOnWhileRecording) metronome.TurnOff();
  }
  return cancel;
}

// Waits for the sync master in two stages: first its position, to which the song is prepared, then
// its start. Returns nonzero if the adviser cancels or the master stops, and Start then ends the
// run.
int CTransport::WaitForMaster(ISeqStartPlayAdvise* advise, CSeq::CLOCK clock, long* t) {
  CSeq* seq = m_pSeqPlay;
  CTimerManager* manager = m_pTimerManager;
  int cancel = 0;
  int started = 0;
  while (manager->MustWaitForStart() && !cancel) {
    long startAt = 0;
    int gotTime, gotStart, gotStop;
    {
      // One mask for the three questions, so the answers belong to the same moment.
      CCritSection mask;
      gotTime = manager->GotStartTime(&startAt);
      gotStart = manager->GotStart();
      gotStop = manager->GotStop();
    }
    if (gotStop) return 1;
    if (gotTime) {
      // If the master names the position already prepared, the list and preroll are still good and
      // just the ready signal is sent.
      if (startAt != *t) {
        *t = startAt;
        {
          CCritSection mask;
          // Position and list change under one mask, so the pump cannot send events of the old
          // place.
          seq->SetNow(*t);
          UnprepareToPlay();
          PrepareToPlay(*t, 0);
        }
        manager->Preroll(*t);
        m_tRec = *t;
        // Devices that follow this program need the new position too. It is not rounded, as the
        // song must stay where the master put it.
        if (manager->SendsMidiSync()) SendSpp(0, nullptr);
      }
      started = 1;
      manager->SetReadyToPlay();
    }
    if (gotStart) {
      if (manager->ShouldDoMetronome()) {
        CCritSection mask;
        if (MetroShouldBeOn()) RestartMetronome(*t);
      }
      break;
    }
    // Time code is shown once a position has come in; until then the adviser is told of plain
    // waiting.
    if (started && clock == CSeq::ClockSmpte) {
      int h, m, s, f;
      MasterSmpteTime(&h, &m, &s, &f);
      if (advise) cancel = advise->OnSmpteTime(h, m, s, f);
    } else if (advise) {
      cancel = advise->OnWaiting();
    }
    if (!cancel) {
      // A MIDI clock master's start, position and stop, and time code's cue, start and drop-out
      // wake the application at once; in real time the wait then needs no pace but the status
      // line's.
      if ((clock == CSeq::ClockMidi || clock == CSeq::ClockSmpte) &&
          GetClockDriver() != ClockDriver::VIRTUAL)
        WaitAppWake(kMasterWaitUs);
      else
        WaitAMoment();
    }
  }
  return cancel;
}

void CTransport::MasterSmpteTime(int* h, int* m, int* s, int* f) {
  CTempoMap* tempo = m_pSeqPlay->GetTempoMap();
  long frame = m_pTimerManager->GetQuarterFrame() / 4;
  if (frame < 0) {
    // A negative frame lies before midnight and is shown in the last minute of the day: frame -1
    // at 30 per second becomes 1799, shown as 23:59:59:29.
    frame += 60L * tempo->GetFpsForNumbering();
    int fps = tempo->GetFpsForNumbering() > 0 ? tempo->GetFpsForNumbering() : 30;
    *h = 23;
    *m = 59;
    *s = static_cast<int>(frame / fps);
    *f = static_cast<int>(frame % fps);
  } else {
    tempo->Frame2Hmsf(frame, h, m, s, f);
  }
}

// Ends a run in a fixed order: timer manager, flags, sounding notes, wait for the data's end,
// locks, and then recorder and audio bridge. With noWait set, as for a cancelled start or a close,
// that wait is skipped. Returns 0 if no run was on.
int CTransport::Stop(int noWait) {
  if (!m_bPlay) return 0;
  CSeq* seq = m_pSeqPlay;
  CTimerManager* manager = m_pTimerManager;
  if (manager) manager->Stop();
  long now;
  {
    CCritSection mask;
    now = seq->GetNow();
    // Must come before the flags are cleared below, because MetroShouldBeOn reads them.
    if (manager && manager->ShouldDoMetronome() && MetroShouldBeOn()) {
      seq->m_metronome.m_nClockCount = static_cast<SHORT>(MetroCnt(now));
      seq->m_metronome.TurnOff();
    }
    if (manager) manager->m_bTakeInput = 0;
    // Drops the rest of a count-in that was broken off, which would otherwise hold up the next
    // run's recording.
    m_nCtrCountIn = 0;
    m_bPlay = 0;
    m_bRec = 0;
  }
  // At the stop's place on the ticks' time line; with sync output the manager's Stop has sent
  // them already, ahead of its Stop.
  CNoteOffQueue::SendAndRemoveAll(CTimer::NowOutUs());
  CPostedEvent::DoAll();
  if (!noWait)
    while (!m_bGotDataEnd) WaitAMoment();
  // Comes after the note-offs, so the reset reaches the channels once their notes have ended.
  if (seq->m_bZeroCtrls) ZeroControllers();
  {
    CCritSection mask;
    m_pPlayingList->Unlock();
  }
  seq->Unlock();
  UnprepareToPlay();
  CRecStreams::OnStop(seq, now, noWait);
  CSeqAudBridge::OnStop(seq, noWait);
  return 1;
}

// To be called repeatedly by the application. It hands out a result left by SwitchToNextSeq first;
// otherwise it feeds the audio engine, checks whether the run is over and, if so, stops it.
CTransport::IDLERESULT CTransport::Idle() {
  if (m_bIdleResultPending) {
    m_bIdleResultPending = 0;
    return m_nIdleResultPending;
  }
  CSeq* seq = m_pSeqPlay;
  CTimerManager* manager = m_pTimerManager;
  if (!m_bPlay || !seq || !manager) return IDLE_NOTHING;

  // A failing pump of the audio engine stops the transport.
  if (manager->PumpData()) {
    CPostedEvent::DoAll();
    CMMC::OnIdle(seq);
    long now;
    {
      CCritSection mask;
      now = seq->GetNow();
    }
    if (manager->MustWaitForStart()) {
      // Following a master: it says when to stop.
      if (!manager->GotStop()) return IDLE_NOTHING;
    } else if (seq->m_bRange) {
      // In a loop the pump sets the position back before it can rest at the end, so reaching the
      // end here means the range is over.
      if (now < seq->m_lLoopEnd) {
        if (m_bRec) CRecStreams::OnIdle(seq);
        return IDLE_NOTHING;
      }
    } else if (m_bRec) {
      // Without a range, recording has no natural end and goes on past the last event until it is
      // stopped.
      CRecStreams::OnIdle(seq);
      return IDLE_NOTHING;
    } else {
      // Sounding notes are allowed to finish: the queue of note-offs must be empty as well as the
      // last event passed.
      bool ended = CNoteOffQueue::IsEmpty() && now > seq->GetEndTime();
      // On the audio clock the audio must have ended too.
      if (!manager->CanHardLoop()) ended = ended && manager->GotStop();
      if (!ended) return IDLE_NOTHING;
    }
  }
  // Saved first, because Stop clears the flag. After a recording the next sequence does not start
  // by itself, so the take is not left behind.
  const int wasRecording = m_bRec;
  Stop(0);
  if (wasRecording) return IDLE_STOPPED;
  return PlayNext() ? IDLE_NEXT_STARTED : IDLE_STOPPED;
}

// The pump --------------------------------------------------------------------------------------

int CTransport::OnMoreTicks(int n, int running) {
  // Called by the timer with n ticks gone by. The answer is the number of ticks until it wants the
  // next call: at most one clock while running, and 0 right after a loop jump.
  assert(InCrit());
  CSeq* seq = m_pSeqPlay;
  if (!seq) return 120;
  const int tpc = TicksPerClock(seq);
  if (!running) {
    // During a count-in the song stands still. Asking for a call at each tick keeps the countdown
    // exact.
    if (m_nCtrCountIn.load(std::memory_order_relaxed) > 0) {
      m_nCtrCountIn.fetch_sub(n, std::memory_order_relaxed);
      return 1;
    }
    return tpc;
  }
  long now = seq->GetNow() + n;
  seq->SetNow(now);
  // Everything due goes out at the time of the tick that runs the pump.
  const QWORD atUs = CTimer::TickTimeUs();
  if (atUs && !s_qwRunStartUs.load(std::memory_order_relaxed)) {
    s_lRunStartTick.store(now, std::memory_order_relaxed);
    s_qwRunStartUs.store(atUs, std::memory_order_release);
  }

  const bool hardRange = seq->m_bRange && m_pTimerManager && m_pTimerManager->CanHardLoop();
  s_lNextDueTick = LONG_MIN;  // a jump or the range's end: the next tick calls again
  if (hardRange && now >= seq->m_lLoopEnd) {
    WakeApp();  // the application watches for the range's end and counts loop passes
    const long start = seq->m_lLoopStart;
    const long end = seq->m_lLoopEnd;
    // A loop must span at least two quarter notes: at 480 ticks per quarter and start 0, the end
    // must be 960 or later. In a shorter one the position is held at the end, where Idle stops the
    // run unless a master leads it.
    if (seq->m_bLoop && seq->m_bLoop2 && start + 2L * seq->GetPPQ() <= end) {
      // Notes held across the end are released before the jump; their note-offs lie at times that
      // the song, now back at the start, would reach late or not at all.
      CNoteOffQueue::SendAndRemoveAll(atUs);
      CRecStreams::SwitchToNext(end);
      // Must precede PrepareToPlay, whose volume and pan messages the reset could otherwise undo.
      if (seq->m_bZeroCtrls) ZeroControllers(atUs);
      seq->SetNow(start);
      UnprepareToPlay();
      PrepareToPlay(start, 1, atUs);
      if (MetroShouldBeOn()) seq->m_metronome.m_nClockCount = static_cast<SHORT>(MetroCnt(start));
      m_pTimerManager->ResetCounters();
      m_tRec = start;
      // The events at the loop start have not been sent yet, so the pump is wanted again without
      // any ticks passing.
      return 0;
    }
    // Takes back ticks beyond the end, so the position rests exactly on it.
    seq->SetNow(end);
    return tpc;
  }

  int result = tpc;
  long soonest = LONG_MAX;  // ticks to the next thing to do, however far
  // Keeps two figures: result, capped at one clock, for the timer, and soonest, uncapped, for
  // s_lNextDueTick. Anything overdue counts as 0.
  auto limit = [&result, &soonest](long ticks) {
    if (ticks < 0) ticks = 0;
    if (ticks < soonest) soonest = ticks;
    if (ticks > 32767) ticks = 32767;
    if (ticks < result) result = static_cast<int>(ticks);
  };

  // The pump also runs on the tick of the range end, so that a loop jumps exactly there.
  if (hardRange) limit(seq->m_lLoopEnd - now);

  CTempoMap* tempo = seq->GetTempoMap();
  // One call may pass several entries, and the last one due wins. Tempo and meter are brought up
  // to date before any event goes out.
  while (m_ixTempoMap < tempo->GetCount() && tempo->GetAt(m_ixTempoMap).m_lTime <= now) {
    CTimer::SetTempoAsUsecsPerQuarterNote(TempoToUsecsPerQN(tempo->GetAt(m_ixTempoMap).m_wTempo));
    ++m_ixTempoMap;
  }
  if (m_ixTempoMap < tempo->GetCount()) limit(tempo->GetAt(m_ixTempoMap).m_lTime - now);

  CMeterMap* meter = seq->GetMeterMap();
  while (m_ixMeterMap < meter->GetCount() && meter->GetAt(m_ixMeterMap).m_lTime <= now) {
    const CMeterKey& key = meter->GetAt(m_ixMeterMap);
    seq->m_metronome.m_nBeatsPerMeasure = key.m_nBeats;
    seq->m_metronome.m_nClocksPerBeat = static_cast<SHORT>(key.m_nTicksPerBeat / tpc);
    ++m_ixMeterMap;
  }
  if (m_ixMeterMap < meter->GetCount()) limit(meter->GetAt(m_ixMeterMap).m_lTime - now);

  long nextOff;
  // Note-offs go before this tick's events, so a note repeated at this tick is not cut short by
  // the end of the one before it.
  if (CNoteOffQueue::SendAndRemoveThroughTime(now, &nextOff, atUs)) limit(nextOff - now);

  for (long i = 0; i < m_pPlayingList->GetCount(); ++i) {
    CStream* s = m_pPlayingList->GetAt(i);
    CTrack* track = s->GetParentTrack();
    const long off = track ? track->GetTimePlus() : 0;
    const int count = s->GetCount();
    // Mute silences the track's own streams and one being recorded; other streams of the track go
    // on sounding.
    const bool silent = track && track->GetIsMute() &&
                        (s->GetIsRecordStream() == CStream::TrackStream || s->GetIsBeingRecorded());
    const int port = track ? track->GetPort() : 0;
    // Events of silent streams are passed over too, so a track unmuted in mid-run joins at the
    // current place instead of sending all it missed.
    while (s->m_ixPlay < count && s->GetAt(s->m_ixPlay).GetTime() + off <= now) {
      const CEvent& e = s->GetAt(s->m_ixPlay);
      if (!silent && track) {
        CTheOutPorts::RenderEvent(port, e, track->GetChan(), now, 1, track->GetKeyPlus(),
                                  track->GetVelPlus(), atUs);
        if (port < 0 && e.GetType() == CEvent::Control &&
            (e.GetController() == 7 || e.GetController() == 10)) {
          if (CAudTrack* audio = track->GetAudTrack()) {
            if (e.GetController() == 7)
              audio->m_nVolume = static_cast<SHORT>(e.GetValue());
            else
              audio->m_nPan = static_cast<SHORT>(e.GetValue());
          }
        }
      }
      ++s->m_ixPlay;
    }
    if (s->m_ixPlay < count) {
      long at = s->GetAt(s->m_ixPlay).GetTime() + off;
      // A negative track offset can put events before tick 0; they are treated as due at 0.
      if (at < 0) at = 0;
      limit(at - now);
    }
  }
  // The notes just sent queued their note-offs: one due before the answer's tick (a note shorter
  // than the answer) would otherwise end late, at the next call.
  if (CNoteOffQueue::NextTime(&nextOff)) limit(nextOff - now);
  // With now at 1000 and the next item 300 ticks off, this becomes 1300, even though the answer
  // below is at most one clock.
  s_lNextDueTick = soonest == LONG_MAX ? LONG_MAX : now + soonest;
  return result > 0 ? result : 1;
}

// Input arrives here with the mask held, and delta is the ticks since the message before. Step
// recording takes all data to itself. Otherwise the record clock moves first, even if nothing is
// being recorded, so that recording started in mid-run gets right times: 960 and a delta of 30
// give 990.
void CTransport::OnData(DWORD delta, int status, int data1, int data2) {
  assert(InCrit());
  if (m_bStepRec.load(std::memory_order_relaxed)) {
    if (m_pStepRecorder)
      m_pStepRecorder->OnData(status, data1, data2,
                              m_pTimerManager ? m_pTimerManager->m_nNotesDown : 0);
    return;
  }
  const long t = m_tRec.load(std::memory_order_relaxed) + static_cast<long>(delta);
  m_tRec.store(t, std::memory_order_relaxed);
  if (!m_bRec.load(std::memory_order_relaxed)) return;
  // The record clock stands still during a count-in: what comes in then would be kept at the
  // start time with no length, so it is not recorded (the echo still plays it).
  if (m_nCtrCountIn.load(std::memory_order_relaxed) > 0) return;
  // Data outside the filter is dropped after its delta was counted, so later messages keep their
  // times.
  if (m_bRecordTimeFilter && (t < m_tRecordTimeFilterFrom || t > m_tRecordTimeFilterThru)) return;
  CRecStreams::OnData(t, status, data1, data2);
}

void CTransport::OnSetTempoRatio(CSeq* seq, int ratio) {
  CTimerManager* manager;
  {
    CCritSection mask;
    if (!seq || seq != m_pSeqPlay) return;
    manager = m_pTimerManager;
  }
  // The manager is called after the mask is released; just the check and the copy of the pointer
  // need it.
  if (manager) manager->OnSetTempoRatio(ratio);
}

// Recording -------------------------------------------------------------------------------------

int CTransport::StartRecord() {
  // Works before a run, to arm it, or during one, to punch in. Returns 0 if already recording.
  CSeq* seq = m_pSeqPlay;
  CTimerManager* manager = m_pTimerManager;
  if (!seq || !manager || m_bRec) return 0;
  {
    CCritSection mask;
    m_bRec = 1;
    const CMetronome& m = seq->m_metronome;
    // If the click also sounds during plain play it is already running, and restarting it is
    // needless.
    if (m_bPlay && manager->ShouldDoMetronome() && m.m_bOnWhileRecording && !m.m_bOnWhilePlaying)
      RestartMetronome(seq->GetNow());
  }
  // Whether the audio engine takes part is settled now, as a preroll would.
  if (!m_bPlay) manager->DetermineAudio();
  manager->StartRecord(m_bPlay);
  return 1;
}

// Punches out while play goes on. The flag is cleared first, so OnData adds nothing while the take
// is closed at the current position.
int CTransport::StopRecord() {
  CSeq* seq = m_pSeqPlay;
  CTimerManager* manager = m_pTimerManager;
  if (!seq || !manager || !m_bRec) return 0;
  m_bRec = 0;
  CRecStreams::OnIdle(seq);
  long now;
  {
    CCritSection mask;
    now = seq->GetNow();
  }
  CRecStreams::SwitchToNext(now);
  CRecStreams::OnIdle(seq);
  manager->StopRecord(m_bPlay);
  const CMetronome& m = seq->m_metronome;
  // The click is turned off just where recording alone had asked for it.
  if (manager->ShouldDoMetronome() && m.m_bOnWhileRecording && !m.m_bOnWhilePlaying) {
    CCritSection mask;
    seq->m_metronome.TurnOff();
  }
  return 1;
}

void CTransport::SetRecordTrack(int track) { CRecStreams::SetDefaultTrack(m_pSeqPlay, track); }
int CTransport::GetCurrentRecordStream(CStream** stream) {
  return CRecStreams::GetCurrentRecordStream(stream);
}
CStreamPtrList& CTransport::GetStreamsLastRecorded() {
  return CRecStreams::GetStreamsLastRecorded();
}
int CTransport::CanCancelLoopRecordTake() { return CRecStreams::CanZap(); }
void CTransport::CancelLoopRecordTake() { CRecStreams::Zap(); }

// The mask makes the flag and both limits change as one for OnData, which also runs under it.
void CTransport::EnableRecordTimeFilter(long from, long thru) {
  CCritSection mask;
  m_bRecordTimeFilter = 1;
  m_tRecordTimeFilterFrom = from;
  m_tRecordTimeFilterThru = thru;
}

void CTransport::DisableRecordTimeFilter() {
  CCritSection mask;
  m_bRecordTimeFilter = 0;
}

// Returns whether the filter is on. Either pointer may be null, and the limits are given even when
// it is off.
int CTransport::GetRecordTimeFilter(long* from, long* thru) {
  CCritSection mask;
  if (from) *from = m_tRecordTimeFilterFrom;
  if (thru) *thru = m_tRecordTimeFilterThru;
  return m_bRecordTimeFilter;
}

// Step recording --------------------------------------------------------------------------------

int CTransport::StartStepRecording(CStream* stream, AppWindow window) {
  // Step recording and play exclude each other here, as the former needs input without a running
  // song. The recorder is built before the mask is taken, to keep the masked part short.
  if (m_bStepRec || m_bPlay || !stream) return 0;
  CStepRecorder* recorder = SysNew<CStepRecorder>(stream, window);
  if (!recorder) return 0;
  CCritSection mask;
  m_pStepRecorder = recorder;
  if (m_pTimerManager) m_pTimerManager->m_bTakeInput = 1;
  m_bStepRec = 1;
  return 1;
}

// The recorder is detached under the mask and deleted outside it: from then on OnData finds no
// recorder to call.
int CTransport::StopStepRecording() {
  if (!m_bStepRec) return 0;
  CStepRecorder* recorder;
  {
    CCritSection mask;
    if (m_pTimerManager) m_pTimerManager->m_bTakeInput = 0;
    m_bStepRec = 0;
    recorder = m_pStepRecorder;
    m_pStepRecorder = nullptr;
  }
  delete recorder;
  return 1;
}

void CTransport::SetStepRecordProps(long time, WORD duration, WORD velocity) {
  CCritSection mask;
  if (m_pStepRecorder) m_pStepRecorder->SetStepRecordProps(time, duration, velocity);
}

// Sync conversions ------------------------------------------------------------------------------

long CTransport::TranslateFrameToTime(long frame) {
  // Converts a time code frame to a start tick, rounded up to a sixteenth so that it does not lie
  // before the frame: at 480 ticks per quarter, tick 250 becomes 360 and -130 becomes -120.
  CSeq* seq = m_pSeqPlay;
  if (!seq) return 0;
  long t = seq->GetTempoMap()->Frame2Tick(frame, CTempoMap::ROUND_UP);
  const long beat = seq->GetPPQ() / 4;
  if (beat <= 0) return t;
  long q = t / beat;
  if (q * beat < t) ++q;  // up, also for negative ticks
  return q * beat;
}

// The reverse of SendSpp: position 4 at 480 ticks per quarter is tick 480.
long CTransport::TranslateSppToTime(WORD position) {
  CSeq* seq = m_pSeqPlay;
  if (!seq) return 0;
  return static_cast<long>(position) * (seq->GetPPQ() / 4);
}

// Pauser ----------------------------------------------------------------------------------------

CPauser::CPauser(CSeq* seq) {
  // For a sequence that is not playing, nothing is stopped and ResumeNow has nothing to restore.
  if (!seq || seq != CTransport::m_pSeqPlay || !CTransport::m_bPlay) return;
  m_bWasRecording = CTransport::m_bRec;
  // Recording ends while play is still on, so the take closes at the current position; Stop would
  // clear the flag as well, hence the copy above.
  if (m_bWasRecording) CTransport::StopRecord();
  m_bWasPlaying = 1;
  CTransport::Stop(0);
}

// Recording is armed before the start, so that Start sees it and can give the count-in. Clearing
// both flags makes a second call do nothing.
void CPauser::ResumeNow() {
  if (m_bWasRecording) CTransport::StartRecord();
  if (m_bWasPlaying) CTransport::Start(nullptr, nullptr);
  m_bWasPlaying = m_bWasRecording = 0;
}
