#include "record/rec_streams.h"

#include "audio/seq_aud_bridge.h"
#include "instr/instrument.h"
#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/system/interrupt_mask.h"
#include "play/transport.h"

CStreamPtrList CRecStreams::m_list;
CDurationCreator CRecStreams::m_DurationCreator;
CStreamPtrList CRecStreams::m_listLastRecStreams;
int CRecStreams::m_nInitialSize = 16384;
int CRecStreams::m_ixCur = 0;
int CRecStreams::m_nTrack = 0;
int CRecStreams::m_bWeCreatedTrack = 0;

namespace {

// Event times are 24-bit and never negative.
long ClampTime(long t) {
  if (t < 0) return 0;
  if (t > CEvent::kMaxTime) return CEvent::kMaxTime;
  return t;
}

}  // namespace

// Durations -------------------------------------------------------------------------------------

void CDurationCreator::Clear() {
  for (auto& chan : m_aIndex)
    for (SHORT& ix : chan) ix = -1;
}

void CDurationCreator::OnNoteOn(CStream* stream, long t, int chan, int key, int index) {
  chan &= 0x0F;
  key &= 0x7F;
  if (m_aIndex[chan][key] != -1) OnNoteOff(stream, t, chan, key);
  m_aIndex[chan][key] = static_cast<SHORT>(index);
}

void CDurationCreator::OnNoteOff(CStream* stream, long t, int chan, int key) {
  chan &= 0x0F;
  key &= 0x7F;
  int ix = m_aIndex[chan][key];
  if (ix == -1) return;
  m_aIndex[chan][key] = -1;
  if (!stream || ix < 0 || ix >= stream->GetCount()) return;
  const CEvent& e = stream->GetAt(ix);
  long d = t - e.GetTime();
  if (d < 0) d = 0;
  if (d > 0xFFFF) d = 0xFFFF;
  stream->RetimeAt(ix, e.GetTime(), d);
}

void CDurationCreator::OnStop(CStream* stream, long t) {
  if (CTransport::m_bRecordTimeFilter && CTransport::m_tRecordTimeFilterThru < t) t = CTransport::m_tRecordTimeFilterThru;
  for (int chan = 0; chan < 16; ++chan)
    for (int key = 0; key < 128; ++key)
      if (m_aIndex[chan][key] != -1) OnNoteOff(stream, t, chan, key);
}

// Takes -----------------------------------------------------------------------------------------

CStream* CRecStreams::CurrentTake() {
  return m_ixCur >= 0 && m_ixCur < m_list.GetCount() ? m_list.GetAt(m_ixCur) : nullptr;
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
    s = ok ? CreateTake(track) : nullptr;
    ok = s != nullptr;
  }
  unsigned flags = EnterCrit();
  if (ok && m_list.Add(takes[0])) {
    if (!m_list.Add(takes[1])) {
      m_list.Remove(takes[0]);
      ok = false;
    }
  } else {
    ok = false;
  }
  m_ixCur = 0;
  LeaveCrit(flags);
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
  CStream* take = CurrentTake();
  if (!take) return;
  t = ClampTime(t);
  const int chan = status & 0x0F;
  const int kind = status & 0xF0;
  data1 &= 0x7F;
  data2 &= 0x7F;
  switch (kind) {
    case 0x90:
      if (data2 > 0) {
        CEvent e(CEvent::Note);
        e.SetTime(t);
        e.SetChan(chan);
        e.SetKey(data1);
        e.SetVel(data2);
        if (take->Append(e)) m_DurationCreator.OnNoteOn(take, t, chan, data1, take->GetCount() - 1);
        return;
      }
      m_DurationCreator.OnNoteOff(take, t, chan, data1);
      return;
    case 0x80:
      m_DurationCreator.OnNoteOff(take, t, chan, data1);
      return;
    case 0xA0: {
      CEvent e(CEvent::KeyAft, data1, data2);
      e.SetTime(t);
      e.SetChan(chan);
      take->Append(e);
      return;
    }
    case 0xB0: {
      if (data1 == 123) return;   // all notes off from the keyboard
      CEvent e(CEvent::Control, data1, data2);
      e.SetTime(t);
      e.SetChan(chan);
      take->Append(e);
      return;
    }
    case 0xC0: {
      CEvent e(CEvent::Patch, -1, data1);
      e.SetTime(t);
      e.SetChan(chan);
      // The fold inserts; only where that cannot grow the take's storage.
      if (((take->GetCount() + 1) / CStream::kGrain + 1) * CStream::kGrain <= take->GetAlloc())
        CInstrument::CombineBankAndPatch(e, take, take->GetCount());
      return;
    }
    case 0xD0: {
      CEvent e(CEvent::ChanAft, data1);
      e.SetTime(t);
      e.SetChan(chan);
      take->Append(e);
      return;
    }
    case 0xE0: {
      CEvent e(CEvent::Wheel);
      e.SetTime(t);
      e.SetChan(chan);
      e.SetData1(data1);
      e.SetData2(data2);
      take->Append(e);
      return;
    }
    default:
      return;
  }
}

