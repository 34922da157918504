#include "platform/radore/aud_transport.h"

#include <atomic>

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

// Play cursors set by Preroll: for each track, the first event sounding at the position.
struct Cursor {
  const CAudTrack* pTrack;
  long nIndex;
};
CMemBlock g_cursors;
long g_nCursors = 0;

Cursor* Cursors() { return static_cast<Cursor*>(g_cursors.Data()); }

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
  g_cursors.Release();
  g_nCursors = 0;
  g_position.store(0);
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
  g_bPrerolled.store(0);
  return 1;
}

LONG CAudTransport::GetPosition() { return g_position.load(); }

int CAudTransport::Preroll() {
  if (!AudIsOpen()) return radore::Fail(AUD_E_NOTOPEN, "the audio engine is not open");
  if (g_bRunning.load()) return radore::Fail(AUD_E_FAILED, "the transport is running");
  long count = m_pTracks ? m_pTracks->GetCount() : 0;
  if (count > 0 && !g_cursors.Resize(static_cast<std::size_t>(count) * sizeof(Cursor)))
    return radore::Fail(AUD_E_NOMEM, "out of memory prerolling");
  LONG pos = g_position.load();
  for (long t = 0; t < count; ++t) {
    const CAudTrack* track = m_pTracks->GetAt(t);
    long i = 0, n = track ? track->GetLength() : 0;
    while (i < n) {
      const CAudEvent* e = track->GetAt(i);
      if (static_cast<long long>(e->m_lStart) + e->GetDuration() > pos) break;
      ++i;
    }
    Cursors()[t] = {track, i};
  }
  g_nCursors = count;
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

void CAudTransport::AdvanceFrames(DWORD frames) {
  if (!g_bRunning.load()) return;
  DWORD played = g_deviceFrames.fetch_add(frames) + frames;
  // The mixer renders the audible tracks into the device's buffer here, from the play cursors
  // on, at the position below.
  if (g_pMaster.load()) {
    FollowMaster();
    return;
  }
  long long next = static_cast<long long>(g_position.load()) + frames;
  LONG pos = next > radore::kMaxFrames ? radore::kMaxFrames : static_cast<LONG>(next);
  g_position.store(pos);
  if (CAudTimeAdvise* a = g_pAdvise.load()) a->OnNewTime(pos, played);
}

int CAudTransport::IsRunning() { return g_bRunning.load(); }
int CAudTransport::IsPrerolled() { return g_bPrerolled.load(); }
int CAudTransport::IsRecording() { return g_bRecording.load(); }

long CAudTransport::GetPlayCursor(const CAudTrack* track) {
  if (!g_bPrerolled.load()) return -1;
  for (long i = 0; i < g_nCursors; ++i)
    if (Cursors()[i].pTrack == track) return Cursors()[i].nIndex;
  return -1;
}
