// System-exclusive banks: text form, parser, appending bytes and reading them from a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/seq.h"
#include "model/sysx_bank.h"
#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "support/fault_inject.h"

namespace {

// Each test gets a fresh song with one empty bank, number 3, and drives the bank through its
// public calls. SetData puts known bytes in place, the test then parses, appends or clones, and
// Data and Text read the whole content back for comparison. Refused or failed calls matter as much
// as good ones: after them the bank must still hold its earlier bytes. Teardown destroys only the
// song, never the bank by itself.
class SysxBankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
    m_bank = CSysxBank::Create(m_seq, 3);
    ASSERT_NE(m_bank, nullptr);
  }
  void TearDown() override {
    // Stops injected failures before the song is destroyed, so a failure armed by a test does not
    // reach into the cleanup or the next test.
    sysmem::StopFailing();
    CSeq::Destroy(m_seq);
  }
  std::vector<BYTE> Data() const {
    // For an empty bank this is a null pointer plus 0, which gives an empty vector.
    return std::vector<BYTE>(m_bank->GetData(), m_bank->GetData() + m_bank->GetLength());
  }
  std::string Text(int perLine) const {
    // The length includes the terminating null. With '#' as filler, a length one too large leaves
    // a '#' at the end and fails the check below.
    std::string s(m_bank->GetTextLength(perLine), '#');
    m_bank->ConvertDataToText(s.data(), perLine);
    EXPECT_EQ(s.back(), '\0') << "the text fills exactly the length given";
    s.pop_back();
    return s;
  }
  void SetData(const std::vector<BYTE>& d) {
    // AppendData adds to the end, so the old bytes have to go first.
    m_bank->RemoveAll();
    ASSERT_TRUE(m_bank->AppendData(d.data(), d.size()));
  }

  CSeq* m_seq = nullptr;
  CSysxBank* m_bank = nullptr;
};

TEST_F(SysxBankTest, ParsesTextAndWritesItBackInLines) {
  unsigned long offset = 99;
  ASSERT_EQ(m_bank->SetDataFromText("F0 41 10 42 12 40 00 7F 00 41 F7", &offset),
            CSysxBank::TextOk);
  EXPECT_EQ(offset, 99u) << "the offset is only for a bad character";
  EXPECT_EQ(Data(),
            (std::vector<BYTE>{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}));
  // Eleven bytes take 3 characters each (33), the two full lines add a line break each (4) and the
  // null adds 1: 38. The last three bytes do not fill a line and get no break.
  EXPECT_EQ(m_bank->GetTextLength(4), 3u * 11 + 2 * 2 + 1);
  EXPECT_EQ(Text(4), "F0 41 10 42 \r\n12 40 00 7F \r\n00 41 F7 ");
  // Fewer than four bytes per line are four per line, in the length as in the text.
  EXPECT_EQ(Text(0), Text(4));
  EXPECT_EQ(Text(1), Text(4));
  // Here the last line is exactly full, so it ends with a break too.
  EXPECT_EQ(Text(11), "F0 41 10 42 12 40 00 7F 00 41 F7 \r\n");
}

// Two adjacent digits make a byte, and white space ends a byte after one digit: "7 e" is 07 and
// 0E, not 7E.
TEST_F(SysxBankTest, ParserReadsOneOrTwoDigitsPerByteInEitherCase) {
  struct Case {
    const char* text;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"F07EF7", {0xF0, 0x7E, 0xF7}},
      {"f0 7 e f7", {0xF0, 0x07, 0x0E, 0xF7}},
      {"\r\n\tF0\t\t41 F7\r\n", {0xF0, 0x41, 0xF7}},
      {"F041F", {0xF0, 0x41, 0x0F}},  // ends without F7: refused below
  };
  for (const Case& c : cases) {
    SetData({0xF0, 0x01, 0xF7});
    unsigned long offset = 0;
    CSysxBank::TEXTRESULT r = m_bank->SetDataFromText(c.text, &offset);
    // The bytes of the last row only select the refusal branch; they are not compared.
    if (c.bytes.back() == 0xF7) {
      EXPECT_EQ(r, CSysxBank::TextOk) << c.text;
      EXPECT_EQ(Data(), c.bytes) << c.text;
    } else {
      EXPECT_EQ(r, CSysxBank::TextNoF7) << c.text;
    }
  }
}

TEST_F(SysxBankTest, BadTextLeavesTheDataAsTheyWere) {
  struct Case {
    const char* text;
    CSysxBank::TEXTRESULT result;
    unsigned long offset;
  } cases[] = {
      {"F0 4G", CSysxBank::TextBadChar, 4}, {"F0,F7", CSysxBank::TextBadChar, 2},
      {"41 F7", CSysxBank::TextNoF0, 0},    {"F0 41", CSysxBank::TextNoF7, 0},
      {"", CSysxBank::TextNoF0, 0},         {" \r\n", CSysxBank::TextNoF0, 0},
  };
  const std::vector<BYTE> old = {0xF0, 0x43, 0xF7};
  for (const Case& c : cases) {
    SetData(old);
    unsigned long offset = 0;
    EXPECT_EQ(m_bank->SetDataFromText(c.text, &offset), c.result) << c.text;
    // The offset counts characters from 0: in "F0 4G" the G is at 4. For the other results it
    // keeps the 0 set above.
    EXPECT_EQ(offset, c.offset) << c.text;
    EXPECT_EQ(Data(), old) << c.text;
  }
  // Null text counts as empty text, and the offset pointer may be null.
  EXPECT_EQ(m_bank->SetDataFromText(nullptr, nullptr), CSysxBank::TextNoF0);
  sysmem::FailNth(1);
  EXPECT_EQ(m_bank->SetDataFromText("F0 01 F7", nullptr), CSysxBank::TextNoMemory);
  EXPECT_EQ(Data(), old);
}

