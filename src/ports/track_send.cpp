// Sending a track's change at once while its song plays. This member of CTrack lives with the
// ports: it goes through the output port map (RenderEvent with the track's port, the event, the
// track's channel, time 0, no note-off scheduling and no offsets).
#include "model/event.h"
#include "model/track.h"
#include "ports/out_ports.h"

void CTrack::SendNow(const CEvent& event) const {
  CTheOutPorts::RenderEvent(m_nPort, event, m_nChan, 0, 0, 0, 0);
}
