// The interrupt mask: one process-wide lock that every interrupt-time callback (timer, MIDI
// input) holds for its whole run, and that application code takes for the few instructions in
// which it shares a variable with those callbacks.
#pragma once

// Returns the "flags" word: kInterruptsEnabled when this thread did not hold the mask before
// (it holds it now), 0 when it already held it.
unsigned EnterCrit();
// Releases the mask only when the flags say it was free before the matching EnterCrit.
void LeaveCrit(unsigned flags);
// True when the calling thread holds the mask.
bool InCrit();

constexpr unsigned kInterruptsEnabled = 0x0200;

// The mask held for a scope: the one way to take it. EnterCrit and LeaveCrit are called by hand
// only where no scope can say how long the mask is held (a hold that spans functions).
//
// A function that expects its caller to hold the mask says so at the head of its comment ("With
// the mask held: ...") and begins with assert(InCrit()), so that debug builds check the contract.
class CCritSection {
 public:
  CCritSection() : m_flags(EnterCrit()) {}
  ~CCritSection() { LeaveCrit(m_flags); }
  CCritSection(const CCritSection&) = delete;
  CCritSection& operator=(const CCritSection&) = delete;

 private:
  unsigned m_flags;
};
