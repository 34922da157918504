// Window rectangles for the application. The front end is a terminal, so a window here is only
// a rectangle object the application creates: where the window lies on the screen (in whatever
// unit the application draws in, e.g. character cells) and how thick its frame is around the
// client area. Coordinates grow to the right and downwards; a rectangle holds the points with
// left <= x < right and top <= y < bottom.
#pragma once

struct SysRect {
  int left;
  int top;
  int right;
  int bottom;
};

class CWindowRect {
 public:
  CWindowRect() = default;
  // A window at (left, top) on the screen, cx wide and cy high (frame included).
  CWindowRect(int left, int top, int cx, int cy) { SetBounds(left, top, cx, cy); }

  void SetBounds(int left, int top, int cx, int cy) {
    m_rcWindow = {left, top, left + (cx > 0 ? cx : 0), top + (cy > 0 ? cy : 0)};
  }
  void Move(int left, int top) {
    SetBounds(left, top, m_rcWindow.right - m_rcWindow.left, m_rcWindow.bottom - m_rcWindow.top);
  }
  // Thickness of the frame on each side (a border, a title line); negative values count as 0.
  void SetFrame(int left, int top, int right, int bottom) {
    m_frame = {left > 0 ? left : 0, top > 0 ? top : 0, right > 0 ? right : 0,
               bottom > 0 ? bottom : 0};
  }

  SysRect m_rcWindow{0, 0, 0, 0};  // screen coordinates
  SysRect m_frame{0, 0, 0, 0};     // frame thickness: left, top, right, bottom
};

// Width and height of the client area (0 when the frame fills the window, or no window).
int GetClientCx(const CWindowRect* window);
int GetClientCy(const CWindowRect* window);
// The client area in client coordinates: (0, 0) to (width, height).
SysRect GetClientRect(const CWindowRect* window);
// The whole window in screen coordinates.
SysRect GetWindowRect(const CWindowRect* window);
// Nonzero when (x, y) lies in rect.
int PtInRect(const SysRect& rect, int x, int y);
// Convert a point in place between client and screen coordinates. No window: left unchanged.
void ClientToScreen(const CWindowRect* window, int* x, int* y);
void ScreenToClient(const CWindowRect* window, int* x, int* y);
