// The engine's typed collections: thin wrappers that give each pointer collection its element
// and key types. They never own, copy or delete what they point to.
//
// Slot encoding: pointers are stored as they are; int keys and values are sign-extended on the
// way in and cut back to their low 16 bits on the way out (the engine's ints are 16-bit
// quantities); 16-bit unsigned keys are zero-extended; long and unsigned long keys are stored
// as their 32 bits.
#pragma once
#include <cstdint>
#include <type_traits>

#include "platform/zavirev/collections.h"

namespace slotcodec {
// Left undefined on purpose of the specialisations below: a collection over another key or value
// type, such as short, does not compile instead of picking a wrong encoding.
template <class T>
struct Codec;
template <class T>
struct Codec<T*> {
  // The pointer's bits are the slot, so a slot has to be as wide as a pointer for the round trip
  // to work.
  static SLOT In(T* p) { return reinterpret_cast<SLOT>(p); }
  static T* Out(SLOT s) { return reinterpret_cast<T*>(s); }
};
template <>
struct Codec<int> {
  // Keeps 32 bits, more than Out gives back. Keys 0 and 65536 therefore have different slots, yet
  // both read back as 0.
  static SLOT In(int v) { return static_cast<SLOT>(static_cast<std::int32_t>(v)); }
  // Values from -32768 to 32767 survive the round trip; 40000 comes back as -25536.
  static int Out(SLOT s) { return static_cast<std::int16_t>(s); }
};
template <>
struct Codec<long> {
  // Where long has 64 bits the upper half is dropped, so a value outside the 32-bit range comes
  // back changed.
  static SLOT In(long v) { return static_cast<SLOT>(static_cast<std::int32_t>(v)); }
  static long Out(SLOT s) { return static_cast<std::int32_t>(s); }
};
template <>
struct Codec<unsigned long> {
  // Going through the unsigned 32-bit type avoids sign extension: 0xFFFFFFFF comes back as
  // 4294967295 and not as -1.
  static SLOT In(unsigned long v) { return static_cast<SLOT>(static_cast<std::uint32_t>(v)); }
  static unsigned long Out(SLOT s) { return static_cast<std::uint32_t>(s); }
};
template <>
struct Codec<std::uint16_t> {
  static SLOT In(std::uint16_t v) { return static_cast<SLOT>(v); }
  static std::uint16_t Out(SLOT s) { return static_cast<std::uint16_t>(s); }
};
}  // namespace slotcodec

// Locks the wrapper itself, then its member; a failed member lock releases the first.
template <class Member>
class CTypedCollection : public CCollection {
 public:
  // The base is called by its qualified name, since a plain Lock() would call this override again.
  // A result of 1 means that both locks are held, 0 that neither is.
  int Lock() override {
    if (!CLockableObject::Lock()) return 0;
    if (!m_member.Lock()) {
      CLockableObject::Unlock();
      return 0;
    }
    return 1;
  }
  // Pairs with a Lock that returned 1. After a failed Lock there is nothing to release, so it must
  // not be called then.
  void Unlock() override {
    CLockableObject::Unlock();
    m_member.Unlock();
  }
  // The wrappers take no lock of their own in this or the other accessors; holding one across
  // several calls is up to the caller.
  long GetCount() const { return m_member.GetCount(); }
  int IsEmpty() const { return m_member.GetCount() == 0; }

 protected:
  // Passes the arguments on by value. The pack may be empty, which is how CTypedPtrList builds a
  // member without sizes.
  template <class... A>
  explicit CTypedCollection(A... a) : m_member(a...) {}
  Member m_member;
};

// Treats the member's store as one block of T*, which works because a pointer's slot holds the
// pointer unchanged.
template <class T>
class CTypedPtrArray : public CTypedCollection<CPtrArray> {
  using C = slotcodec::Codec<T*>;

