// Writing a song as a Standard MIDI File of format 0 (one track chunk) or format 1 (a conductor
// chunk with the tempo, meter, key and marker maps, then one chunk per track).
//
// Each track is first flattened into a scratch stream: what the file cannot hold as a track
// property (initial patch with its bank, volume and pan; banks inside patch changes; in format 0
// also the track's channel, transposition and velocity offset) becomes ordinary MIDI events.
// The track chunk writer then merges the scratch stream with the maps and with note-offs made
// from the notes' durations, and writes it with running status. A format 1 track of one stream
// in time order is written straight from the stream instead, with the same bytes. Only what the
// format carries is written: channel messages, texts, lyrics, markers, tempos, time and key
// signatures, system-exclusive data, the copyright, ports and the mark-MIDI marker.
//
// Choices made here:
// - The track's time offset is applied (events are written where they sound, never before
//   tick 0), in both formats.
// - Every note gets its note-off, however many sound at once: a chunk's note-offs are made from
//   the notes' durations into one array, sorted by time (equal times in the order of their
//   notes), and written between the events: at equal times after the map entries and before
//   the events, never before their own note.
// - The scratch stream is ordered by time keeping the order of equal times, so that bank select
//   messages stay before their program change; it spreads over further streams of the scratch
//   track when one stream's 32,510 events do not hold a whole format 0 song. When every stream
//   of the tracks is in time order (the usual case), the flattened properties and the streams
//   are merged as they stand instead, which gives the same order without copying the events;
//   the events are copied into the scratch stream and sorted only when a stream is not.
// - A patch change whose bank the instrument's method cannot send is not written, as playback
//   does not send it; a track's initial bank without a patch is not written either.
// - Data bytes are written with bit 7 clear and a note-on's velocity is at least 1 (velocity 0
//   would be read as a note-off); a track on an audio port (negative) gets no port event.
// - The conductor starts with the song's texts: the title (unless it is the default one) as the
//   sequence name, the copyright, and the subtitle, instructions, author, keywords and notes as
//   text events labelled "Subtitle: " and so on, which the reader takes back. An SMPTE offset
//   follows when the song's SMPTE start or rate is not that of a new song. It ends at the song's
//   end mark when that is later than its last event.
// - Text events, lyrics and markers are written also when their text is empty; a track without
//   a name whose first events hold a text event gets an empty track name, so that the text is
//   not read back as its name. A key signature carries its mode.
#pragma once
#include "files/seq_file.h"
#include "platform/types.h"

class CFile;
class CSeq;
class CTrack;
class CStream;
class CEvent;
class CInstrument;

// Write from the current position; the caller sets *result to FileOk beforehand (FileNoMemory
// or FileWriteError on failure).
void SaveHalvorinMid0(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result);
void SaveHalvorinMid1(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result);
// A RIFF MIDI file: "RIFF", its length, "RMID", and a "data" chunk holding format 1.
void SaveHalvorinRmid(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result);

// A scratch song with track 1 and its stream, into which tracks are flattened before writing.
class CScratchStream {
 public:
  // Null when the song, the track or the stream cannot be created.
  static CScratchStream* Create();
  // Destroys the stream, the track and the song; null is ignored.
  static void Destroy(CScratchStream* scratch);

  // Appends the track's events adjusted for format 0: its initial patch, volume and pan, its
  // channel in every channel message, its transposition and velocity offset in every note.
  // Nonzero on success; a null track does nothing and succeeds.
  int Format0FlattenTrack(CSeq& seq, CTrack* track);

  // Empties the scratch stream (and gives back any further stream the last track needed).
  void RemoveAll();
  CSeq* GetSeq() const { return m_pSeq; }
  CTrack* GetTrack() const { return m_pTrack; }
  CStream* GetStream() const { return m_pStream; }
  // Events in all the scratch streams.
  long GetCount() const;

  // Orders the events by time, equal times in the order they were added; 0 when memory runs
  // out. GetOrdered then gives them in that order.
  int Sort();
  long GetOrderedCount() const { return m_nOrdered; }
  const CEvent& GetOrdered(long i) const;

 private:
  friend void SaveHalvorinMid0(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result);
  friend void SaveHalvorinMid1(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result);

  CScratchStream() = default;
  ~CScratchStream();
  CScratchStream(const CScratchStream&) = delete;
  CScratchStream& operator=(const CScratchStream&) = delete;

  // Appends the track's initial patch (with bank), volume and pan as events at time 0 on its
  // channel; nothing for a track without a channel. Nonzero on success.
  int FlattenTrackPatchVolPan(CTrack* track);
  // Appends every event of the track's streams that a file can hold, at its time plus the
  // track's time offset; format0 also applies the channel and the note offsets.
  int AppendTrackEvents(CTrack* track, int format0);
  // The stream with room for n more events (a new one when the last is full); null on failure.
  CStream* Room(int n);
  int AppendEvent(const CEvent& event);
  // A patch change as the instrument's bank select messages and program change.
  int AppendPatch(const CEvent& patch, const CInstrument* instrument);
  void FreeOrder();

  CSeq* m_pSeq = nullptr;
  CTrack* m_pTrack = nullptr;
  CStream* m_pStream = nullptr;
  QWORD* m_pOrder = nullptr;  // time << 40 | stream << 16 | index
  long m_nOrdered = 0;
};
