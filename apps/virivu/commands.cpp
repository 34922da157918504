// The command table: the order here is the order of the usage text, the manual and the completion.
#include "commands.h"

namespace cli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      kStatusCommand,  kInfoCommand,        kEventsCommand, kConvertCommand,
      kPlayCommand,    kRenderCommand,      kRecordCommand, kStepCommand,
      kDevicesCommand, kInstrumentsCommand, kSysexCommand,
  };
  return table;
}

}  // namespace cli
