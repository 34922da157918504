// The parts of CEvent that reach the audio engine and the tempo map: the Wave payload, its
// velocity through the audio gain, and durations in ticks and samples.
#include "model/event.h"
#include "model/seq.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_transport.h"
#include "platform/zavirev/util.h"
#include "timemaps/tempo_map.h"

CAudEvent* CEvent::CreateAudEvent() { return CAudEvent::Create(); }

CAudEvent* CEvent::CloneAudEvent(const CAudEvent* audioEvent) {
  return audioEvent ? audioEvent->CreateClone() : nullptr;
}

void CEvent::DestroyAudEvent(CAudEvent* audioEvent) { CAudEvent::Destroy(audioEvent); }

// Velocity 0..127 against gain 0..32767, both ways with the rounding MulDiv.
int CEvent::GainToVel() const {
  const CAudEvent* a = GetAudEvent();
  if (!a) return 0;
  return MulDiv32(a->m_nGain, 127, 32767);
}

void CEvent::VelToGain(int vel) {
  CAudEvent* a = GetAudEvent();
  if (!a) return;
  // The gain is 0..32767; a velocity outside 0..127 would leave that range.
  if (vel < 0) vel = 0;
  if (vel > 127) vel = 127;
  a->m_nGain = static_cast<SHORT>(MulDiv32(vel, 32767, 127));
}

namespace {
const CTempoMap* TempoMapOf(const CSeq* seq) { return seq ? seq->m_pTempoMap : nullptr; }
LONG SampleRate() { return static_cast<LONG>(CAudTransport::GetSampleRate()); }
}  // namespace

long CEvent::GetSampleTime(const CSeq* seq) const {
  const CTempoMap* map = TempoMapOf(seq);
  return map ? map->Tick2Sample(GetTime(), SampleRate()) : 0;
}

// Both durations are measured from the song start (tick 0), not from the event's own time.
long CEvent::GetTickDuration(const CSeq* seq) const {
  switch (GetType()) {
    case Wave: {
      const CAudEvent* a = GetAudEvent();
      const CTempoMap* map = TempoMapOf(seq);
      if (!a || !map) return 0;
      return map->Sample2Tick(a->GetDuration(), SampleRate());
    }
    case Note:
    case Hairpin: return m_wWord;
    default: return 0;
  }
}

long CEvent::GetSampleDuration(const CSeq* seq) const {
  switch (GetType()) {
    case Wave: {
      const CAudEvent* a = GetAudEvent();
      return a ? a->GetDuration() : 0;
    }
    case Note:
    case Hairpin: {
      const CTempoMap* map = TempoMapOf(seq);
      return map ? map->Tick2Sample(m_wWord, SampleRate()) : 0;
    }
    default: return 0;
  }
}
