// Name lists: names for the numbers of one kind of MIDI value (patches, notes or controllers).
//
// Real lists hold stored texts; generated lists compute their names ("0..127", "1..128" and the
// diatonic note names that the application formats). A list may be based on another: a number
// it does not name takes the first name found along the chain of bases. Three engine-wide sets
// (g_pThePatchNames, g_pTheNoteNames, g_pTheCtrlNames) hold every list; a list may sit in
// several sets. Whoever creates a list deletes it; deleting tells every instrument and set.
//
// Texts returned by Get and GetRaw for generated lists and for unnamed numbers lie in static
// buffers that the next call of the same operation overwrites: these calls are not reentrant
// and belong to the application's thread.
#pragma once
#include <cstddef>
#include <new>

#include "engine/collections.h"
#include "model/event.h"
#include "platform/zavirev/zstring.h"

// Removes leading and trailing white space, then turns "=" into "-", ";" into "," and a double
// quote into a single quote, so that a title can stand in an instrument file's lines.
void AssureValidTitle(CString* s);

class CNameList {
 public:
  CNameList(const char* title, CNameList* basedOn);
  // Tells the instrument set, then the patch, note and controller sets, that this list goes.
  virtual ~CNameList();
  CNameList(const CNameList&) = delete;
  CNameList& operator=(const CNameList&) = delete;

  // A new list of the same kind with that title and the same base, in no set; null when the
  // list cannot be cloned or memory runs out.
  virtual CNameList* CreateClone(const char* title) = 0;
  virtual int IsReadOnly() const = 0;
  virtual int IsDiatonicNoteNames() const { return 0; }
  // Names number n; an empty name removes the name.
  virtual void Set(int n, const char* name) = 0;
  // Nonzero when this list itself names n (bases are not asked).
  virtual int IsNameDefined(int) const { return 0; }
  virtual void Clear() = 0;

  // The name of n: "---" for -1, else this list's own name, else the first name along the
  // chain of bases (a chain that loops is walked once), else n in decimal.
  const char* Get(int n) const;
  void OnNameListDeleted(CNameList* deleted) {
    if (m_pBasedOn == deleted) m_pBasedOn = nullptr;
  }

  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;

  CString m_strTitle;
  CNameList* m_pBasedOn;

 protected:
  // This list's own text for n; "" when it has none.
  virtual const char* GetRaw(int n) const = 0;
  // True when the constructor could not keep the title it was given (out of memory).
  bool TitleWasLost(const char* title) const;

 private:
  void AssureValidTitle() { ::AssureValidTitle(&m_strTitle); }
};

// The block heap that every real list keeps its texts in: a chain of 8192-byte blocks, each
// beginning with the link to the previous block. Texts are never freed one by one; the blocks
// go back to the system together when the heap is destroyed.
class CRealNameListHeap {
 public:
  // Bytes of each block that hold texts (the rest holds the link).
  static constexpr unsigned int kTextBytes = 8188;

  CRealNameListHeap() = default;
  ~CRealNameListHeap();
  CRealNameListHeap(const CRealNameListHeap&) = delete;
  CRealNameListHeap& operator=(const CRealNameListHeap&) = delete;

  // n bytes for a text, or null when a new block cannot be had or n exceeds a block.
  char* Alloc(unsigned int n);
  void Free(char*) {}

  // Inspection for tests: where texts of the newest block start, and how many bytes it used.
  const char* GetNewestBlockText() const { return m_pNewest ? m_pNewest + kLinkBytes : nullptr; }
  unsigned int GetUsed() const { return m_nUsed; }
  long GetBlockCount() const;

 private:
  static constexpr unsigned int kLinkBytes = sizeof(char*);
  char* m_pNewest = nullptr;
  unsigned int m_nUsed = 0;
};

class CRealNameList : public CNameList {
 public:
  // Made through Create, which reports running out of memory as null.
  static CRealNameList* Create(const char* title, CNameList* basedOn);
  static void Destroy(CNameList* list) { delete list; }

  CRealNameList(const char* title, CNameList* basedOn);
  ~CRealNameList() override;

  CNameList* CreateClone(const char* title) override;
  int IsReadOnly() const override { return 0; }
  void Set(int n, const char* name) override;
  int IsNameDefined(int n) const override { return m_names.Lookup(n, nullptr); }
  void Clear() override;

  // The heap shared by every live real list; null when none lives (or it could not be made).
  static CRealNameListHeap* GetHeap() { return s_pHeap; }
  long GetCount() const { return m_names.GetCount(); }

 protected:
  const char* GetRaw(int n) const override;

 private:
  CIntToCharPtrDict m_names;
  static CRealNameListHeap* s_pHeap;
  static long s_nLiveLists;
};

class CGeneratedNameList : public CNameList {
 public:
  using CNameList::CNameList;
  CNameList* CreateClone(const char*) override { return nullptr; }
  int IsReadOnly() const override { return 1; }
  void Set(int, const char*) override {}
  void Clear() override {}
};

class CNumericNames0To127 : public CGeneratedNameList {
 public:
  static CNumericNames0To127* Create(const char* title, CNameList* basedOn);
  using CGeneratedNameList::CGeneratedNameList;

 protected:
  const char* GetRaw(int n) const override;
};

class CNumericNames1To128 : public CGeneratedNameList {
 public:
  static CNumericNames1To128* Create(const char* title, CNameList* basedOn);
  using CGeneratedNameList::CGeneratedNameList;

 protected:
  const char* GetRaw(int n) const override;
};

// Formats note names for the engine; the application implements it.
class IDiatonicString {
 public:
  // Writes the name of note n, at most 12 bytes with its terminating zero, into buffer.
  virtual void FormatNoteName(int n, CEvent::ENHARMONICSPELLING spelling, int extra,
                              char* buffer) = 0;

 protected:
  ~IDiatonicString() = default;
};

// Registers the application's note name formatter; null unregisters. The engine never deletes it.
void SeqSetIDiatonicString(IDiatonicString* formatter);
IDiatonicString* SeqGetIDiatonicString();

class CDiatonicNoteNames : public CGeneratedNameList {
 public:
  static CDiatonicNoteNames* Create(const char* title, CNameList* basedOn);
  using CGeneratedNameList::CGeneratedNameList;
  using CNameList::Get;

  int IsDiatonicNoteNames() const override { return 1; }
  // The formatter's name of n with that spelling; n in decimal when none is registered.
  const char* Get(int n, CEvent::ENHARMONICSPELLING spelling, int extra) const;

 protected:
  // The formatter's name with spelling 0; "" when none is registered.
  const char* GetRaw(int n) const override;
};

// Lists with unique titles (compared exactly). Does not own its lists.
class CNameListSet : public CNameListPtrArray {
 public:
  CNameListSet(int a = 16, int b = 0) : CNameListPtrArray(a, b) {}

  // Nonzero and the first list titled exactly title (null: ""); null and 0 when none.
  int Find(const char* title, CNameList** found) const;
  // 0 when a list with an equal title is present or memory runs out.
  int Add(CNameList* list);
  int Remove(CNameList* list);
  // Removes the list and makes sure no remaining member keeps it as its base.
  void OnNameListDeleted(CNameList* list);
};
