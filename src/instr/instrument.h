// Instruments: how the sequencer sees one MIDI sound module. An instrument names its patches
// per bank, its notes per bank and patch and its controllers through name lists, marks the bank
// and patch combinations that are drum kits, and knows how the module expects a bank change.
//
// Entries are keyed by bank (low 16 bits) and patch (high 16 bits); -1 in either half stands
// for any bank or any patch. Look-ups fall back from the exact entry to the wider ones and at
// last to the class-wide default lists.
//
// The engine keeps every instrument in g_pTheInstruments and one "<default>" instrument
// (g_pTheDefaultInstrument) that names everything through the default lists. Deleting an
// instrument takes it out of the set and sends the ports and channels that used it to the
// default instrument.
#pragma once
#include <cstddef>
#include <new>

#include "engine/collections.h"
#include "platform/types.h"
#include "platform/zavirev/zstring.h"

class CEvent;
class CMidiOutDev;
class CNameList;
class CStream;
class CTrack;

class CInstrument {
 public:
  // Bank select methods: how a bank is sent before the program change.
  enum BANKSELMETHOD {
    BankSelCtrl0And32 = 0,  // banks 0..16383: control 0 (bank >> 7), then control 32 (bank & 127)
    BankSelCtrl0 = 1,       // banks 0..127: control 0
    BankSelCtrl32 = 2,      // banks 0..127: control 32
    BankSelPatch100 = 3,    // banks 0..127: program change bank + 100 (at most 127)
  };

  // A new instrument with that name, or null when memory runs out.
  static CInstrument* Create(const char* name);
  // Ignores null.
  static void Destroy(CInstrument* instrument) { delete instrument; }

  explicit CInstrument(const char* name);
  ~CInstrument();
  CInstrument(const CInstrument&) = delete;
  CInstrument& operator=(const CInstrument&) = delete;

  // A copy under another name, in no set; null when any part cannot be copied.
  CInstrument* CreateClone(const char* name) const;
  // Nonzero unless memory runs out (the name then stays as it was).
  int SetName(const char* name);

  // Class-wide default lists, which name everything an instrument has no entry for.
  static void SetDefaultPatchNames(CNameList* list);
  static CNameList* GetDefaultPatchNames() { return s_pDefaultPatchNames; }
  static void SetDefaultNoteNames(CNameList* list);
  static CNameList* GetDefaultNoteNames() { return s_pDefaultNoteNames; }
  // Also gives the default instrument this controller list.
  static void SetDefaultCtrlNames(CNameList* list);
  static CNameList* GetDefaultCtrlNames() { return s_pDefaultCtrlNames; }
  // Called as a name list goes: a default list that goes falls back to the generated list that
  // was last made a default of that kind, so that no default points to a deleted list.
  static void OnDefaultNameListDeleted(CNameList* list);

  // Patch names of a bank: entry (bank, any), else (any, any), else the default patch list.
  CNameList* GetPatchNameList(int bank) const;
  // The default patch list (or null) removes the bank's entry. 0 when memory runs out.
  int SetPatchNameList(int bank, CNameList* list);
  // Note names: (bank, patch), else (bank, any), else (any, any), else the default note list.
  CNameList* GetNoteNameList(int bank, int patch) const;
  int SetNoteNameList(int bank, int patch, CNameList* list);
  // Drum flag by the same three keys as the note names; 0 when none is set.
  int GetIsDrum(int bank, int patch) const;
  // Always keeps an entry, also for 0. 0 when memory runs out.
  int SetIsDrum(int bank, int patch, int isDrum);
  CNameList* GetControllerNameList() const { return m_pCtrlNames; }
  // Null gives the default controller list.
  void SetControllerNameList(CNameList* list);

  // Nonzero when a patch entry's list has that title, letter case ignored.
  int UsesPatchList(const char* title) const;
  // Nonzero when list is the controller list or the list of any patch or note entry.
  int IsNameListInUse(CNameList* list) const;
  // A controller list equal to list becomes the default; patch and note entries using it go.
  void OnNameListDeleted(CNameList* list);

