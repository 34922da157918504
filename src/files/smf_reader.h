// Reading a Standard MIDI File (format 0, 1 or 2) into a song.
//
// Channel messages become events of the song's tracks; the tempo, time signature, key
// signature and marker events of every track chunk, and the other texts of the first, fill the
// tempo, meter and marker maps;
// system-exclusive messages fill system-exclusive banks, one bank per time; copyright, lyrics,
// track names, ports and the mark-MIDI marker become song and track properties or events. Note
// lengths come from pairing each note-off with the oldest pending note-on of its channel and
// key (CReadQueue).
//
// Choices made here (where the format or damaged files leave room):
// - A division with the top bit set (SMPTE frames x ticks per frame) is read as real time: the
//   song gets a resolution of half the ticks per second (at least 24) at a fixed tempo of
//   120.00 BPM and the matching SMPTE format; tempo meta events, which do not time such files,
//   are not read. A division of 0 is refused as not a song file.
// - Times past the event record's 24-bit range are put at its last tick, and note durations
//   past 16 bits at 65,535 ticks, rather than wrapping. A time or key signature past the last
//   measure that 16 bits can number (32,767) is left out of the meter map.
// - A system-exclusive message split into packets is joined in its bank: the continuation
//   packets (0xF7, as the format writes them) are appended without a status byte until one ends
//   with 0xF7. A message left unfinished by any other event is closed with 0xF7, so that the
//   bank stays a run of complete messages.
// - The channel prefix meta event (0x20) names a channel, not a port: it is skipped.
// - Bank select controllers just before a program change at time 0 that becomes the track's
//   patch become the track's bank, as they do for any later program change.
// - A track chunk whose channel messages use several channels keeps the volume, pan, bank and
//   patch of its time 0 as events at the start: a track without a channel of its own does not
//   send its properties when it starts.
// - A port event at time 0 of the first track chunk gives track 0 its port only when that chunk
//   makes track 0 with other content; on its own it does not make track 0 (a conductor chunk
//   carries ports for its system-exclusive data, as this engine's writer writes it).
// - Until a tempo event says otherwise the song plays at 120 BPM, the format's default.
// - The map events are kept until every chunk is read and then put into the maps in time
//   order, so that a later chunk's meter change finds its measure. Among the events of one kind
//   (tempo, time signature, key signature) at one tick, those of the first chunk that has any
//   are taken and the others left out; a later chunk's marker is left out only where an earlier
//   chunk has a marker of the same name at its tick. A key signature keeps its mode.
// - The first chunk's first sequence name at time 0 becomes the song's title (while the song
//   has the default one), and its text events at time 0 labelled "Subtitle: ", "Instructions: ",
//   "Author: ", "Keywords: " or "Notes: " the song's texts of those names (while empty), as the
//   writer writes them; a text at time 0 names a track only when no track name event does.
// - The SMPTE offset (0x54) gives the tempo map its frame offset and, unless the division is in
//   frames, its SMPTE format; the first one read counts.
// - The latest end of track, of all chunks, becomes the song's end mark.
// - Every "MTrk" chunk of the file is read, whatever count the header declares. A file cut
//   short inside a track chunk (its declared length running past the end, or a message cut
//   off) keeps every event read before the end, with a warning; so do a declared length that is
//   too short (read on to the end-of-track event), bytes after the end-of-track event (passed
//   over), a chunk without end-of-track event, notes without note-off, stray status or data
//   bytes and bytes after the last chunk. System common bytes 0xF1 to 0xF6 are passed over with
//   their data bytes and end the running status; real-time bytes 0xF8 to 0xFE alone.
// - A format field other than 0, 1 or 2 followed by a track chunk is read as format 1, and
//   format 2 with each pattern on its own track as format 1 numbers them, both with a warning.
// - A RIFF MIDI file is read from its "data" chunk, which bounds the file read.
// - A failure keeps its cause: FileNoMemory when memory ran out, FileReadError for a read that
//   failed before the end of the file or for a file that ends inside its header, FileNotSong.
//   The report, when given, names where and why.
// - A header found 128 bytes into the file is looked for 128 bytes after the start position,
//   with a warning.
// - A track chunk is read into scratch streams (one per track it feeds), which hold any number
//   of events, so that the note table's indexes stay those of one stream; at the end of the
//   chunk each scratch stream is handed to its track as streams of at most 32,510 events, in
//   time order, each with the name the chunk gave. The note table's links are 32-bit for the
//   same reason (a duration field cannot index past 32,767 events). A chunk that fails still
//   hands over what it read.
// - The file is read in large pieces. A file that hands over fewer bytes than asked is asked
//   again; its data end where it hands over nothing more (a read past there is a short read).
//   After the load the file stands after the last byte read.
#pragma once
#include "files/seq_file.h"
#include "platform/types.h"

class CFile;
class CSeq;
class CStream;

// Reads a Standard MIDI File of format 0, 1 or 2 (or a RIFF MIDI file) from the file's current
// position into seq (newly created); the outcome is stored in *result (FileOk, or FileNoMemory,
// FileNotSong, FileReadError). report, when given, receives the warnings and the reason of a
// failure (it is not cleared first).
void LoadHalvorinMid(CFile& file, CSeq& seq, CSeqFile::FILERESULT* result,
                     CSeqLoadReport* report = nullptr);

// The note table of one load: for every channel and key the chain of pending note-ons, oldest
// first, each link holding the stream index of its note-on (32 bits, so a track chunk of any
// length is indexed). A pending note-on's duration holds kEnd until its note-off comes. Exists
// only while a file is read.
class CReadQueue {
 public:
  CReadQueue() = delete;

  static constexpr WORD kEnd = 0x7FFF;

  // Allocates the table with every chain empty; 0 when memory runs out.
  static int Create();
  static void Destroy();

  // Makes the note-on at index pending: its duration becomes the end mark, and it joins the
  // end of the chain of (channel, key). 0 when memory for the chain runs out (nothing changed).
  static int Insert(CStream* stream, long time, int channel, int key, long index);
  // Ends the oldest pending note of (channel, key) at time: its duration becomes time - its
  // start (at most 65,535). Nothing when none is pending.
  static void Remove(CStream* stream, long time, int channel, int key);
  // Ends every pending note of the channel at time.
  static void RemoveChannel(CStream* stream, long time, int channel);
  // Pending notes in all.
  static long GetCount();

  struct CTable;
  // The chain heads and tails (channel-major, key-minor) and the links; null between loads.
  static CTable* s_pReadQueue;
};
