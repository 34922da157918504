#include "timemaps/timemap_hooks.h"

namespace timemap_hooks {

namespace {
TempoRatioObserver g_tempoRatio = nullptr;
}  // namespace

void TempoRatioChanged(CSeq* seq, int ratio) {
  // HOOK: CTransport::OnSetTempoRatio(seq, ratio) belongs here once the transport has it.
  if (g_tempoRatio) g_tempoRatio(seq, ratio);
}

void SetTempoRatioObserver(TempoRatioObserver observer) { g_tempoRatio = observer; }

}  // namespace timemap_hooks