  // Sends the bank messages of the instrument's method and the program change of a patch
  // event on the channel given (low four bits). A bank outside the method's range, or a method
  // other than 0 to 3, sends nothing at all; a bank of -1 sends only the program change.
  // Allocates nothing and may run at interrupt time. Lives with the ports
  // (ports/instrument_send.cpp), whose device it sends on.
  void SendBankAndPatch(const CEvent& patch, int channel, CMidiOutDev* device,
                        QWORD atUs = 0) const;
  // The same messages as events (time and channel of the patch event) inserted into the stream
  // at index, the program change (with no bank) last. 1 on success; 0 on a range failure or a
  // failed insertion (events already inserted stay).
  int SeparateBankAndPatch(const CEvent& patch, CStream* stream, int index) const;
  // The same events written into events[0..2]; their count 1 to 3, or 0 on a range failure.
  unsigned int SeparateBankAndPatch(const CEvent& patch, CEvent* events) const;
  // Folds the bank messages just before index (a program change of 100 or more within 15
  // ticks, or control 32 and control 0 within 120 ticks, on the patch's channel) into a copy of
  // the patch event inserted at index; the bank messages are removed. Result of the insertion.
  static int CombineBankAndPatch(const CEvent& patch, CStream* stream, int index);

  // Keys of the three dictionaries.
  static long MakeKey(int bank, int patch) {
    return static_cast<long>(static_cast<LONG>(
        (static_cast<DWORD>(static_cast<WORD>(patch)) << 16) | static_cast<WORD>(bank)));
  }
  static int KeyBank(long key) { return static_cast<SHORT>(static_cast<DWORD>(key) & 0xFFFF); }
  static int KeyPatch(long key) { return static_cast<SHORT>(static_cast<DWORD>(key) >> 16); }

  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

  // Read by the port map, the transport's chase, the song files and the instrument files.
  CString m_strName;
  CNameList* m_pCtrlNames;
  CLongToNameListPtrDict m_patchNames;
  CLongToNameListPtrDict m_noteNames;
  CLongToBoolDict m_drums;
  SHORT m_nBankSelMethod = 0;
  SHORT m_bUsesNotesAsControllers = 0;

 private:
  // The bank select messages for a bank: status (without channel) and data bytes of each; their
  // count 1 or 2, or -1 when the bank is out of range for the method or the method is unknown.
  int BankMessages(int bank, BYTE status[2], BYTE data1[2], BYTE data2[2]) const;

  static CNameList* s_pDefaultPatchNames;
  static CNameList* s_pDefaultNoteNames;
  static CNameList* s_pDefaultCtrlNames;
  // The generated lists last made defaults: where a deleted default falls back to.
  static CNameList* s_pBuiltinPatchNames;
  static CNameList* s_pBuiltinNoteNames;
  static CNameList* s_pBuiltinCtrlNames;
};

// Instruments with unique names (compared exactly). Does not own its instruments.
class CInstrumentSet : public CInstrumentPtrArray {
 public:
  CInstrumentSet(int a = 16, int b = 0) : CInstrumentPtrArray(a, b) {}

  // Nonzero and the first instrument named exactly name; null and 0 when none.
  int Find(const char* name, CInstrument** found) const;
  // 0 when an instrument of that name is present or memory runs out.
  int Add(CInstrument* instrument);
  int Remove(CInstrument* instrument);
  void OnInstrumentDeleted(CInstrument* instrument) { Remove(instrument); }
  int IsNameListInUse(CNameList* list) const;
  void OnNameListDeleted(CNameList* list);
};

// The bank and patch in force at a time of a stream, cached between queries that move
// forwards. The owner calls Invalidate before the first query and whenever the stream or the
// track changes.
class CFindBankPatch {
 public:
  void Invalidate() { m_bInvalid = 1; }
  // Rescales the time of the last query to a new resolution (an old resolution of 0 or less
  // invalidates the cache instead).
  void OnNewPPQ(int oldPPQ, int newPPQ);
  // Leaves the bank and patch in force at time in m_nBank and m_nPatch.
  void FindBankPatch(const CTrack& track, const CStream& stream, long time);

  SHORT m_bInvalid = 1;
  SHORT m_bFound = 0;
  SHORT m_ixScan = 0;
  LONG m_lTime = 0;
  SHORT m_nBank = -1;
  SHORT m_nPatch = -1;
};
