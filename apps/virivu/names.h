// Names of patches, notes and controllers for the output of info and events: the instrument
// definition file the user gives (or the bundled General MIDI file), the user's library and the
// assignments of instruments to ports and channels.
#pragma once
#include <string>

namespace cli {

// The bundled General MIDI instrument file: beside the installed program
// (../share/virivu/virivu_gm.ins), else in the source tree it was built from; "" when neither.
std::string BundledInstrumentFile();

// Reads the definition file (the bundled one when file is ""), then the user's assignments
// again, since reading a file makes its instruments anew. kExitOk, or kExitFile after the message.
int LoadNameDefinitions(const char* command, const std::string& file);

// A name through the instrument assigned to (port, channel): "" when no list read from a file
// names the number, so that the output shows names only where there are some.
std::string PatchName(int port, int channel, int bank, int patch);
// Note names of the drum kit (or other note list) of bank and patch.
std::string NoteName(int port, int channel, int bank, int patch, int key);
std::string ControllerName(int port, int channel, int controller);
// The name of the instrument assigned to (port, channel); the default one's for no channel.
std::string InstrumentName(int port, int channel);

}  // namespace cli
