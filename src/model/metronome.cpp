// The echo's local-on port, kept in the settings file. The clicks and the sending of the echo
// live with play (play/metronome.cpp).
#include "model/metronome.h"

#include "engine/settings.h"

int CMidiEcho::m_nLocalOnPort = -1;
bool CMidiEcho::s_bLocalOnPortRead = false;

CMidiEcho::CMidiEcho() {
  if (!s_bLocalOnPortRead) {
    s_bLocalOnPortRead = true;
    m_nLocalOnPort = ReadConfigInt("LocalOnPort", m_nLocalOnPort);
  }
}

void CMidiEcho::SetLocalOnPort(int port) {
  m_nLocalOnPort = port;
  WriteConfigInt("LocalOnPort", port);
}
