// The chunks of the native song file: identifiers, the state the chunk readers share during one
// load, and the reader and writer of every chunk body.
//
// Framing is done by the chunk loop: it reads the identifier and the length, bounds the reader
// to the body, calls the body reader and then moves the file to the body's end, so that a body
// longer than its reader expects is skipped and one shorter than expected stops the reader with
// a read failure, never letting it run into the next chunk.
#pragma once
#include "files/native_io.h"
#include "platform/types.h"

class CSeq;
class CTrack;
class CStream;
class CSysxBank;
class CPtrToPtrDict;

namespace nativefile {

enum CHUNKID : BYTE {
  kOldTrack = 1,
  kFirstEvents = 2,
  kSongProps = 3,
  kWholeTempo = 4,
  kOldMeter = 5,
  kFirstBank = 6,
  kNotes = 8,
  kShortTimeOffset = 9,
  kPPQ = 10,
  kSmpte = 11,
  kTrackLoop = 12,
  kTrackPatch = 14,
  kTempo = 15,
  kEcho = 16,
  kShortMetronome = 17,
  kSecondEvents = 18,
  kTrackVolume = 19,
  kSecondBank = 20,
  kMarkers = 21,
  kTextKindMap = 22,
  kMeterKey = 23,
  kTrackName = 24,
  kFaderBag = 25,
  kNamedProperty = 26,
  kLongTimeOffset = 27,
  kMarkMidi = 28,
  kTrackSetting = 29,
  kTrackBank = 30,
  kMachineControl = 31,
  kAudioArchive = 33,
  kAltEvents = 35,
  kTrack = 36,
  kMetronome = 43,
  kBank = 44,
  kEvents = 45,
  kSyncOutPort = 46,
};

// The four text and wave kinds of the previous event encoding, in the order of the load
// context's codes.
enum TEXTKINDCODE { CodeMciCmd = 0, CodeText = 1, CodeLyric = 2, CodeWave = 3, kTextKindCodes = 4 };

// What the chunk readers share during one load.
struct CLoadContext {
  CLoadContext(CSeq& seq, CIn& in) : m_seq(seq), m_in(in) {}

  CSeq& m_seq;
  CIn& m_in;
  const char* m_pszPathName = nullptr;  // the song file's own path, for embedded waves
  int m_bAudioWarning = 0;
  int m_bLoopWarning = 0;
  CPtrToPtrDict* m_pLoopTable = nullptr;  // CTrack* to loop count
  int m_nOldKey = 0;                      // key signature for the old meter chunk
  BYTE m_abTextKinds[kTextKindCodes] = {0xFF, 0xFF, 0xFF, 0xFF};
  long long m_llChunkEnd = 0;  // end of the body being read, as its length gives it

  FILERESULT& Result() const { return m_in.Result(); }
  bool Ok() const { return m_in.Ok(); }
  void Fail(FILERESULT value) { m_in.Fail(value); }
  void MapAudio() { MapAudioStatus(m_in.Result(), &m_bAudioWarning); }
  // Bytes of the body from the reader's position to the body's end.
  long long BodyLeft() const {
    long long n = m_llChunkEnd - m_in.Position();
    return n > 0 ? n : 0;
  }
};

// Readers of chunk bodies ------------------------------------------------------------------------

// Tracks and events.
void ReadTrack(CLoadContext& ctx);
void ReadOldTrack(CLoadContext& ctx);
void ReadTrackName(CLoadContext& ctx);
void ReadShortTimeOffset(CLoadContext& ctx);
void ReadLongTimeOffset(CLoadContext& ctx);
void ReadTrackPatch(CLoadContext& ctx);
void ReadTrackBank(CLoadContext& ctx);
void ReadTrackVolume(CLoadContext& ctx);
void ReadTrackSetting(CLoadContext& ctx);
void ReadTrackLoop(CLoadContext& ctx);
void ReadEvents(CLoadContext& ctx);        // 45 and 35
void ReadSecondEvents(CLoadContext& ctx);  // 18
void ReadFirstEvents(CLoadContext& ctx);   // 2
// After all chunks: repeats the first stream of every track in the loop table.
void ExpandTrackLoops(CLoadContext& ctx);

// Timing.
void ReadPPQ(CLoadContext& ctx);
void ReadSmpte(CLoadContext& ctx);
void ReadTempo(CLoadContext& ctx);
void ReadWholeTempo(CLoadContext& ctx);
void ReadMeterKey(CLoadContext& ctx);
void ReadOldMeter(CLoadContext& ctx);
void ReadMarkers(CLoadContext& ctx);

// Song properties.
void ReadSongProps(CLoadContext& ctx);
void ReadNotes(CLoadContext& ctx);
void ReadNamedProperty(CLoadContext& ctx);
void ReadFaderBag(CLoadContext& ctx);
void ReadTextKindMap(CLoadContext& ctx);
void ReadMarkMidi(CLoadContext& ctx);
void ReadMachineControl(CLoadContext& ctx);
void ReadSyncOutPort(CLoadContext& ctx);
void ReadEcho(CLoadContext& ctx);
void ReadMetronome(CLoadContext& ctx);
void ReadShortMetronome(CLoadContext& ctx);
void ReadBank(CLoadContext& ctx);
void ReadSecondBank(CLoadContext& ctx);
void ReadFirstBank(CLoadContext& ctx);
void ReadAudioArchive(CLoadContext& ctx);

// Writers of whole chunks ------------------------------------------------------------------------

// Tracks and events. `previous` selects the previous form's encoding.
void WriteTrack(COut& out, const CTrack& track);
void WriteOldTrack(COut& out, const CTrack& track);
// Chunk 24.
void WriteTrackName(COut& out, const CTrack& track);
// Chunks 30, 14, 9 and 27, 19 (each when its condition holds) and 29.
void WriteTrackProps(COut& out, const CTrack& track);
// One event chunk of the stream's events: chunk 45 (with the stream's name) for the current
// form, chunk 18 for the previous one. owner gives the track number and the port and channel
// for the instrument look-up.
void WriteEvents(COut& out, const CStream& stream, const CTrack& owner, bool previous);

// Timing.
void WritePPQ(COut& out, const CSeq& seq);
void WriteSmpte(COut& out, const CSeq& seq);
void WriteTempo(COut& out, const CSeq& seq);
void WriteMeterKey(COut& out, const CSeq& seq);
void WriteOldMeter(COut& out, const CSeq& seq);
void WriteMarkers(COut& out, const CSeq& seq);

// Song properties.
void WriteSongProps(COut& out, const CSeq& seq);
// The six text properties (26 each, when not empty), then every bag (26, or 25 for "FADERS").
void WriteNamedProperties(COut& out, const CSeq& seq);
void WriteNotes(COut& out, const CSeq& seq);
void WriteTextKindMap(COut& out);
void WriteMarkMidi(COut& out, const CSeq& seq);
void WriteMachineControl(COut& out, const CSeq& seq);
void WriteSyncOutPort(COut& out, const CSeq& seq);
void WriteEcho(COut& out, const CSeq& seq, bool previous);
void WriteMetronome(COut& out, const CSeq& seq);
void WriteShortMetronome(COut& out, const CSeq& seq);
void WriteBank(COut& out, const CSysxBank& bank);
// Chunk 20 or 6, as the bank's size, number and port require.
void WritePreviousBank(COut& out, const CSysxBank& bank);
void WriteAudioArchive(COut& out, const CSeq& seq);

}  // namespace nativefile
