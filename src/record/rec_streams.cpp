/*
 * Turns incoming MIDI messages into events of streams made in advance, and carries those streams
 * from creation to track stream or destruction. OnStart and OnIdle create them, while OnData and
 * SwitchToNext work in the storage that is there and advance m_ixCur. Both sides share m_list,
 * m_aPassStart, m_ixCur and the table of pending notes, so changes to these are made under the
 * interrupt mask. An empty m_list means that no run is active, and several methods test for that.
 */
#include "record/rec_streams.h"

#include <cassert>

#include "instr/instrument.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/interrupt_mask.h"
#include "record/recording_host.h"

CStreamPtrList CRecStreams::m_list;
CDurationCreator CRecStreams::m_DurationCreator;
CStreamPtrList CRecStreams::m_listLastRecStreams;
int CRecStreams::m_nInitialSize = 16384;
// Equals the length of m_list when a pass was closed before a spare was ready; CurrentTake then
// gives null.
int CRecStreams::m_ixCur = 0;
int CRecStreams::m_nTrack = 0;
int CRecStreams::m_bWeCreatedTrack = 0;
CPtrArray CRecStreams::m_aPassStart;
std::atomic<long> CRecStreams::m_nDropped{0};

namespace {

// Event times are 24-bit and never negative.
long ClampTime(long t) {
  if (t < 0) return 0;
  if (t > CEvent::kMaxTime) return CEvent::kMaxTime;
  return t;
}

// A patch fold inserts one record (after removing up to two bank selects): it must not make the
// take's storage grow.
bool FoldFitsInPlace(const CStream* take) {
  // The storage asked for is a whole number of grains above n: if the grain were 64, a take of 63
  // events would give n = 64 and need 128 records.
  const int n = take->GetCount() + 1;
  return n <= CStream::kMaxEvents &&
         (n / CStream::kGrain + 1) * CStream::kGrain <= take->GetAlloc();
}

}  // namespace

// Durations -------------------------------------------------------------------------------------

void CDurationCreator::Clear() {
  for (int chan = 0; chan < 16; ++chan)
    for (int key = 0; key < 128; ++key) {
      m_aIndex[chan][key] = -1;
      m_aStream[chan][key] = nullptr;
    }
}

void CDurationCreator::OnNoteOn(CStream* stream, long t, int chan, int key, int index) {
  chan &= 0x0F;
  key &= 0x7F;
  // A second note-on for a pending key would overwrite its slot and leave the first note without a
  // duration.
  if (m_aIndex[chan][key] != -1) OnNoteOff(t, chan, key);
  m_aIndex[chan][key] = static_cast<SHORT>(index);
  m_aStream[chan][key] = stream;
}

void CDurationCreator::OnNoteOff(long t, int chan, int key) {
  chan &= 0x0F;
  key &= 0x7F;
  const int ix = m_aIndex[chan][key];
  CStream* stream = m_aStream[chan][key];
  // The slot is emptied before the tests, so a repeated note-off for the key finds nothing and
  // returns.
  m_aIndex[chan][key] = -1;
  m_aStream[chan][key] = nullptr;
  if (ix == -1 || !stream || ix < 0 || ix >= stream->GetCount()) return;
  const CEvent& e = stream->GetAt(ix);
  // A note at 1000 released at 1480 lasts 480; released at 70,000 it would last 69,000 and is held
  // to 65,535. A release before the start gives 0.
  long d = t - e.GetTime();
  if (d < 0) d = 0;
  if (d > 0xFFFF) d = 0xFFFF;
  stream->RetimeAt(ix, e.GetTime(), d);
}

void CDurationCreator::OnStop(long t) {
  t = recording_host::ClampToRecordTimeFilter(t);
  for (int chan = 0; chan < 16; ++chan)
    for (int key = 0; key < 128; ++key)
      if (m_aIndex[chan][key] != -1) OnNoteOff(t, chan, key);
}

void CDurationCreator::Forget(const CStream* stream) {
  for (int chan = 0; chan < 16; ++chan)
    for (int key = 0; key < 128; ++key)
      if (m_aStream[chan][key] == stream) {
        m_aIndex[chan][key] = -1;
        m_aStream[chan][key] = nullptr;
      }
}

// Takes -----------------------------------------------------------------------------------------

