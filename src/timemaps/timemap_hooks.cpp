#include "timemaps/timemap_hooks.h"

#include "play/transport.h"

namespace timemap_hooks {

namespace {
TempoRatioObserver g_tempoRatio = nullptr;
}  // namespace

void TempoRatioChanged(CSeq* seq, int ratio) {
  CTransport::OnSetTempoRatio(seq, ratio);
  if (g_tempoRatio) g_tempoRatio(seq, ratio);
}

void SetTempoRatioObserver(TempoRatioObserver observer) { g_tempoRatio = observer; }

}  // namespace timemap_hooks
