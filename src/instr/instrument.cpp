/*
 * Answers which patch, note and controller names an instrument shows, which of its patches are
 * drums, and which MIDI messages select a bank. Each instrument keeps sparse tables keyed by bank
 * and patch, with -1 as the wildcard, and a look-up goes from the narrowest key to the widest
 * before using the shared defaults. Name lists are held by pointer and shared between instruments,
 * so a list's deletion must be announced to the defaults first and then to the instruments. A
 * dying instrument in turn announces itself to the registry and the instrument map.
 */
#include "instr/instrument.h"

#include <cctype>
#include <cstring>

#include "engine/registries.h"
#include "instr/inst_map.h"
#include "instr/name_list.h"
#include "instr/text_parse.h"
#include "platform/system/memory.h"

CNameList* CInstrument::s_pDefaultPatchNames = nullptr;
CNameList* CInstrument::s_pDefaultNoteNames = nullptr;
CNameList* CInstrument::s_pDefaultCtrlNames = nullptr;
// The last read-only list made default of each kind, kept as the fallback for when a later default
// is deleted.
CNameList* CInstrument::s_pBuiltinPatchNames = nullptr;
CNameList* CInstrument::s_pBuiltinNoteNames = nullptr;
CNameList* CInstrument::s_pBuiltinCtrlNames = nullptr;