 public:
  CTypedPtrArray(int a = 16, int b = 0) : CTypedCollection(a, b) {}
  // Plain memory reads from the store's start; the index is not checked.
  T*& ElementAt(long i) { return reinterpret_cast<T**>(m_member.GetData())[i]; }
  // The reference points into the store itself, so it should not be kept across an insertion or
  // removal, which may move the elements.
  T*& operator[](long i) { return ElementAt(i); }
  T* GetAt(long i) const { return reinterpret_cast<T**>(m_member.GetData())[i]; }
  T* operator[](long i) const { return GetAt(i); }
  // The const_cast only serves to turn the address into a slot; the object behind it is not
  // touched.
  int Find(const T* p, long* i) const { return m_member.Find(C::In(const_cast<T*>(p)), i); }
  int InsertAt(long i, T* p) { return m_member.InsertAt(i, C::In(p)); }
  // Inserting at the current count appends, so the new element's index is the count before the
  // call.
  int Add(T* p) { return m_member.InsertAt(m_member.GetCount(), C::In(p)); }
  void RemoveAt(long i) { m_member.RemoveAt(i, 1); }
  int Remove(const T* p) { return m_member.Remove(C::In(const_cast<T*>(p))); }
  // An empty array is left alone, so RemoveAt is not asked to remove zero elements.
  void RemoveAll() {
    if (m_member.GetCount()) m_member.RemoveAt(0, m_member.GetCount());
  }
};

// Offers the same calls as CTypedPtrArray, but reaches elements through the member's own
// accessors, as there is no use of a single block here.
template <class T>
class CTypedPtrList : public CTypedCollection<CPtrList> {
  using C = slotcodec::Codec<T*>;

 public:
  CTypedPtrList() = default;
  T*& ElementAt(long i) { return reinterpret_cast<T*&>(m_member.ElementAt(i)); }
  T*& operator[](long i) { return ElementAt(i); }
  T* GetAt(long i) const { return C::Out(m_member.GetAt(i)); }
  T* operator[](long i) const { return GetAt(i); }
  int Find(const T* p, long* i) const { return m_member.Find(C::In(const_cast<T*>(p)), i); }
  int InsertAt(long i, T* p) { return m_member.InsertAt(i, C::In(p)); }
  int Add(T* p) { return m_member.InsertAt(m_member.GetCount(), C::In(p)); }
  void RemoveAt(long i) { m_member.RemoveAt(i); }
  int Remove(const T* p) { return m_member.Remove(C::In(const_cast<T*>(p))); }
  void RemoveAll() { m_member.RemoveAll(); }
};

template <class T>
class CTypedPtrSet : public CTypedCollection<CPtrSet> {
  using C = slotcodec::Codec<T*>;

 public:
  CTypedPtrSet(int a = 16, int b = 0) : CTypedCollection(a, b) {}
  // Writing through this reference replaces the slot without going through Add, so nothing here
  // checks whether the set already has the new pointer.
  T*& ElementAt(long i) { return reinterpret_cast<T*&>(m_member.ElementAt(i)); }
  T*& operator[](long i) { return ElementAt(i); }
  T* GetAt(long i) const { return C::Out(m_member.GetAt(i)); }
  T* operator[](long i) const { return GetAt(i); }
  int Contains(const T* p) const { return m_member.Contains(C::In(const_cast<T*>(p))); }
  int Add(T* p) { return m_member.Add(C::In(p)); }
  int Remove(const T* p) { return m_member.Remove(C::In(const_cast<T*>(p))); }
  void RemoveAt(long i) { m_member.RemoveAt(i); }
  void RemoveAll() { m_member.RemoveAll(); }
};

// Keys and values have separate codecs. GetAt, ElementAt, the index operators and RemoveAt take a
// position from 0 to the count less one, while Lookup, Add, Set and Remove take a key; with int
// keys the compiler cannot tell a mix-up.
template <class K, class V>
class CTypedDict : public CTypedCollection<CPtrToPtrDict> {
  using CK = slotcodec::Codec<K>;
  using CV = slotcodec::Codec<V>;

