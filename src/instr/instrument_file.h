// Instrument definition files: plain text holding patch, note and controller name lists and
// instruments, in four sections (".Patch Names", ".Note Names", ".Controller Names",
// ".Instrument Definitions"). Lines are read at most 255 characters at a time, so a longer line
// reads as several; a line ending in carriage return and newline reads as one ending in a
// newline. Malformed lines are ignored without a message.
//
// Reading fills the engine-wide sets: a list or instrument that is read again replaces the one
// of that title (a list is cleared and refilled in place; an instrument is deleted, which sends
// the ports and channels it served to the default instrument, and made anew). The default
// instrument is never replaced. Writing produces the same text byte for byte for the same sets,
// with newline line ends.
//
// Every operation opens, uses and closes its file. All return nonzero on success.
#pragma once
#include <cstdio>

#include "engine/collections.h"

// A set of titles: owned copies, compared exactly.
class CSeqStringSet : public CSeqStringPtrArray {
 public:
  CSeqStringSet(int a = 16, int b = 0) : CSeqStringPtrArray(a, b) {}
  ~CSeqStringSet() override;
  CSeqStringSet(const CSeqStringSet&) = delete;
  CSeqStringSet& operator=(const CSeqStringSet&) = delete;

  int Contains(const char* text) const;
  // Appends a copy without looking for duplicates; 0 when the copy cannot be made.
  int Add(const char* text);
  // Deletes the first equal entry; 0 when there is none.
  int Remove(const char* text);
  void RemoveAt(long i);
  void RemoveAll();
};

// Reads every section of the file into the engine-wide sets. After the patch names a list
// titled "General MIDI" becomes the default patch list, after the controller names a list
// titled "Standard" the default controller list. 0 when the file cannot be opened; running out
// of memory ends the read with what was read kept, and still gives 1.
int SeqReadInstrumentFile(const char* path);
// Writes every real list of the three sets and every instrument but the default one. 0 on
// failure, and the partly written file is deleted.
int SeqWriteInstrumentFile(const char* path);
// Adds to titles the title of every entry from the instrument section to the end of the file.
// 0 when the file cannot be opened or a title cannot be kept.
int SeqReadInstrumentTitles(const char* path, CSeqStringSet* titles);
// Reads the instruments named, with the lists their lines name (and "General MIDI" and
// "Standard"); the default lists stay. 0 when the file cannot be opened or memory runs out
// before anything is read.
int SeqImportInstruments(const char* path, const CSeqStringSet& names);
// Writes one instrument with the lists it uses other than the defaults (their bases are not
// written). 0 when no instrument has that name, the file cannot be created or a write fails
// (the file is then deleted).
int SeqExportInstrument(const char* path, const char* instrumentName);
// The instrument section body: every instrument but the default one. 0 on a write error.
int WriteInstruments(std::FILE* file);