namespace {
const long kAnyAny = CInstrument::MakeKey(-1, -1);

// Detects a string copy that ran out of memory: the result is empty although the wanted text has a
// visible character. A null, empty or blank name never counts as lost.
bool NameWasLost(const CString& kept, const char* wanted) {
  if (!kept.IsEmpty() || !wanted) return false;
  for (const char* p = wanted; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return true;
  return false;
}

// Copies the pointers, not the lists. On failure the target stays partly filled, so the caller has
// to discard it.
int CopyDict(const CLongToNameListPtrDict& from, CLongToNameListPtrDict& to) {
  for (long i = 0; i < from.GetCount(); ++i) {
    long key;
    CNameList* list;
    from.GetAt(i, &key, &list);
    if (!to.Set(key, list)) return 0;
  }
  return 1;
}

// Removes every entry whose list is list.
void RemoveList(CLongToNameListPtrDict& dict, CNameList* list) {
  // Runs from the end because RemoveAt shifts the entries behind the removed one.
  for (long i = dict.GetCount() - 1; i >= 0; --i)
    if (dict.GetAt(i) == list) dict.RemoveAt(i);
}

bool DictHolds(const CLongToNameListPtrDict& dict, CNameList* list) {
  for (long i = 0; i < dict.GetCount(); ++i)
    if (dict.GetAt(i) == list) return true;
  return false;
}
}  // namespace

CInstrument* CInstrument::Create(const char* name) {
  CInstrument* instrument = new (std::nothrow) CInstrument(name);
  // The constructor cannot report that SetName failed, so the outcome is checked here.
  if (instrument && NameWasLost(instrument->m_strName, name)) {
    delete instrument;
    return nullptr;
  }
  return instrument;
}

CInstrument::CInstrument(const char* name)
    : m_pCtrlNames(s_pDefaultCtrlNames), m_patchNames(16, 0), m_noteNames(16, 0), m_drums(16, 0) {
  SetName(name);
}

CInstrument::~CInstrument() {
  if (g_pTheInstruments) g_pTheInstruments->OnInstrumentDeleted(this);
  CTheInstrMap::OnInstrumentDeleted(this);
}

// The clone shares the name lists of its source but has its own tables, so later changes to one
// instrument's entries do not reach the other.
CInstrument* CInstrument::CreateClone(const char* name) const {
  CInstrument* clone = Create(name);
  if (!clone) return nullptr;
  clone->m_nBankSelMethod = m_nBankSelMethod;
  clone->m_bUsesNotesAsControllers = m_bUsesNotesAsControllers;
  clone->m_pCtrlNames = m_pCtrlNames;
  int ok = CopyDict(m_patchNames, clone->m_patchNames) && CopyDict(m_noteNames, clone->m_noteNames);
  for (long i = 0; ok && i < m_drums.GetCount(); ++i) {
    long key;
    int flag;
    m_drums.GetAt(i, &key, &flag);
    ok = clone->m_drums.Set(key, flag);
  }
  if (!ok) {
    delete clone;
    return nullptr;
  }
  return clone;
}

// Works on a copy, so that a failure leaves the old name in place.
int CInstrument::SetName(const char* name) {
  CString copy(name);
  if (NameWasLost(copy, name)) return 0;
  AssureValidTitle(&copy);
  m_strName = static_cast<CString&&>(copy);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Defaults

void CInstrument::SetDefaultPatchNames(CNameList* list) {
  s_pDefaultPatchNames = list;
  if (list && list->IsReadOnly()) s_pBuiltinPatchNames = list;
}

void CInstrument::SetDefaultNoteNames(CNameList* list) {
  s_pDefaultNoteNames = list;
  if (list && list->IsReadOnly()) s_pBuiltinNoteNames = list;
}

void CInstrument::SetDefaultCtrlNames(CNameList* list) {
  s_pDefaultCtrlNames = list;
  if (list && list->IsReadOnly()) s_pBuiltinCtrlNames = list;
  // Instruments hold their controller list directly instead of looking it up, so the default
  // instrument has to be updated by hand. Others keep the list they have.
  if (g_pTheDefaultInstrument) g_pTheDefaultInstrument->m_pCtrlNames = list;
}

// Must run before OnNameListDeleted on the instruments, which replaces a deleted controller list
// with the current default and would otherwise put the dying list back.
void CInstrument::OnDefaultNameListDeleted(CNameList* list) {
  if (!list) return;
  // Built-in pointers are cleared first, so that the fallback below cannot be the deleted list
  // itself.
  if (s_pBuiltinPatchNames == list) s_pBuiltinPatchNames = nullptr;
  if (s_pBuiltinNoteNames == list) s_pBuiltinNoteNames = nullptr;
  if (s_pBuiltinCtrlNames == list) s_pBuiltinCtrlNames = nullptr;
  if (s_pDefaultPatchNames == list) s_pDefaultPatchNames = s_pBuiltinPatchNames;
  if (s_pDefaultNoteNames == list) s_pDefaultNoteNames = s_pBuiltinNoteNames;
  if (s_pDefaultCtrlNames == list) SetDefaultCtrlNames(s_pBuiltinCtrlNames);
}

// ---------------------------------------------------------------------------------------------
// Look-ups

CNameList* CInstrument::GetPatchNameList(int bank) const {
  CNameList* list;
  if (m_patchNames.Lookup(MakeKey(bank, -1), &list)) return list;
  if (m_patchNames.Lookup(kAnyAny, &list)) return list;
  return s_pDefaultPatchNames;
}

int CInstrument::SetPatchNameList(int bank, CNameList* list) {
  long key = MakeKey(bank, -1);
  // Null or the default list is not stored; removing the entry returns the bank to the fallbacks
  // of GetPatchNameList.
  if (!list || list == s_pDefaultPatchNames) {
    m_patchNames.Remove(key);
    return 1;
  }
  return m_patchNames.Set(key, list);
}

// For bank 2, patch 5 this tries the entry for (2, 5), then (2, any), then (any, any), then the
// default list.
CNameList* CInstrument::GetNoteNameList(int bank, int patch) const {
  CNameList* list;
  if (m_noteNames.Lookup(MakeKey(bank, patch), &list)) return list;
  if (m_noteNames.Lookup(MakeKey(bank, -1), &list)) return list;
  if (m_noteNames.Lookup(kAnyAny, &list)) return list;
  return s_pDefaultNoteNames;
}

int CInstrument::SetNoteNameList(int bank, int patch, CNameList* list) {
  long key = MakeKey(bank, patch);
  if (!list || list == s_pDefaultNoteNames) {
    m_noteNames.Remove(key);
    return 1;
  }
  return m_noteNames.Set(key, list);
}

int CInstrument::GetIsDrum(int bank, int patch) const {
  int flag;
  // A stored 0 ends the search too, so one patch can be marked as not a drum inside a drum bank.
  if (m_drums.Lookup(MakeKey(bank, patch), &flag)) return flag;
  if (m_drums.Lookup(MakeKey(bank, -1), &flag)) return flag;
  if (m_drums.Lookup(kAnyAny, &flag)) return flag;
  return 0;
}

int CInstrument::SetIsDrum(int bank, int patch, int isDrum) {
  return m_drums.Set(MakeKey(bank, patch), isDrum ? 1 : 0);
}

void CInstrument::SetControllerNameList(CNameList* list) {
  m_pCtrlNames = list ? list : s_pDefaultCtrlNames;
}

// Compares titles without regard to case, and looks only at the instrument's own entries, not at
// the default list.
int CInstrument::UsesPatchList(const char* title) const {
  const char* wanted = title ? title : "";
  for (long i = 0; i < m_patchNames.GetCount(); ++i) {
    CNameList* list = m_patchNames.GetAt(i);
    if (list && instrtext::EqualNoCase(list->m_strTitle.GetText(), wanted)) return 1;
  }
  return 0;
}

int CInstrument::IsNameListInUse(CNameList* list) const {
  return m_pCtrlNames == list || DictHolds(m_patchNames, list) || DictHolds(m_noteNames, list);
}

void CInstrument::OnNameListDeleted(CNameList* list) {
  if (m_pCtrlNames == list) m_pCtrlNames = s_pDefaultCtrlNames;
  RemoveList(m_patchNames, list);
  RemoveList(m_noteNames, list);
}

void* CInstrument::operator new(std::size_t size) {
  void* p = sysmem::Alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// Returning null here makes the new expression in Create yield null without running the
// constructor.
void* CInstrument::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return sysmem::Alloc(size);
}

void CInstrument::operator delete(void* p) noexcept { sysmem::Free(p); }

// ---------------------------------------------------------------------------------------------
// Bank select

int CInstrument::BankMessages(int bank, BYTE status[2], BYTE data1[2], BYTE data2[2]) const {
  switch (m_nBankSelMethod) {
    case BankSelCtrl0And32:
      if (bank < 0 || bank > 16383) return -1;
      status[0] = 0xB0;
      data1[0] = 0;
      // The high seven bits go first: bank 300 gives 2 here and 44 below, as 2 * 128 + 44 = 300.
      data2[0] = static_cast<BYTE>((bank >> 7) & 127);
      status[1] = 0xB0;
      data1[1] = 32;
      data2[1] = static_cast<BYTE>(bank & 127);
      return 2;
    case BankSelCtrl0:
    case BankSelCtrl32:
      if (bank < 0 || bank > 127) return -1;
      status[0] = 0xB0;
      data1[0] = m_nBankSelMethod == BankSelCtrl0 ? 0 : 32;
      data2[0] = static_cast<BYTE>(bank);
      return 1;
    case BankSelPatch100:
      if (bank < 0 || bank > 127) return -1;
      status[0] = 0xC0;
      // Bank 5 becomes program 105; from bank 27 up the result stays at 127, the largest data
      // byte.
      data1[0] = static_cast<BYTE>(bank + 100 > 127 ? 127 : bank + 100);
      data2[0] = 0;
      return 1;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// CInstrumentSet

int CInstrumentSet::Find(const char* name, CInstrument** found) const {
  const char* wanted = name ? name : "";
  for (long i = 0; i < GetCount(); ++i) {
    CInstrument* instrument = GetAt(i);
    if (std::strcmp(instrument->m_strName.GetText(), wanted) == 0) {
      if (found) *found = instrument;
      return 1;
    }
  }
  if (found) *found = nullptr;
  return 0;
}

// Names are unique within the set when added, compared with case; null or a name already present
// gives 0.
int CInstrumentSet::Add(CInstrument* instrument) {
  if (!instrument || Find(instrument->m_strName.GetText(), nullptr)) return 0;
  return CInstrumentPtrArray::Add(instrument);
}

int CInstrumentSet::Remove(CInstrument* instrument) {
  return CInstrumentPtrArray::Remove(instrument);
}

int CInstrumentSet::IsNameListInUse(CNameList* list) const {
  for (long i = 0; i < GetCount(); ++i)
    if (GetAt(i)->IsNameListInUse(list)) return 1;
  return 0;
}

void CInstrumentSet::OnNameListDeleted(CNameList* list) {
  for (long i = 0; i < GetCount(); ++i) GetAt(i)->OnNameListDeleted(list);
}