void CRecStreams::SwitchToNext(long t) {
  unsigned flags = EnterCrit();
  CStream* take = CurrentTake();
  if (take && take->GetCount() > 0) {
    m_DurationCreator.OnStop(take, ClampTime(t));
    take->SetIsBeingRecorded(0);
    ++m_ixCur;
  }
  LeaveCrit(flags);
}

void CRecStreams::OnIdle(CSeq* seq) {
  for (;;) {
    unsigned flags = EnterCrit();
    bool needSpare = !m_list.IsEmpty() && m_ixCur + 1 >= m_list.GetCount();
    LeaveCrit(flags);
    if (!needSpare) return;
    CTrack* track = FindTrack(seq, m_nTrack);
    if (!track) return;
    CStream* s = CreateTake(track);
    flags = EnterCrit();
    int added = s && m_list.Add(s);
    LeaveCrit(flags);
    if (!added) {
      if (s) DestroyTake(s);
      CTransport::Stop(0);
      return;
    }
  }
}

void CRecStreams::OnStop(CSeq* seq, long t, int bAbort) {
  unsigned flags = EnterCrit();
  if (CStream* take = CurrentTake()) {
    m_DurationCreator.OnStop(take, ClampTime(t));
    if (!bAbort && take->GetCount() > 0) {
      ++m_ixCur;
    } else {
      m_list.RemoveAt(m_ixCur);
      DestroyTake(take);
    }
  }
  // What is left after the kept takes: the spare.
  while (m_ixCur < m_list.GetCount()) {
    CStream* spare = m_list.GetAt(m_ixCur);
    m_list.RemoveAt(m_ixCur);
    DestroyTake(spare);
  }
  m_DurationCreator.Clear();
  LeaveCrit(flags);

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
  flags = EnterCrit();
  m_list.RemoveAll();
  m_ixCur = 0;
  LeaveCrit(flags);
  CSeqAudBridge::OnStop(seq, bAbort);
}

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
    unsigned flags = EnterCrit();
    for (long i = m_ixCur; i < m_list.GetCount(); ++i) m_list.GetAt(i)->SetParentTrack(newTrack, 1);
    bool oldHoldsTake = false;
    for (long i = 0; i < m_ixCur && i < m_list.GetCount(); ++i)
      if (m_list.GetAt(i)->GetParentTrack() == oldTrack) oldHoldsTake = true;
    LeaveCrit(flags);
    m_bWeCreatedTrack = created;
    if (oldCreated && oldTrack && !oldHoldsTake) {
      oldTrack->Unlock();
      CTrack::Destroy(oldTrack);
    }
  }
  m_nTrack = number;
}

int CRecStreams::GetCurrentRecordStream(CStream** stream) {
  unsigned flags = EnterCrit();
  int any = !m_list.IsEmpty();
  CStream* s = CurrentTake();
  LeaveCrit(flags);
  if (!any) return 0;
  if (stream) *stream = s;
  return 1;
}

int CRecStreams::CanZap() {
  unsigned flags = EnterCrit();
  int can = m_ixCur > 0;
  LeaveCrit(flags);
  return can;
}

void CRecStreams::Zap() {
  unsigned flags = EnterCrit();
  if (m_ixCur < 1) {
    LeaveCrit(flags);
    return;
  }
  CStream* s = m_list.GetAt(m_ixCur - 1);
  CTransport::RemoveStreamFromPlayingList(s);
  m_list.RemoveAt(m_ixCur - 1);
  --m_ixCur;
  LeaveCrit(flags);
  DestroyTake(s);
}