TEST_F(SysxBankTest, AppendData) {
  // Appending nothing succeeds and allocates nothing, so the data pointer stays null.
  EXPECT_EQ(m_bank->AppendData(nullptr, 0), 1);
  EXPECT_EQ(m_bank->GetLength(), 0u);
  EXPECT_EQ(m_bank->GetData(), nullptr);
  const BYTE a[] = {0xF0, 1, 2};
  const BYTE b[] = {3, 0xF7};
  ASSERT_EQ(m_bank->AppendData(a, 3), 1);
  ASSERT_EQ(m_bank->AppendData(b, 2), 1);
  EXPECT_EQ(Data(), (std::vector<BYTE>{0xF0, 1, 2, 3, 0xF7}));
  sysmem::FailNth(1);
  EXPECT_EQ(m_bank->AppendData(b, 2), 0);
  EXPECT_EQ(Data(), (std::vector<BYTE>{0xF0, 1, 2, 3, 0xF7}));
}

TEST_F(SysxBankTest, AppendDataFromFileKeepsTheLengthUnlessComplete) {
  const BYTE file[] = {0xF0, 0x11, 0xF7, 0x22, 0x33, 0xF0, 0x44};
  SetData({0xF0, 0x01, 0xF7});
  {
    CMemFile f(file, sizeof file);
    EXPECT_EQ(m_bank->AppendDataFromFile(f, 3), CSysxBank::AdffOk);
    EXPECT_EQ(Data(), (std::vector<BYTE>{0xF0, 0x01, 0xF7, 0xF0, 0x11, 0xF7}));
  }
  {
    CMemFile f(file, sizeof file);
    // The four bytes F0 11 F7 22 contain a whole message, but the last byte decides.
    EXPECT_EQ(m_bank->AppendDataFromFile(f, 4), CSysxBank::AdffNotSysx) << "ends in 0x22";
    EXPECT_EQ(m_bank->GetLength(), 6u);
  }
  {
    CMemFile f(file, sizeof file);
    f.Seek(5, CFile::begin);
    // From position 5 only two of the four requested bytes are left.
    EXPECT_EQ(m_bank->AppendDataFromFile(f, 4), CSysxBank::AdffShortRead);
    EXPECT_EQ(m_bank->GetLength(), 6u);
  }
  {
    CMemFile f(file, sizeof file);
    sweep::Inject(1, [&] { EXPECT_EQ(m_bank->AppendDataFromFile(f, 3), CSysxBank::AdffNoMemory); });
    EXPECT_EQ(Data(), (std::vector<BYTE>{0xF0, 0x01, 0xF7, 0xF0, 0x11, 0xF7}));
  }
  {
    // The block cannot shrink back after a refused read: the data stay as they were.
    CMemFile f(file, sizeof file);
    // The first allocation, which grows the block, succeeds; the second, which would shrink it,
    // fails.
    sweep::Inject(2, [&] { EXPECT_EQ(m_bank->AppendDataFromFile(f, 4), CSysxBank::AdffNotSysx); });
    EXPECT_EQ(Data(), (std::vector<BYTE>{0xF0, 0x01, 0xF7, 0xF0, 0x11, 0xF7}));
    const BYTE more[] = {0xAA};
    // The next byte must follow the six valid ones, not the leftovers of the refused read.
    ASSERT_TRUE(m_bank->AppendData(more, 1));
    EXPECT_EQ(Data().back(), 0xAA);
  }
  // An empty bank given bytes that are not a message stays empty.
  CSysxBank* empty = CSysxBank::Create(m_seq, 4);
  ASSERT_NE(empty, nullptr);
  CMemFile f(file, sizeof file);
  f.Seek(3, CFile::begin);
  EXPECT_EQ(empty->AppendDataFromFile(f, 2), CSysxBank::AdffNotSysx);
  EXPECT_EQ(empty->GetLength(), 0u);
  EXPECT_EQ(empty->GetData(), nullptr);
}

TEST_F(SysxBankTest, CreateRefusesANumberInUseAndCloneCopiesEverything) {
  SetData({0xF0, 0x7E, 0xF7});
  m_bank->SetName("Reverb");
  m_bank->SetPort(5);
  m_bank->SetAutoSend(1);
  // A number is unique within its song. The refused call must leave the first bank registered with
  // its data.
  EXPECT_EQ(CSysxBank::Create(m_seq, 3), nullptr);
  CSysxBank* found = nullptr;
  ASSERT_TRUE(m_seq->GetSysxBanks().Lookup(3, &found));
  EXPECT_EQ(found, m_bank);
  EXPECT_EQ(Data(), (std::vector<BYTE>{0xF0, 0x7E, 0xF7}));

  CSeq* other = CSeq::Create();
  ASSERT_NE(other, nullptr);
  // The clone keeps number 3 because it goes into another song, where that number is free.
  CSysxBank* clone = m_bank->CreateClone(other);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetNumber(), 3);
  EXPECT_STREQ(clone->GetName(), "Reverb");
  EXPECT_EQ(clone->GetPort(), 5);
  EXPECT_EQ(clone->GetAutoSend(), 1);
  ASSERT_EQ(clone->GetLength(), 3u);
  // Different pointers show that the clone has its own copy of the bytes.
  EXPECT_NE(clone->GetData(), m_bank->GetData());
  EXPECT_EQ(clone->GetData()[1], 0x7E);
  CSeq::Destroy(other);
}

}  // namespace
