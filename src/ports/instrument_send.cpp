// Sending a patch change through an instrument's bank select method. This member of CInstrument
// lives with the ports, whose device it sends on.
#include "instr/instrument.h"
#include "model/event.h"
#include "ports/midi_out_dev.h"

void CInstrument::SendBankAndPatch(const CEvent& patch, int channel, CMidiOutDev* device,
                                   QWORD atUs) const {
  if (!device) return;
  const BYTE chan = static_cast<BYTE>(channel & 0x0F);
  const int bank = patch.GetBank();
  BYTE status[2], data1[2], data2[2];
  int n = 0;
  if (bank != -1) {
    n = BankMessages(bank, status, data1, data2);
    if (n < 0) return;  // out of range for the method: nothing at all is sent
  }
  for (int i = 0; i < n; ++i)
    device->SendShortAt(sysmidi::PackShort(static_cast<BYTE>(status[i] | chan), data1[i], data2[i]),
                        atUs);
  // Data bytes keep to 7 bits on the wire.
  const BYTE program = static_cast<BYTE>(patch.GetPatch() & 0x7F);
  device->SendShortAt(sysmidi::PackShort(static_cast<BYTE>(0xC0 | chan), program), atUs);
}
