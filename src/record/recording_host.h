// What the recorder asks of the transport that runs it. The transport (play/transport.cpp)
// provides these, so that the recorder need not see it.
#pragma once

class CStream;

namespace recording_host {

// t, or the end of the transport's record time filter when the filter is on and ends before t.
long ClampToRecordTimeFilter(long t);
// Stops the transport (waiting for it), as when no spare take can be made.
void StopTransport();
// The transport stops playing the stream (a take that is being dropped).
void RemoveFromPlayingList(CStream* stream);

}  // namespace recording_host
