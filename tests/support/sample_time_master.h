// A time master for the audio transport whose sample time a test sets by hand (t), so that the
// transport's runs follow steps the test chooses instead of the device's clock.
#pragma once
#include "platform/radore/aud_transport.h"

struct SampleTimeMaster : CAudTimeMaster {
  LONG t = 0;
  DWORD GetClockCount() override { return 0; }
  DWORD GetClockPeriod() override { return 1; }
  DWORD GetClocksPerSec() override { return 1000; }
  LONG GetSampleTime() override { return t; }
};
