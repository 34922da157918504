// The audio record mapper: which track each audio input records into, and the arming that
// follows the mapping.
#include <gtest/gtest.h>

#include "platform/radore/radore.h"
#include "platform/system/memory.h"
#include "record/audio_record_mapper.h"
#include "support/fault_inject.h"

namespace {

class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudClose();
    ASSERT_EQ(AudOpen(nullptr), AUD_S_NOHARDWARE);  // "Input 1" and "Input 2"
    CAudChannels::CHANNEL in[] = {{"Guitar", CAudChannels::BUS_MONO},
                                  {"Keys L", CAudChannels::BUS_LEFT},
                                  {"Keys R", CAudChannels::BUS_RIGHT}};
    CAudChannels::CHANNEL out[] = {{"Main", CAudChannels::BUS_STEREO}};
    ASSERT_TRUE(CAudChannels::Configure(in, 3, out, 1));
    CAudioRecordMapper::ClearAll();
  }
  void TearDown() override {
    sysmem::StopFailing();
    CAudioRecordMapper::ClearAll();
    AudClose();
  }
};

TEST_F(MapperTest, InputsAndTheirNamesComeFromTheAudioEngine) {
  EXPECT_EQ(CAudioRecordMapper::GetInputCount(), 3);
  EXPECT_STREQ(CAudioRecordMapper::GetInputName(0), "Guitar");
  EXPECT_STREQ(CAudioRecordMapper::GetInputName(2), "Keys R");
  EXPECT_EQ(CAudioRecordMapper::GetInputName(3), nullptr);
  EXPECT_EQ(CAudioRecordMapper::GetInputName(-1), nullptr);
}

TEST_F(MapperTest, ADestinationArmsTheInputAndIsKeptUntilCleared) {
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), -1);  // never set
  CAudioRecordMapper::SetDestinationTrackForInput(0, 4);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), 4);
  EXPECT_TRUE(CAudChannels::IsRecordArmed(0));
  EXPECT_FALSE(CAudChannels::IsRecordArmed(1));

  // A second destination does not replace the first, but the input is armed again.
  ASSERT_TRUE(CAudChannels::ArmRecord(0, 0));
  CAudioRecordMapper::SetDestinationTrackForInput(0, 6);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), 4);
  EXPECT_TRUE(CAudChannels::IsRecordArmed(0));

  CAudioRecordMapper::SetDestinationTrackForInput(0, -1);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), -1);
  EXPECT_FALSE(CAudChannels::IsRecordArmed(0));
  CAudioRecordMapper::SetDestinationTrackForInput(0, 6);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), 6);

  // Several inputs may record into one track; track 0 is a track like any other.
  CAudioRecordMapper::SetDestinationTrackForInput(2, 6);
  CAudioRecordMapper::SetDestinationTrackForInput(1, 0);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(2), 6);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(1), 0);
  EXPECT_TRUE(CAudChannels::IsRecordArmed(1));
}

TEST_F(MapperTest, ClearAllDisarmsEveryInputAndForgetsEveryDestination) {
  CAudioRecordMapper::SetDestinationTrackForInput(1, 3);
  ASSERT_TRUE(CAudChannels::ArmRecord(2, 1));             // armed without a destination
  CAudioRecordMapper::SetDestinationTrackForInput(9, 5);  // an input the engine does not have
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(9), 5);
  CAudioRecordMapper::ClearAll();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(CAudChannels::IsRecordArmed(i)) << i;
    EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(i), -1) << i;
  }
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(9), -1);
}

// Out of memory while mapping: the input gets no destination and is not armed, so that it does
// not record into no track.
TEST_F(MapperTest, AMappingThatCannotBeStoredLeavesTheInputDisarmed) {
  // Fill the mapping's first block so that the next entry has to grow it.
  int n = 0;
  for (;; ++n) {
    const bool grew =
        sweep::Inject(1, [&] { CAudioRecordMapper::SetDestinationTrackForInput(100 + n, 1); });
    if (grew) break;
    ASSERT_LT(n, 1000);
  }
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(100 + n), -1);
  // Full: the entry of input 0 needs the growth too.
  ASSERT_TRUE(sweep::Inject(1, [&] { CAudioRecordMapper::SetDestinationTrackForInput(0, 2); }));
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), -1);
  EXPECT_FALSE(CAudChannels::IsRecordArmed(0));
  CAudioRecordMapper::SetDestinationTrackForInput(0, 2);
  EXPECT_EQ(CAudioRecordMapper::GetDestinationTrackForInput(0), 2);
  EXPECT_TRUE(CAudChannels::IsRecordArmed(0));
}

}  // namespace
