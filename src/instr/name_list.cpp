/*
 * Turns numbers into display names and keeps lists, bases and sets consistent while lists come and
 * go. A lookup enters through Get, which asks the virtual GetRaw of the list and then of its
 * bases, and prints the number when they all answer with an empty string. Stored texts live in one
 * heap shared by the real lists: the constructor of the first makes it and the destructor of the
 * last deletes it. Lists are built through the Create functions, which turn a lost title or
 * missing heap into null. Deletion runs through the base destructor, which makes instruments and
 * sets drop their pointers.
 */
#include "instr/name_list.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/registries.h"
#include "instr/instrument.h"
#include "platform/system/memory.h"

// Trims first and substitutes afterwards, in place. For example, a title of two blanks,
// Bass;Slap=1 and a trailing tab becomes Bass,Slap-1. A title of white space alone ends up empty,
// and a null string is left as it is.
void AssureValidTitle(CString* s) {
  if (!s || !s->m_pchData) return;
  int len = s->GetLength();
  int lead = 0;
  while (lead < len && std::isspace(static_cast<unsigned char>((*s)[lead]))) ++lead;
  s->RemoveAt(0, lead);
  // The length is read again because the leading blanks are gone; the old value would place the
  // end too far right.
  len = s->GetLength();
  int end = len;
  while (end > 0 && std::isspace(static_cast<unsigned char>((*s)[end - 1]))) --end;
  s->RemoveAt(end, len - end);
  for (char* p = s->m_pchData; p && *p; ++p) {
    if (*p == '=')
      *p = '-';
    else if (*p == ';')
      *p = ',';
    else if (*p == '"')
      *p = '\'';
  }
}

// ---------------------------------------------------------------------------------------------
// CNameList

CNameList::CNameList(const char* title, CNameList* basedOn)
    : m_strTitle(title), m_pBasedOn(nullptr) {
  AssureValidTitle();
  m_pBasedOn = basedOn;
}

CNameList::~CNameList() {
  // Defaults first, so that instruments falling back to the default controller list get a
  // list that stays.
  CInstrument::OnDefaultNameListDeleted(this);
  // The derived part is already destroyed here, so whoever is told may compare the pointer but
  // must not ask the list for names: GetRaw is pure virtual at this stage. The global sets may be
  // null, for instance when a list outlives them.
  if (g_pTheInstruments) g_pTheInstruments->OnNameListDeleted(this);
  if (g_pThePatchNames) g_pThePatchNames->OnNameListDeleted(this);
  if (g_pTheNoteNames) g_pTheNoteNames->OnNameListDeleted(this);
  if (g_pTheCtrlNames) g_pTheCtrlNames->OnNameListDeleted(this);
}

