// Text pictures of model objects, for comparing an object with a snapshot taken before an
// operation: two objects are equal when their pictures are. A picture holds every field a
// caller can observe (derived fields included), and nothing that identifies the object itself
// (addresses, parent pointers).
#pragma once
#include <string>

class CEvent;
class CStream;
class CTrack;
class CSeq;
class CTempoMap;
class CMeterMap;
class CMarkerMap;
class CSysxBank;
class CSeqBag;
class CNameList;
class CInstrument;

namespace dump {

std::string Event(const CEvent& e);
std::string Stream(const CStream& s);
// With copy true, the picture leaves out what a copy does not take over by design (the
// track's two application tables) and lists bags by name (a copied set lists them in reverse).
std::string Track(const CTrack& t, bool copy = false);
std::string TempoMap(const CTempoMap& m);
std::string MeterMap(const CMeterMap& m);
std::string MarkerMap(const CMarkerMap& m);
std::string SysxBank(const CSysxBank& b);
std::string Bag(const CSeqBag& b);
// Properties, texts, maps, tracks (in number order), banks and bags.
std::string Seq(const CSeq& s, bool copy = false);
std::string NameList(const CNameList& l);
std::string Instrument(const CInstrument& i);
// The three engine-wide name list sets, the instruments and the instrument map.
std::string InstrumentWorld();

}  // namespace dump
