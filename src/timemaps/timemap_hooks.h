// Where the tempo map tells its observers that a song's speed ratio changed. The transport
// observes it from the start (it applies the ratio in effect to the song it plays, through
// CTransport::OnSetTempoRatio); tests watch the calls the same way.
#pragma once

class CSeq;

namespace timemap_hooks {

// The song's speed ratio in effect (64ths) changed: every observer is called, in the order
// they were added.
void TempoRatioChanged(CSeq* seq, int ratio);

using TempoRatioObserver = void (*)(CSeq* seq, int ratio);
// At most kMaxTempoRatioObservers observers; Add returns false when that many are there.
constexpr int kMaxTempoRatioObservers = 4;
bool AddTempoRatioObserver(TempoRatioObserver observer);
void RemoveTempoRatioObserver(TempoRatioObserver observer);

}  // namespace timemap_hooks
