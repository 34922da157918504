// The demo song of examples/: built with the engine, here, so that the checked-in files are
// what the project itself writes and the tests know every event they hold.
//
// Twelve measures at 480 ticks per quarter note: 8 measures of 4/4, then 4 of 3/4 (key of
// one flat from there); 120 BPM, 140 BPM from measure 5, 100 BPM from measure 9; markers
// "Intro", "Verse" and "Waltz" at measures 1, 5 and 9; a loop over measures 5 to 8; piano,
// bass, strings and drums on channels 1, 2, 3 and 10; a system-exclusive bank
// "GM System On" that an event sends at the start, a text event at the waltz.
#pragma once
#include <string>
#include <vector>

class CSeq;

namespace demo {

constexpr int kPPQ = 480;
constexpr long kMeasure44 = 4 * kPPQ;
constexpr long kMeasure34 = 3 * kPPQ;
constexpr long kVerseTick = 4 * kMeasure44;  // measure 5
constexpr long kWaltzTick = 8 * kMeasure44;  // measure 9
constexpr long kEndTick = kWaltzTick + 4 * kMeasure34;

// A new song holding the demo, or null when the engine cannot make it. The engine must be open.
CSeq* Build();

// A note of a song, and the notes of every track's streams with from <= tick < to, in tick
// order (equal ticks in track and stream order).
struct Note {
  long tick;
  int chan, key, vel;
  long dur;
};
std::vector<Note> Notes(const CSeq& seq, long from = 0, long to = 0x7FFFFFFF);
// Real time of a tick through the song's tempo map at normal speed, in ms after tick from.
double Ms(const CSeq& seq, long tick, long from = 0);

// The folder of the checked-in demo files and their names.
std::string NativePath();  // examples/demo.vrv
std::string MidiPath();    // examples/demo.mid

}  // namespace demo
