#include "audio/seq_aud_bridge.h"

#include "platform/system/memory.h"

namespace {
// The constructor is protected (a song's bridge may be a subclass that observes it); this is the
// plain bridge that Create makes, through the fault-injectable allocator.
class CSeqAudBridgeImpl : public CSeqAudBridge {
 public:
  explicit CSeqAudBridgeImpl(CSeq* seq) : CSeqAudBridge(seq) {}
};
}  // namespace

CSeqAudBridge* CSeqAudBridge::Create(CSeq* seq) { return SysNew<CSeqAudBridgeImpl>(seq); }

void CSeqAudBridge::Destroy(CSeqAudBridge* bridge) { delete bridge; }

// The audio tracks and what the notifications do with them come with the audio bridge proper;
// until then no song track has an audio track and the notifications change nothing.
CAudTrack* CSeqAudBridge::GetAudTrack(int) const { return nullptr; }
int CSeqAudBridge::OnAudioEventAdded(const CStream&, const CEvent&) { return 1; }
void CSeqAudBridge::OnAudioEventRemoved(const CStream&, const CEvent&) {}
void CSeqAudBridge::OnTracksSwapped(int, CSeqAudBridge*) {}
void CSeqAudBridge::OnTrackNumberChanged(int, int) {}
void CSeqAudBridge::OnTrackMutedChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackPortChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackVelPlusChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackVolumeChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackPanChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackTimePlusChanged(const CTrack&) {}
void CSeqAudBridge::OnTrackCreated(const CTrack&) {}
void CSeqAudBridge::OnTrackDestroyed(const CTrack&) {}
void CSeqAudBridge::OnTempoChanged(long) {}
