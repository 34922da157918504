// Where the tempo map tells the transport that a song's speed ratio changed. The transport
// applies the ratio in effect to the song it plays (CTransport::OnSetTempoRatio); an observer
// may also be set (tests watch the calls through it).
#pragma once

class CSeq;

namespace timemap_hooks {

// The song's speed ratio in effect (64ths) changed.
void TempoRatioChanged(CSeq* seq, int ratio);

using TempoRatioObserver = void (*)(CSeq* seq, int ratio);
// Null removes the observer.
void SetTempoRatioObserver(TempoRatioObserver observer);

}  // namespace timemap_hooks