 public:
  CTypedDict(int a = 16, int b = 0) : CTypedCollection(a, b) {}
  V GetAt(long i) const { return CV::Out(m_member.GetAt(i)); }
  V operator[](long i) const { return GetAt(i); }
  // Modifiable value; only for pointer values (an int value is stored widened).
  template <class W = V, class = std::enable_if_t<std::is_pointer_v<W>>>
  W& ElementAt(long i) {
    return reinterpret_cast<W&>(m_member.ElementAt(i));
  }
  // With int values this overload drops out and d[i] falls back to the const one, which returns a
  // decoded copy.
  template <class W = V, class = std::enable_if_t<std::is_pointer_v<W>>>
  W& operator[](long i) {
    return ElementAt(i);
  }
  // Either output may be null when just the key or just the value is wanted.
  void GetAt(long i, K* key, V* value) const {
    SLOT k, v;
    m_member.GetAt(i, &k, &v);
    if (key) *key = CK::Out(k);
    if (value) *value = CV::Out(v);
  }
  // On a miss *value keeps what it had, so a caller that ignores the result should set it first. A
  // null value pointer makes this a plain test for the key.
  int Lookup(K key, V* value) const {
    SLOT v;
    if (!m_member.Lookup(CK::In(key), &v)) return 0;
    if (value) *value = CV::Out(v);
    return 1;
  }
  // The key is encoded by the same CK::In as in Lookup and Remove, so a key added here is looked
  // for under the same slot later.
  int Add(K key, V value) { return m_member.Add(CK::In(key), CV::In(value)); }
  int Set(K key, V value) { return m_member.Set(CK::In(key), CV::In(value)); }
  int Remove(K key) { return m_member.Remove(CK::In(key)); }
  void RemoveAt(long i) { m_member.RemoveAt(i); }
  void RemoveAll() { m_member.RemoveAll(); }
};

// Declarations are enough for the collections below, since they store and return pointers and do
// not look inside the objects.
class CStream;
class CSeqBag;
class CMidiOutDev;
class CMidiInDev;
class CNameList;
class CInstrument;
class CString;
class IStreamAdviseSink;
class IStreamEventsAdviseSink;
class CTrack;
class CSysxBank;

// A class name and a base class cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VIRIVU_TYPED(Name, Base) \
  class Name : public Base {     \
    using BaseType = Base;       \
                                 \
   public:                       \
    using BaseType::BaseType;    \
  };

// Takes the key and value types separately because a comma in CTypedDict<K, V> would split it into
// two macro arguments. The result is a class of its own and not an alias, so other headers can
// declare it by name alone.
#define VIRIVU_DICT(Name, K, V)          \
  class Name : public CTypedDict<K, V> { \
   public:                               \
    using CTypedDict<K, V>::CTypedDict;  \
  };
// NOLINTEND(bugprone-macro-parentheses)

VIRIVU_TYPED(CStreamPtrArray, CTypedPtrArray<CStream>)
VIRIVU_TYPED(CSeqBagPtrArray, CTypedPtrArray<CSeqBag>)
VIRIVU_TYPED(CMidiOutDevPtrArray, CTypedPtrArray<CMidiOutDev>)
VIRIVU_TYPED(CNameListPtrArray, CTypedPtrArray<CNameList>)
VIRIVU_TYPED(CInstrumentPtrArray, CTypedPtrArray<CInstrument>)
VIRIVU_TYPED(CSeqStringPtrArray, CTypedPtrArray<CString>)
VIRIVU_TYPED(CMidiOutDevPtrList, CTypedPtrList<CMidiOutDev>)
VIRIVU_TYPED(CMidiInDevPtrList, CTypedPtrList<CMidiInDev>)
VIRIVU_TYPED(CStreamPtrList, CTypedPtrList<CStream>)
VIRIVU_TYPED(CNameListPtrSet, CTypedPtrSet<CNameList>)
VIRIVU_TYPED(CStreamAdviseSinkPtrSet, CTypedPtrSet<IStreamAdviseSink>)
VIRIVU_TYPED(CStreamEventsAdviseSinkPtrSet, CTypedPtrSet<IStreamEventsAdviseSink>)
VIRIVU_DICT(CIntToTrackPtrDict, int, CTrack*)
VIRIVU_DICT(CIntToSysxBankPtrDict, int, CSysxBank*)
VIRIVU_DICT(CIntToIntDict, int, int)
VIRIVU_DICT(CIntToCharPtrDict, int, char*)
VIRIVU_DICT(CLongToNameListPtrDict, long, CNameList*)
VIRIVU_DICT(CLongToBoolDict, long, int)
VIRIVU_DICT(CWordToInstrPtrDict, std::uint16_t, CInstrument*)
VIRIVU_DICT(CNameListPtrToCStringPtrDict, CNameList*, CString*)

// Items of the transport's hash dictionary (declared by the transport).
struct ITEM;
// Hash keys use the unsigned codec, so one with its top bit set reads back as the same positive
// number.
VIRIVU_DICT(CHashToItemPtrDict, unsigned long, ITEM*)

#undef VIRIVU_TYPED
#undef VIRIVU_DICT
