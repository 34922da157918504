/*
 * Implements audio events as holders of shared, reference-counted sample blocks. Import and
 * SetSamples build the new block completely before Attach swaps it in, so a failure on the way
 * leaves the old data in place. Clones share a block by adding a reference, and the getters and
 * the export fall back to neutral values when an event has none.
 */
#include "platform/radore/aud_event.h"

#include <cstring>

#include "platform/radore/internal.h"

using radore::CAudSamples;

CAudEvent* CAudEvent::Create() {
  if (sysmem::ShouldFail()) {
    radore::Fail(AUD_E_NOMEM, "out of memory for an audio event");
    return nullptr;
  }
  CAudEvent* e = new (std::nothrow) CAudEvent;
  if (!e) radore::Fail(AUD_E_NOMEM, "out of memory for an audio event");
  return e;
}

void CAudEvent::Destroy(CAudEvent* event) { delete event; }

CAudEvent::~CAudEvent() { Attach(nullptr); }

// Adds no reference of its own: the caller's passes to the event, so a block still needed
// elsewhere must have a further one.
void CAudEvent::Attach(CAudSamples* samples) {
  if (m_pSamples) m_pSamples->Release();
  m_pSamples = samples;
}

CAudEvent* CAudEvent::CreateClone() const {
  CAudEvent* e = Create();
  if (!e) return nullptr;
  e->m_lStart = m_lStart;
  e->m_lOffset = m_lOffset;
  e->m_nGain = m_nGain;
  if (m_pSamples) {
    m_pSamples->AddRef();
    e->m_pSamples = m_pSamples;
  }
  return e;
}

LONG CAudEvent::GetDuration() const { return m_pSamples ? m_pSamples->Frames() : 0; }

const SHORT* CAudEvent::GetSamples() const {
  return m_pSamples && m_pSamples->Frames() > 0 ? m_pSamples->Data() : nullptr;
}

DWORD CAudEvent::GetSampleRate() const {
  return m_pSamples ? m_pSamples->Rate() : radore::EngineRate();
}

const char* CAudEvent::GetOrigin() const {
  return m_pSamples ? m_pSamples->Origin().GetText() : "";
}

int CAudEvent::SetSamples(const SHORT* samples, LONG frames) {
  if (frames < 0 || (frames > 0 && !samples))
    return radore::Fail(AUD_E_ARGUMENT, "bad sample data");
  if (frames == 0) {
    Attach(nullptr);
    return 1;
  }
  CAudSamples* s = CAudSamples::Create(frames, radore::EngineRate());
  if (!s) return radore::Fail(AUD_E_NOMEM, "out of memory for sample data");
  // Copying before Attach lets `samples` point into this event's own block, which may go away once
  // released.
  std::memcpy(s->Data(), samples, static_cast<std::size_t>(frames) * sizeof(SHORT));
  Attach(s);
  return 1;
}

namespace {

// Brings a block to the engine's rate; takes over the caller's reference. Null when memory is
// short (the block is released then).
CAudSamples* ToEngineRate(CAudSamples* s, bool* converted) {
  DWORD rate = radore::EngineRate();
  // Null passes through, so a mono wave's absent right channel needs no special case.
  if (!s || s->Rate() == rate) return s;
  CAudSamples* r = s->Resample(rate);
  s->Release();
  *converted = true;
  return r;
}

}  // namespace

int CAudEvent::ImportRiffWave(const char* path, CAudEvent* second, LONG offset) {
  // One event given for both channels counts as no second, so a stereo wave is mixed down instead
  // of the right channel replacing the left.
  if (second == this) second = nullptr;
  CAudSamples* left = nullptr;
  CAudSamples* right = nullptr;
  if (radore::ReadWave(path, offset, &left, &right) != AUD_OK) return 0;

  bool converted = false;
  if (right && !second) {
    CAudSamples* mixed = radore::MixDown(left, right);
    left->Release();
    right->Release();
    right = nullptr;
    left = mixed;
    if (!left) return radore::Fail(AUD_E_NOMEM, "out of memory for the wave's samples");
  }
  // Noted before converting, because afterwards a null `right` could mean either a mono wave or a
  // failed conversion.
  bool stereo = right != nullptr;
  left = ToEngineRate(left, &converted);
  right = ToEngineRate(right, &converted);
  if (!left || (stereo && !right)) {
    if (left) left->Release();
    if (right) right->Release();
    return radore::Fail(AUD_E_NOMEM, "out of memory converting the wave's sample rate");
  }
  Attach(left);
  if (second) second->Attach(right);
  if (converted)
    radore::Warn(AUD_W_AUDIOLOST, "the wave was converted to the engine's sample rate");
  return 1;
}

int CAudEvent::ExportRiffWave(const char* path, const CAudEvent* second) const {
  const CAudSamples* left = m_pSamples;
  const CAudSamples* right = second ? second->m_pSamples : nullptr;
  DWORD rate = left ? left->Rate() : right ? right->Rate() : radore::EngineRate();
  if (left && right && left->Rate() != right->Rate())
    return radore::Fail(AUD_E_RATE, "the two channels have different sample rates");
  // The channel count follows the pointer, not the data: an empty `second` still gives a stereo
  // file.
  return radore::WriteWave(path, left, right, second ? 2 : 1, rate) == AUD_OK ? 1 : 0;
}