// An empty stored title is a loss only if the given one had something besides white space, since
// trimming legitimately empties a blank title. The substitutions swap one visible character for
// another, so they cannot empty it.
bool CNameList::TitleWasLost(const char* title) const {
  if (!m_strTitle.IsEmpty() || !title) return false;
  for (const char* p = title; *p; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return true;
  return false;
}

const char* CNameList::Get(int n) const {
  static char s_szNumber[16];
  if (n == -1) return "---";
  const char* s = GetRaw(n);
  if (*s) return s;
  // Walk the bases. The walk ends at a null base or back at this list; a loop that does not
  // come back here is caught by a second pointer that moves at half the speed: when they meet,
  // the fast one has stepped on every list of the chain at least once.
  const CNameList* slow = this;
  // For a chain A, B, C, back to B, asked at A: fast reads B and C while slow moves to B, then
  // fast reads B and C again while slow moves to C. They meet there and the number is printed.
  const CNameList* fast = this;
  for (;;) {
    for (int step = 0; step < 2; ++step) {
      fast = fast->m_pBasedOn;
      if (!fast || fast == this) goto unnamed;
      s = fast->GetRaw(n);
      if (*s) return s;
    }
    slow = slow->m_pBasedOn;
    if (slow == fast) break;
  }
unnamed:
  std::snprintf(s_szNumber, sizeof s_szNumber, "%d", n);
  return s_szNumber;
}

void* CNameList::operator new(std::size_t size) {
  void* p = sysmem::Alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

// Being noexcept, this form may return null, and the new expression then skips the constructor.
// The Create functions rely on that for their null check.
void* CNameList::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return sysmem::Alloc(size);
}

void CNameList::operator delete(void* p) noexcept { sysmem::Free(p); }

// ---------------------------------------------------------------------------------------------
// CRealNameListHeap

CRealNameListHeap::~CRealNameListHeap() {
  while (m_pNewest) {
    char* previous;
    // The link lies inside the block, so it has to be copied out before the block is freed.
    std::memcpy(&previous, m_pNewest, sizeof previous);
    sysmem::Free(m_pNewest);
    m_pNewest = previous;
  }
  m_nUsed = 0;
}

char* CRealNameListHeap::Alloc(unsigned int n) {
  if (n > kTextBytes) return nullptr;
  // A text that would fill the block to its last byte also starts a new one: with 8180 bytes used,
  // 7 more fit but 8 do not. The rest of the old block stays unused, because only the newest block
  // is served from.
  if (!m_pNewest || m_nUsed + n >= kTextBytes) {
    char* block = static_cast<char*>(sysmem::Alloc(kLinkBytes + kTextBytes));
    if (!block) return nullptr;
    // The link is written before m_pNewest moves on; otherwise the older blocks would drop out of
    // the chain and not be freed.
    std::memcpy(block, &m_pNewest, sizeof m_pNewest);
    m_pNewest = block;
    m_nUsed = 0;
  }
  char* p = m_pNewest + kLinkBytes + m_nUsed;
  m_nUsed += n;
  return p;
}

long CRealNameListHeap::GetBlockCount() const {
  long count = 0;
  for (char* block = m_pNewest; block;) {
    ++count;
    std::memcpy(&block, block, sizeof(char*));  // each block starts with the link to the next
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// CRealNameList

CRealNameListHeap* CRealNameList::s_pHeap = nullptr;
// Counts constructed lists, including one that Create is about to reject, so that the destructor's
// decrement always has its match.
long CRealNameList::s_nLiveLists = 0;

CRealNameList* CRealNameList::Create(const char* title, CNameList* basedOn) {
  CRealNameList* list = new (std::nothrow) CRealNameList(title, basedOn);
  // Deleting the rejected list runs the full destructor, which lowers the live count again. When
  // no heap could be made, the next list constructed tries anew.
  if (list && (list->TitleWasLost(title) || !s_pHeap)) {
    delete list;
    return nullptr;
  }
  return list;
}

CRealNameList::CRealNameList(const char* title, CNameList* basedOn)
    : CNameList(title, basedOn), m_names(16, 0) {
  ++s_nLiveLists;
  if (!s_pHeap) s_pHeap = SysNew<CRealNameListHeap>();
}

CRealNameList::~CRealNameList() {
  Clear();
  if (--s_nLiveLists == 0) {
    delete s_pHeap;
    s_pHeap = nullptr;
  }
}

// Copies the list's own names and shares the base pointer; names inherited from the base are not
// copied. Set reports no failure, so the counts are compared afterwards: 3 names in the source and
// 2 in the clone means one was lost.
CNameList* CRealNameList::CreateClone(const char* title) {
  CRealNameList* clone = Create(title, m_pBasedOn);
  if (!clone) return nullptr;
  for (long i = 0; i < m_names.GetCount(); ++i) {
    int n;
    char* text;
    m_names.GetAt(i, &n, &text);
    clone->Set(n, text);
  }
  // A clone that lost names for want of memory is no clone.
  if (clone->m_names.GetCount() != m_names.GetCount()) {
    delete clone;
    return nullptr;
  }
  return clone;
}

void CRealNameList::Set(int n, const char* name) {
  char* old;
  // The old entry goes before the new name is looked at, so an empty or null name simply removes
  // it. It also means that a name that is too long or finds no memory leaves the number unnamed
  // instead of keeping its old name.
  if (m_names.Lookup(n, &old)) {
    if (s_pHeap) s_pHeap->Free(old);
    m_names.Remove(n);
  }
  if (!name || !*name || !s_pHeap) return;
  std::size_t length = std::strlen(name);
  // The longest text accepted has 8187 characters, which with the terminating zero makes exactly
  // 8188 bytes.
  if (length >= CRealNameListHeap::kTextBytes) return;  // a text must fit one block
  char* text = s_pHeap->Alloc(static_cast<unsigned int>(length + 1));
  if (!text) return;
  std::memcpy(text, name, length + 1);
  m_names.Add(n, text);  // on failure the number stays unnamed
}

void CRealNameList::Clear() {
  if (s_pHeap)
    for (long i = 0; i < m_names.GetCount(); ++i) s_pHeap->Free(m_names.GetAt(i));
  m_names.RemoveAll();
}

const char* CRealNameList::GetRaw(int n) const {
  char* text;
  return m_names.Lookup(n, &text) && text ? text : "";
}

// ---------------------------------------------------------------------------------------------
// Generated lists

CNumericNames0To127* CNumericNames0To127::Create(const char* title, CNameList* basedOn) {
  CNumericNames0To127* list = new (std::nothrow) CNumericNames0To127(title, basedOn);
  if (list && list->TitleWasLost(title)) {
    delete list;
    return nullptr;
  }
  return list;
}

const char* CNumericNames0To127::GetRaw(int n) const {
  // Twelve bytes hold the longest 32-bit value, -2147483648, with its terminating zero. The text
  // is never empty, so Get does not reach the bases of such a list.
  static char s_szText[12];
  std::snprintf(s_szText, sizeof s_szText, "%d", n);
  return s_szText;
}

CNumericNames1To128* CNumericNames1To128::Create(const char* title, CNameList* basedOn) {
  CNumericNames1To128* list = new (std::nothrow) CNumericNames1To128(title, basedOn);
  if (list && list->TitleWasLost(title)) {
    delete list;
    return nullptr;
  }
  return list;
}

const char* CNumericNames1To128::GetRaw(int n) const {
  static char s_szText[12];
  std::snprintf(s_szText, sizeof s_szText, "%ld", static_cast<long>(n) + 1);
  return s_szText;
}

static IDiatonicString* s_pDiatonicString = nullptr;

void SeqSetIDiatonicString(IDiatonicString* formatter) { s_pDiatonicString = formatter; }
IDiatonicString* SeqGetIDiatonicString() { return s_pDiatonicString; }

CDiatonicNoteNames* CDiatonicNoteNames::Create(const char* title, CNameList* basedOn) {
  CDiatonicNoteNames* list = new (std::nothrow) CDiatonicNoteNames(title, basedOn);
  if (list && list->TitleWasLost(title)) {
    delete list;
    return nullptr;
  }
  return list;
}

// Without a formatter the empty result sends CNameList::Get on to the bases and then to the
// decimal number. Clearing the first byte beforehand makes a formatter that writes nothing count
// as having no name, too.
const char* CDiatonicNoteNames::GetRaw(int n) const {
  static char s_szName[12];
  if (!s_pDiatonicString) return "";
  s_szName[0] = 0;
  s_pDiatonicString->FormatNoteName(n, static_cast<CEvent::ENHARMONICSPELLING>(0), 0, s_szName);
  s_szName[sizeof s_szName - 1] = 0;
  return s_szName;
}

// Uses a buffer of its own, so its result survives a later Get(n), which goes through GetRaw. This
// form does not ask the bases.
const char* CDiatonicNoteNames::Get(int n, CEvent::ENHARMONICSPELLING spelling, int extra) const {
  static char s_szName[12];
  if (s_pDiatonicString) {
    s_szName[0] = 0;
    s_pDiatonicString->FormatNoteName(n, spelling, extra, s_szName);
    s_szName[sizeof s_szName - 1] = 0;
  } else {
    std::snprintf(s_szName, sizeof s_szName, "%d", n);
  }
  return s_szName;
}

// ---------------------------------------------------------------------------------------------
// CNameListSet

int CNameListSet::Find(const char* title, CNameList** found) const {
  const char* wanted = title ? title : "";
  for (long i = 0; i < GetCount(); ++i) {
    CNameList* list = GetAt(i);
    if (std::strcmp(list->m_strTitle.GetText(), wanted) == 0) {
      if (found) *found = list;
      return 1;
    }
  }
  if (found) *found = nullptr;
  return 0;
}

// Titles are checked only at this moment, and m_strTitle is public: code that retitles a member
// must check for duplicates itself. Case counts, so Piano and piano can both be members.
int CNameListSet::Add(CNameList* list) {
  if (!list || Find(list->m_strTitle.GetText(), nullptr)) return 0;
  return CNameListPtrArray::Add(list);
}

int CNameListSet::Remove(CNameList* list) { return CNameListPtrArray::Remove(list); }

void CNameListSet::OnNameListDeleted(CNameList* list) {
  // The list leaves the set first, so the loop below does not visit the object being destroyed.
  // The loop is needed even when the set did not hold the list, because a member may be based on a
  // list outside its set.
  Remove(list);
  for (long i = 0; i < GetCount(); ++i) GetAt(i)->OnNameListDeleted(list);
}
