// The engine-wide registries, their accessors and the open flag.
#pragma once
#include "engine/collections.h"

// Publishes the engine's process-wide pointers through plain accessors that pass on ownership of
// nothing. SeqOpen fills them; SeqClose clears the device lists and instruments but leaves the
// three name list sets to the next open or the unload.
class CInstrumentSet;
class CNameListSet;

extern int g_bSeqOpen;
extern CMidiInDevPtrList* g_pTheMidiInDevices;
extern CMidiOutDevPtrList* g_pTheMidiOutDevices;
extern CInstrumentSet* g_pTheInstruments;
extern CInstrument* g_pTheDefaultInstrument;
extern CNameListSet* g_pThePatchNames;
extern CNameListSet* g_pTheNoteNames;
extern CNameListSet* g_pTheCtrlNames;

CMidiInDevPtrList* SeqGetTheMidiInDevices();
CMidiOutDevPtrList* SeqGetTheMidiOutDevices();
CInstrumentSet* SeqGetTheInstruments();
CInstrument* SeqGetTheDefaultInstrument();
CNameListSet* SeqGetThePatchNames();
CNameListSet* SeqGetTheNoteNames();
CNameListSet* SeqGetTheCtrlNames();
