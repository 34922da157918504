// The commands of the front end, one file each (cmd_NAME.cpp).
#pragma once
#include "cli.h"

namespace cli {

extern const Command kStatusCommand;
extern const Command kPlayCommand;
extern const Command kRenderCommand;
extern const Command kRecordCommand;
extern const Command kStepCommand;
extern const Command kDevicesCommand;
extern const Command kInfoCommand;
extern const Command kEventsCommand;
extern const Command kConvertCommand;
extern const Command kInstrumentsCommand;
extern const Command kSysexCommand;

// The manual page (troff) and the bash completion script on stdout, made from the command
// table (manual.cpp).
void PrintManPage();
void PrintBashCompletion();

}  // namespace cli
