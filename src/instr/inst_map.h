// The instrument map: which instrument serves each combination of output port and MIDI channel.
// A combination without an entry uses the default instrument. The map lives from SeqOpen to
// SeqClose and does not own its instruments.
//
// Key: the port's low 8 bits in the high byte and the channel in the low byte. Audio ports are
// negative; only their low 8 bits count.
//
// Assignments file (the application chooses its path): two comment lines, then one line
// "key=instrument name" per entry, the key as a signed 16-bit number. Lines hold at most 255
// characters; an entry whose line would be longer is left out of the file, since it could not
// be read back whole.
//
// Get runs while rendering patch changes, also at interrupt time; everything else belongs to
// the application's thread and must not run during playback. Before OnSeqOpen (or after a
// failed one) Get gives the default instrument and the other operations do nothing.
#pragma once
#include "engine/collections.h"
#include "platform/types.h"

class CInstrument;

class CTheInstrMap {
 public:
  CTheInstrMap() = delete;

  // Creates the dictionary; 0 when it cannot be created.
  static int OnSeqOpen();
  // Deletes the dictionary and forgets it.
  static void OnSeqClose();

  static WORD MakeKey(int port, int channel) {
    return static_cast<WORD>((port & 255) * 256 + channel);
  }

  // Replaces or adds the entry; a null instrument removes it. 0 when memory runs out.
  static int Set(int port, int channel, CInstrument* instrument);
  // The entry's instrument, or g_pTheDefaultInstrument.
  static CInstrument* Get(int port, int channel);
  static int IsInstrumentInUse(CInstrument* instrument);
  // Entries holding the instrument are given the default instrument (entries that held the
  // default instrument itself are removed).
  static void OnInstrumentDeleted(CInstrument* instrument);

  // 0 when the file cannot be opened, else 1. Entries not named in the file stay.
  static int ReadFile(const char* path);
  // Replaces the file whole under its lock (CFileLock), keeping the assignments it holds for
  // keys this map lacks. 0 when the file cannot be created or a write fails (the file is then
  // left as it was).
  static int WriteFile(const char* path);

  // The dictionary itself (null while closed), for inspection.
  static CWordToInstrPtrDict* GetDict() { return m_pDict; }

 private:
  static CWordToInstrPtrDict* m_pDict;
};