CStream* CRecStreams::CurrentTake() {
  return m_ixCur >= 0 && m_ixCur < m_list.GetCount() ? m_list.GetAt(m_ixCur) : nullptr;
}

// With marks 1, 0, 0, 1, take 2 belongs to the pass that starts at 0 and take 3 starts its own.
// Index 0 counts as a start whatever its mark.
int CRecStreams::PassStart(int ix) {
  if (ix >= m_list.GetCount()) return ix;
  while (ix > 0 && !m_aPassStart.GetAt(ix)) --ix;
  return ix;
}

int CRecStreams::AddTake(CStream* stream) {
  CCritSection mask;
  const long ix = m_list.GetCount();
  // The mark is 1 when the new take becomes current at once, as at the start of a run. Both lists
  // must keep the same length, so a failed second add undoes the first.
  int ok = m_aPassStart.Add(ix == m_ixCur ? 1 : 0);
  if (ok && !m_list.Add(stream)) {
    m_aPassStart.RemoveAt(ix, 1);
    ok = 0;
  }
  return ok;
}

// The stream itself is not destroyed and m_ixCur is not adjusted; both are left to the caller.
void CRecStreams::RemoveTakeAt(int ix) {
  CCritSection mask;
  if (ix >= 0 && ix < m_list.GetCount()) {
    m_DurationCreator.Forget(m_list.GetAt(ix));
    m_list.RemoveAt(ix);
    m_aPassStart.RemoveAt(ix, 1);
  }
}

bool CRecStreams::HasRoom(const CStream* take) {
  return take->GetCount() < take->GetAlloc() && take->GetCount() < CStream::kMaxEvents;
}

