/*
 * Derives client sizes and point conversions from a window's outer rectangle and frame thickness,
 * keeping no state of its own. The client origin is the outer top-left corner moved in by the left
 * and top frame.
 */
#include "platform/system/window.h"

namespace {
// A frame thicker than the window gives 0: outer 10 with sides 6 and 6 would otherwise be -2.
int ClientSpan(int outer, int before, int after) {
  int n = outer - before - after;
  return n > 0 ? n : 0;
}
}  // namespace

int GetClientCx(const CWindowRect* w) {
  return w ? ClientSpan(w->m_rcWindow.right - w->m_rcWindow.left, w->m_frame.left, w->m_frame.right)
           : 0;
}

int GetClientCy(const CWindowRect* w) {
  return w ? ClientSpan(w->m_rcWindow.bottom - w->m_rcWindow.top, w->m_frame.top, w->m_frame.bottom)
           : 0;
}

SysRect GetClientRect(const CWindowRect* w) { return {0, 0, GetClientCx(w), GetClientCy(w)}; }

SysRect GetWindowRect(const CWindowRect* w) { return w ? w->m_rcWindow : SysRect{0, 0, 0, 0}; }

int PtInRect(const SysRect& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

void ClientToScreen(const CWindowRect* w, int* x, int* y) {
  if (!w) return;
  if (x) *x += w->m_rcWindow.left + w->m_frame.left;
  if (y) *y += w->m_rcWindow.top + w->m_frame.top;
}

void ScreenToClient(const CWindowRect* w, int* x, int* y) {
  if (!w) return;
  if (x) *x -= w->m_rcWindow.left + w->m_frame.left;
  if (y) *y -= w->m_rcWindow.top + w->m_frame.top;
}
