// What the rooms below the transport ask of it: whether it plays and which song. The transport
// (play/transport.cpp) provides these; the song, the ports and the posted events ask through
// them, so that they need not see the transport.
#pragma once

class CSeq;

namespace play_state {

// True while the transport plays (from a start until its stop).
bool IsPlaying();
// True while the transport plays the song.
bool IsPlaying(const CSeq* seq);
// The song the transport plays or is set to play; null when none.
CSeq* PlaySeq();
// The song is going away: when it is the transport's song, the transport lets go of it.
void ForgetSeq(CSeq* seq);

}  // namespace play_state