CStream* CRecStreams::TakeWithRoom() {
  CStream* take = CurrentTake();
  if (take && HasRoom(take)) return take;
  if (!take || m_ixCur + 1 >= m_list.GetCount()) {
    m_nDropped.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // The full take stays in the pass as a piece; its pending notes end in it (the duration table
  // knows their take). The spare goes on with the same pass.
  take->SetIsBeingRecorded(0);
  ++m_ixCur;
  m_aPassStart.ElementAt(m_ixCur) = 0;
  return CurrentTake();
}

CTrack* CRecStreams::FindTrack(CSeq* seq, int number) {
  CTrack* track = nullptr;
  if (!seq || !seq->GetTracks().Lookup(number, &track)) return nullptr;
  return track;
}

CStream* CRecStreams::CreateTake(CTrack* track) {
  CStream* s = CStream::Create(track, m_nInitialSize, CStream::NoAutoShrink, CStream::TakeStream);
  if (!s) return nullptr;
  s->SetIsBeingRecorded(1);
  if (!s->Lock()) {
    CStream::Destroy(s);
    return nullptr;
  }
  return s;
}

void CRecStreams::DestroyTake(CStream* stream) {
  stream->Unlock();
  CStream::Destroy(stream);
}

int CRecStreams::OnStart(CSeq* seq) {
  m_listLastRecStreams.RemoveAll();
  m_nDropped.store(0, std::memory_order_relaxed);
  if (!seq) return 0;
  CTrack* track = FindTrack(seq, m_nTrack);
  if (track) {
    m_bWeCreatedTrack = 0;
  } else {
    track = CTrack::Create(seq, m_nTrack);
    if (!track) return 0;
    if (!track->Lock()) {
      CTrack::Destroy(track);
      return 0;
    }
    m_bWeCreatedTrack = 1;
  }
  CStream* takes[2] = {nullptr, nullptr};
  bool ok = true;
  for (CStream*& s : takes) {
    // After one failure the remaining entry stays null, so the cleanup below destroys just what
    // exists.
    s = ok ? CreateTake(track) : nullptr;
    ok = s != nullptr;
  }
  {
    CCritSection mask;
    m_ixCur = 0;
    if (ok && AddTake(takes[0])) {
      if (!AddTake(takes[1])) {
        RemoveTakeAt(0);
        ok = false;
      }
    } else {
      ok = false;
    }
  }
  if (ok) return 1;
  for (CStream* s : takes)
    if (s) DestroyTake(s);
  if (m_bWeCreatedTrack) {
    track->Unlock();
    CTrack::Destroy(track);
    m_bWeCreatedTrack = 0;
  }
  return 0;
}

void CRecStreams::OnData(long t, int status, int data1, int data2) {
  assert(InCrit());
  if (m_list.IsEmpty()) return;  // no run
  t = ClampTime(t);
  const int chan = status & 0x0F;
  const int kind = status & 0xF0;
  data1 &= 0x7F;
  data2 &= 0x7F;
  CEvent e;
  switch (kind) {
    case 0x90:
      if (data2 > 0) {
        e = CEvent(CEvent::Note);
        e.SetKey(data1);
        e.SetVel(data2);
        break;
      }
      // A note-on with velocity 0 is a note-off in MIDI. Note-offs return before room is sought,
      // so they still work when the take is full.
      m_DurationCreator.OnNoteOff(t, chan, data1);
      return;
    case 0x80: m_DurationCreator.OnNoteOff(t, chan, data1); return;
    case 0xA0: e = CEvent(CEvent::KeyAft, data1, data2); break;
    case 0xB0:
      if (data1 == 123) return;  // all notes off from the keyboard
      e = CEvent(CEvent::Control, data1, data2);
      break;
    case 0xC0: e = CEvent(CEvent::Patch, -1, data1); break;
    case 0xD0: e = CEvent(CEvent::ChanAft, data1); break;
    case 0xE0:
      e = CEvent(CEvent::Wheel);
      e.SetData1(data1);
      e.SetData2(data2);
      break;
    default: return;
  }
  e.SetTime(t);
  e.SetChan(chan);
  CStream* take = TakeWithRoom();
  if (!take) return;
  if (kind == 0xC0 && FoldFitsInPlace(take)) {
    CInstrument::CombineBankAndPatch(e, take, take->GetCount());
    return;
  }
  // Unfolded, a patch follows its bank selects and plays the same.
  if (!take->Append(e)) return;
  // Registered after the append, when the note is the last event and its index is known; a dropped
  // note does not reach the table.
  if (kind == 0x90) m_DurationCreator.OnNoteOn(take, t, chan, data1, take->GetCount() - 1);
}

void CRecStreams::SwitchToNext(long t) {
  CCritSection mask;
  if (CStream* take = CurrentTake()) {
    // An empty take that starts its own pass matches neither branch and stays current, so loop
    // passes without input use up no takes.
    if (take->GetCount() > 0) {
      m_DurationCreator.OnStop(ClampTime(t));
      take->SetIsBeingRecorded(0);
      ++m_ixCur;
      // Without a spare the next pass has no take yet: OnIdle adds it as a pass start.
      if (m_ixCur < m_list.GetCount()) m_aPassStart.ElementAt(m_ixCur) = 1;
    } else if (PassStart(m_ixCur) < m_ixCur) {
      // The pass ended in its earlier pieces; the empty take stays current for the next pass.
      m_DurationCreator.OnStop(ClampTime(t));
      m_aPassStart.ElementAt(m_ixCur) = 1;
    }
  }
}

void CRecStreams::OnIdle(CSeq* seq) {
  // With two takes and m_ixCur = 2, the first turn adds the current take and the second its spare.
  // The mask is not held while a stream is created, so the state is tested anew on each turn.
  for (;;) {
    bool needSpare;
    {
      CCritSection mask;
      needSpare = !m_list.IsEmpty() && m_ixCur + 1 >= m_list.GetCount();
    }
    if (!needSpare) return;
    CTrack* track = FindTrack(seq, m_nTrack);
    if (!track) return;
    CStream* s = CreateTake(track);
    if (!s || !AddTake(s)) {
      if (s) DestroyTake(s);
      recording_host::StopTransport();
      return;
    }
  }
}

void CRecStreams::OnStop(CSeq* seq, long t, int bAbort) {
  {
    CCritSection mask;
    m_DurationCreator.OnStop(ClampTime(t));
    if (CStream* take = CurrentTake()) {
      if (bAbort) {
        // Every piece of the pass being recorded goes.
        const int first = PassStart(m_ixCur);
        // Going from the back keeps the indices still to be visited from shifting. With first = 2
        // and m_ixCur = 3, takes 3 and 2 go and m_ixCur is set to 2, where a spare now lies.
        while (m_ixCur >= first) {
          CStream* piece = m_list.GetAt(m_ixCur);
          RemoveTakeAt(m_ixCur);
          DestroyTake(piece);
          --m_ixCur;
        }
        m_ixCur = first;
      } else if (take->GetCount() > 0) {
        ++m_ixCur;
      } else {
        // A spare behind this take slides into its index, so the loop below removes it without a
        // change to m_ixCur.
        RemoveTakeAt(m_ixCur);
        DestroyTake(take);
      }
    }
    // What is left after the kept takes: the spare.
    while (m_ixCur < m_list.GetCount()) {
      CStream* spare = m_list.GetAt(m_ixCur);
      RemoveTakeAt(m_ixCur);
      DestroyTake(spare);
    }
    m_DurationCreator.Clear();
  }

  if (m_bWeCreatedTrack && m_list.IsEmpty()) {
    CTrack::Destroy(FindTrack(seq, m_nTrack));
  }
  m_bWeCreatedTrack = 0;

  for (long i = 0; i < m_list.GetCount(); ++i) {
    CStream* s = m_list.GetAt(i);
    s->Unlock();
    s->SetIsBeingRecorded(0);
    if (!s->SetIsRecordStream(CStream::TrackStream)) {
      CStream::Destroy(s);
      continue;
    }
    s->SetAutoShrink(CStream::AutoShrink);
    m_listLastRecStreams.Add(s);
  }
  {
    CCritSection mask;
    // Emptying the list ends the run: from here on OnData returns at once.
    m_list.RemoveAll();
    m_aPassStart.RemoveAt(0, m_aPassStart.GetCount());
    m_ixCur = 0;
  }
}

// Between runs just the number changes. During a run the current take and the spare move to the
// new track; if that track cannot be created or locked, the old number stays.
void CRecStreams::SetDefaultTrack(CSeq* seq, int number) {
  if (number == m_nTrack) return;
  if (!m_list.IsEmpty()) {
    CTrack* newTrack = FindTrack(seq, number);
    int created = 0;
    if (!newTrack) {
      newTrack = CTrack::Create(seq, number);
      if (!newTrack) return;
      if (!newTrack->Lock()) {
        CTrack::Destroy(newTrack);
        return;
      }
      created = 1;
    }
    CTrack* oldTrack = FindTrack(seq, m_nTrack);
    int oldCreated = m_bWeCreatedTrack;
    bool oldHoldsTake = false;
    {
      CCritSection mask;
      for (long i = m_ixCur; i < m_list.GetCount(); ++i)
        m_list.GetAt(i)->SetParentTrack(newTrack, 1);
      for (long i = 0; i < m_ixCur && i < m_list.GetCount(); ++i)
        if (m_list.GetAt(i)->GetParentTrack() == oldTrack) oldHoldsTake = true;
    }
    m_bWeCreatedTrack = created;
    // The old track goes only when this run created it and no earlier take still has it as parent.
    if (oldCreated && oldTrack && !oldHoldsTake) {
      oldTrack->Unlock();
      CTrack::Destroy(oldTrack);
    }
  }
  m_nTrack = number;
}

// During a run without a current take this returns 1 and stores null, so a caller must test the
// pointer too.
int CRecStreams::GetCurrentRecordStream(CStream** stream) {
  int any;
  CStream* s;
  {
    CCritSection mask;
    any = !m_list.IsEmpty();
    s = CurrentTake();
  }
  if (!any) return 0;
  if (stream) *stream = s;
  return 1;
}

int CRecStreams::CanZap() {
  CCritSection mask;
  return !m_list.IsEmpty() && PassStart(m_ixCur) > 0;
}

void CRecStreams::Zap() {
  CCritSection mask;
  // With marks 1, 1, 0, 1 and m_ixCur = 3, end is 3 and first is 1: takes 2 and 1 go, and m_ixCur
  // drops to 1, which is still the same current take.
  const int end = m_list.IsEmpty() ? 0 : PassStart(m_ixCur);
  if (end > 0) {
    // The last completed pass: its pieces from its first one up to the current pass. They go
    // in one hold of the mask, so that no loop pass can end in between and change which pass is
    // the last.
    const int first = PassStart(end - 1);
    for (int i = end - 1; i >= first; --i) {
      CStream* s = m_list.GetAt(i);
      // Playback must let go of the stream before it is destroyed below.
      recording_host::RemoveFromPlayingList(s);
      RemoveTakeAt(i);
      --m_ixCur;
      DestroyTake(s);
    }
  }
}
