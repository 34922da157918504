#include "platform/radore/aud_transport.h"

#include <atomic>

#include "platform/radore/aud_channels.h"
#include "platform/radore/aud_collections.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_track.h"
#include "platform/radore/internal.h"
#include "platform/system/interrupt_mask.h"

CIntToAudTrackPtrDict* CAudTransport::m_pTracks = nullptr;

namespace {

// Run state. The position and the flags are read by the device's context (AdvanceFrames) and,
// for PostedStart, written at interrupt time; so they are atomic.
std::atomic<LONG> g_position{0};
std::atomic<int> g_bRunning{0};
std::atomic<int> g_bPrerolled{0};
std::atomic<int> g_bStartPending{0};
std::atomic<int> g_bRecording{0};
std::atomic<LONG> g_capturePos{0};  // the inputs have been captured up to here
std::atomic<DWORD> g_deviceFrames{0};
std::atomic<CAudTimeMaster*> g_pMaster{nullptr};
std::atomic<CAudTimeAdvise*> g_pAdvise{nullptr};

// Play cursors set by Preroll: for each track, the first event sounding at the position. The
// mix moves them on. A track that is destroyed leaves its entry empty (ForgetTrack). Read and
// changed under the interrupt mask while running.
struct Cursor {
  const CAudTrack* pTrack;
  long nIndex;
};
CMemBlock g_cursors;
long g_nCursors = 0;

// The mix: the position of the next frame to render, the master's last position, and the
// frames of the last call.
std::atomic<LONG> g_mixPos{0};
std::atomic<LONG> g_lastMaster{0};
std::atomic<DWORD> g_lastFrames{0};

// Rounding allowed between the mix position and the master's steps.
constexpr long long kStepSlack = 2;
// How far behind the master's position a device's calls may come (SetDeviceLag).
std::atomic<DWORD> g_deviceLag{0};

Cursor* Cursors() { return static_cast<Cursor*>(g_cursors.Data()); }

Cursor* FindCursor(const CAudTrack* track) {
  for (long i = 0; i < g_nCursors; ++i)
    if (Cursors()[i].pTrack == track) return &Cursors()[i];
  return nullptr;
}

LONG EndOf(const CAudEvent* e) {
  long long end = static_cast<long long>(e->m_lStart) + e->GetDuration();
  return end > radore::kMaxFrames ? radore::kMaxFrames : static_cast<LONG>(end);
}

// Index of the first event, in start order, that still sounds at pos; the length when none.
long FirstSounding(const CAudTrack* track, LONG pos, long from = 0) {
  long i = from < 0 ? 0 : from, n = track->GetLength();
  while (i < n && EndOf(track->GetAt(i)) <= pos) ++i;
  return i;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Adds the part of every event of the track within [from, from + frames) to out (null: only
// moves the cursor on). The events are in start order, so the first one starting at or after
// the block's end ends the walk.
void MixTrack(const CAudTrack& track, long* cursor, LONG from, DWORD frames, float* out) {
  long n = track.GetLength();
  long i = *cursor > n ? 0 : *cursor;
  i = FirstSounding(&track, from, i);
  *cursor = i;
  if (!out || !track.IsAudible()) return;

  const int velPlus = track.m_nVelPlus;
  const float volume = static_cast<float>(Clamp(track.m_nVolume, 0, 127)) / 100.0f;
  const int pan = Clamp(track.m_nPan, 0, 127);
  float left = 1.0f, right = 1.0f;
  switch (CAudChannels::GetOutputBus(track.GetOutputChannel())) {
    case CAudChannels::BUS_STEREO:
      if (pan > 64) left = static_cast<float>(127 - pan) / 63.0f;
      if (pan < 64) right = static_cast<float>(pan) / 64.0f;
      break;
    case CAudChannels::BUS_LEFT: right = 0.0f; break;
    case CAudChannels::BUS_RIGHT: left = 0.0f; break;
    default: break;
  }

  const long long to = static_cast<long long>(from) + frames;
  for (long j = i; j < n; ++j) {
    const CAudEvent* e = track.GetAt(j);
    if (e->m_lStart >= to) break;
    const SHORT* samples = e->GetSamples();
    if (!samples) continue;
    long long a = e->m_lStart > from ? e->m_lStart : from;
    long long b = static_cast<long long>(e->m_lStart) + e->GetDuration();
    if (b > to) b = to;
    if (a >= b) continue;
    int gain = e->m_nGain < 0 ? 0 : e->m_nGain;
    float level;
    if (velPlus == 0) {
      level = static_cast<float>(gain) / 32767.0f;
    } else {
      int vel = Clamp((gain * 127 + 16383) / 32767 + velPlus, 0, 127);
      level = static_cast<float>(vel) / 127.0f;
    }
    const float scale = level * volume / 32768.0f;
    const float gl = scale * left, gr = scale * right;
    const SHORT* s = samples + (a - e->m_lStart);
    float* d = out + 2 * (a - from);
    for (long long k = a; k < b; ++k, ++s, d += 2) {
      d[0] += static_cast<float>(*s) * gl;
      d[1] += static_cast<float>(*s) * gr;
    }
  }
}

// Where the mix goes: one stereo pair for every output, or a pair of each output's own.
struct MixTarget {
  float* pair;
  float* const* outputs;
  int nOutputs;

  float* For(const CAudTrack& track) const {
    if (!outputs) return pair;
    int c = track.GetOutputChannel();
    return c >= 0 && c < nOutputs ? outputs[c] : nullptr;
  }
};

// Mixes [from, from + frames) of every playing track. Under the mask. Without `useCursors`
// every track is searched from its start and no play cursor moves.
void MixBlock(LONG from, DWORD frames, const MixTarget& out, bool useCursors = true) {
  CIntToAudTrackPtrDict* tracks = CAudTransport::m_pTracks;
  if (!tracks) return;
  for (long t = 0, n = tracks->GetCount(); t < n; ++t) {
    const CAudTrack* track = tracks->GetAt(t);
    if (!track) continue;
    // A track that came after the preroll has no cursor: it is searched from its start.
    Cursor* c = useCursors ? FindCursor(track) : nullptr;
    long scratch = 0;
    MixTrack(*track, c ? &c->nIndex : &scratch, from, frames, out.For(*track));
  }
}

// The mix goes on from pos: every cursor is found again there.
void Relocate(LONG pos) {
  g_mixPos.store(pos);
  for (long i = 0; i < g_nCursors; ++i) {
    Cursor& c = Cursors()[i];
    if (c.pTrack) c.nIndex = FirstSounding(c.pTrack, pos);
  }
}

void FollowMaster() {
  if (CAudTimeMaster* m = g_pMaster.load()) {
    LONG t = m->GetSampleTime();
    g_position.store(t < 0 ? 0 : t);
  }
}

// Starts the run at the position. Allocates nothing: PostedStart runs it at interrupt time.
void BeginRun() {
  LONG pos = g_position.load();
  g_deviceFrames.store(0);
  g_mixPos.store(pos);
  g_lastMaster.store(pos);
  g_lastFrames.store(0);
  g_capturePos.store(pos);
  g_bStartPending.store(0);
  g_bRunning.store(1);
  if (CAudTimeAdvise* a = g_pAdvise.load()) a->OnStart(pos);
}

// Captures what the armed inputs heard from the last capture up to the position. A position
// that went back (a loop, a relocation by the master) ends the takes; new ones begin there.
int Capture() {
  LONG pos = g_position.load();
  LONG from = g_capturePos.load();
  if (pos < from) {
    radore::CloseTakes();
    g_capturePos.store(pos);
    return 1;
  }
  // Live inputs have been heard only up to what the device delivered.
  LONG heard = radore::LiveHeardUpTo();
  if (heard >= 0 && heard < pos) pos = heard < from ? from : heard;
  if (pos == from) return 1;
  if (!radore::CaptureFrames(from, pos - from)) return 0;
  g_capturePos.store(pos);
  return 1;
}

}  // namespace

namespace radore {

void TransportReset() {
  CAudTransport::Stop();
  {
    CCritSection mask;
    CAudTransport::m_pTracks = nullptr;
  }
  g_pMaster.store(nullptr);
  g_pAdvise.store(nullptr);
  {
    CCritSection mask;
    g_cursors.Release();
    g_nCursors = 0;
  }
  g_position.store(0);
  g_mixPos.store(0);
}

void ForgetTrack(const CAudTrack* track) {
  CCritSection mask;
  for (long i = 0; i < g_nCursors; ++i)
    if (Cursors()[i].pTrack == track) Cursors()[i].pTrack = nullptr;
}

}  // namespace radore

DWORD CAudTransport::GetSampleRate() { return radore::EngineRate(); }

void CAudTransport::SetTracks(CIntToAudTrackPtrDict* tracks) {
  if (g_bRunning.load()) Stop();
  CCritSection mask;
  m_pTracks = tracks;
  g_bPrerolled.store(0);
  g_nCursors = 0;
}

int CAudTransport::SetPosition(LONG sample) {
  if (g_bRunning.load()) return radore::Fail(AUD_E_FAILED, "the transport is running");
  if (sample < 0) return radore::Fail(AUD_E_ARGUMENT, "negative position");
  g_position.store(sample);
  g_mixPos.store(sample);
  g_bPrerolled.store(0);
  return 1;
}

LONG CAudTransport::GetPosition() { return g_position.load(); }

int CAudTransport::Preroll() {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (g_bRunning.load()) return radore::Fail(AUD_E_FAILED, "the transport is running");
  CCritSection mask;
  long count = m_pTracks ? m_pTracks->GetCount() : 0;
  if (count > 0 && !g_cursors.Resize(static_cast<std::size_t>(count) * sizeof(Cursor))) {
    g_nCursors = 0;
    return radore::Fail(AUD_E_NOMEM, "out of memory prerolling");
  }
  LONG pos = g_position.load();
  for (long t = 0; t < count; ++t) {
    const CAudTrack* track = m_pTracks->GetAt(t);
    Cursors()[t] = {track, track ? FirstSounding(track, pos) : 0};
  }
  g_nCursors = count;
  g_mixPos.store(pos);
  g_bPrerolled.store(1);
  return 1;
}

int CAudTransport::Start() {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (g_bRunning.load()) return 1;
  if (!g_bPrerolled.load() && !Preroll()) return 0;
  BeginRun();
  return 1;
}

int CAudTransport::PostedStart() {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (g_bRunning.load()) return 1;
  if (g_bPrerolled.load())
    BeginRun();
  else
    g_bStartPending.store(1);
  return 1;
}

int CAudTransport::Stop() {
  int wasRunning = g_bRunning.load();
  if (wasRunning && g_bRecording.load()) {
    FollowMaster();
    Capture();  // a failure is recorded in the status; what was captured before stays
  }
  radore::CloseTakes();
  g_bRecording.store(0);
  g_bRunning.store(0);
  g_bStartPending.store(0);
  g_bPrerolled.store(0);
  if (wasRunning) {
    if (CAudTimeAdvise* a = g_pAdvise.load()) a->OnStop();
  }
  return 1;
}

int CAudTransport::PumpData() {
  if (!AudIsOpen()) return 1;
  if (g_bStartPending.load() && !g_bRunning.load()) {
    if (!g_bPrerolled.load() && !Preroll()) return 0;
    BeginRun();
  }
  if (!g_bRunning.load()) return 1;
  FollowMaster();
  if (g_bRecording.load() && !Capture()) return 0;
  return 1;
}

int CAudTransport::StartRecord() {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (g_bRecording.load()) return 1;
  if (g_bRunning.load()) {
    FollowMaster();
    g_capturePos.store(g_position.load());
  }
  g_bRecording.store(1);
  return 1;
}

int CAudTransport::StopRecord() {
  if (!g_bRecording.load()) return 1;
  int ok = 1;
  if (g_bRunning.load()) {
    FollowMaster();
    ok = Capture();
  }
  radore::CloseTakes();
  g_bRecording.store(0);
  return ok;
}

int CAudTransport::IsMoreAudioRemaining() {
  if (!m_pTracks) return 0;
  LONG pos = g_position.load();
  for (long t = 0, n = m_pTracks->GetCount(); t < n; ++t) {
    const CAudTrack* track = m_pTracks->GetAt(t);
    if (!track || !track->IsAudible()) continue;
    for (long i = 0, m = track->GetLength(); i < m; ++i) {
      const CAudEvent* e = track->GetAt(i);
      if (static_cast<long long>(e->m_lStart) + e->GetDuration() > pos) return 1;
    }
  }
  return 0;
}

void CAudTransport::SetTimeMaster(CAudTimeMaster* master) { g_pMaster.store(master); }
void CAudTransport::SetTimeAdvise(CAudTimeAdvise* advise) { g_pAdvise.store(advise); }
CAudTimeMaster* CAudTransport::GetTimeMaster() { return g_pMaster.load(); }
CAudTimeAdvise* CAudTransport::GetTimeAdvise() { return g_pAdvise.load(); }

namespace {
void Advance(DWORD frames, const MixTarget& stereo);

LONG Plus(LONG pos, DWORD frames) {
  long long next = static_cast<long long>(pos) + frames;
  return next > radore::kMaxFrames ? radore::kMaxFrames : static_cast<LONG>(next);
}
}  // namespace

void CAudTransport::AdvanceFrames(DWORD frames, float* stereo) {
  Advance(frames, MixTarget{stereo, nullptr, 0});
}

void CAudTransport::AdvanceFrames(DWORD frames, float* const* outputs, int nOutputs) {
  Advance(frames, MixTarget{nullptr, outputs, outputs ? nOutputs : 0});
}

namespace {
void Advance(DWORD frames, const MixTarget& stereo) {
  if (!g_bRunning.load()) return;
  DWORD played = g_deviceFrames.fetch_add(frames) + frames;
  LONG pos;
  {
    CCritSection mask;
    if (CAudTimeMaster* m = g_pMaster.load()) {
      LONG t = m->GetSampleTime();
      if (t < 0) t = 0;
      if (t != g_lastMaster.load()) {
        // A step of the master: the mix should be at most a timer period and the last call's
        // frames ahead of it.
        DWORD perSec = m->GetClocksPerSec();
        long long period =
            perSec ? static_cast<long long>(radore::EngineRate()) * m->GetClockPeriod() / perSec
                   : 0;
        long long ahead = static_cast<long long>(g_mixPos.load()) - t;
        const long long lag = g_deviceLag.load(std::memory_order_relaxed);
        if (ahead < -kStepSlack - lag || ahead > period + g_lastFrames.load() + kStepSlack + lag)
          Relocate(t);
        g_lastMaster.store(t);
      }
      MixBlock(g_mixPos.load(), frames, stereo);
      g_mixPos.store(Plus(g_mixPos.load(), frames));
      g_lastFrames.store(frames);
      g_position.store(t);
      return;
    }
    MixBlock(g_position.load(), frames, stereo);
    pos = Plus(g_position.load(), frames);
    g_position.store(pos);
    g_mixPos.store(pos);
  }
  if (CAudTimeAdvise* a = g_pAdvise.load()) a->OnNewTime(pos, played);
}
}  // namespace

void CAudTransport::MixAt(LONG from, DWORD frames, float* const* outputs, int nOutputs,
                          int fromCursors) {
  CCritSection mask;
  if (!g_bRunning.load() || from < 0) return;
  MixBlock(from, frames, MixTarget{nullptr, outputs, outputs ? nOutputs : 0}, fromCursors != 0);
}

void CAudTransport::SetDeviceLag(DWORD frames) { g_deviceLag.store(frames); }

LONG CAudTransport::GetMixPosition() { return g_mixPos.load(); }

int CAudTransport::IsRunning() { return g_bRunning.load(); }
int CAudTransport::IsPrerolled() { return g_bPrerolled.load(); }
int CAudTransport::IsRecording() { return g_bRecording.load(); }

long CAudTransport::GetPlayCursor(const CAudTrack* track) {
  if (!g_bPrerolled.load() || !track) return -1;
  CCritSection mask;
  const Cursor* c = FindCursor(track);
  return c ? c->nIndex : -1;
}
