#include "play/timer.h"

std::atomic<bool> CTimer::m_bOpen{false};

void CTimer::Close() { m_bOpen = false; }
