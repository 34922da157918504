// A system-exclusive bank: a numbered block of raw system-exclusive bytes that belongs to one
// song. Sysx events refer to a bank by its number, the key in the song's bank dictionary.
//
// A complete bank begins with 0xF0 and ends with 0xF7 and may hold several messages in between.
// The data live in one zero-initialised block that may exceed 64 KB.
//
// Text form: every byte as two upper-case hexadecimal digits and a blank, a carriage return and
// a line feed after every bytes-per-line bytes, a terminating zero. The parser reads one or two
// hexadecimal digits per byte (two when two follow each other, so "F07E" is F0 7E) and skips
// blanks, tabs, carriage returns and line feeds.
//
// Choices made here:
// - GetTextLength takes a bytes-per-line value below 4 as 4, as ConvertDataToText does, so the
//   two always agree and a value of 0 cannot divide by zero.
// - A bank never grows past 0xFFFFFFFF bytes: an append that would is refused.
// - AppendDataFromFile keeps the bank's old data when the read fails or the new bytes are not a
//   complete message and the block cannot be shrunk back: the block stays larger than the data,
//   which does no harm, rather than the bank losing what it held.
#pragma once
#include "platform/types.h"
#include "platform/zavirev/zstring.h"

class CSeq;
class CFile;
class ISysxSend;
class CMidiInDev;
class ISysxReceive;

class CSysxBank {
 public:
  enum SENDRESULT { SendOk = 0, SendCancelled = 1, SendRefused = 2, SendNoPort = 3 };
  // 0 done; 2 nothing received; 3 not one F0..F7 block; 4 no queue, no buffer or no room;
  // any other value is one the progress object stored.
  enum RECEIVERESULT { ReceiveOk = 0, ReceiveNothing = 2, ReceiveNotSysx = 3, ReceiveNoBuffer = 4 };
  enum TEXTRESULT { TextOk = 0, TextNoF0 = 1, TextNoF7 = 2, TextNoMemory = 3, TextBadChar = 4 };
  enum ADFFRESULT { AdffOk = 0, AdffNoMemory = 1, AdffShortRead = 2, AdffNotSysx = 3 };

  // A new empty bank under number in seq's dictionary; null when the number is taken or memory
  // is short.
  static CSysxBank* Create(CSeq* seq, int number);
  // Takes the bank out of its song's dictionary and frees it; null is ignored.
  static void Destroy(CSysxBank* bank);
  // The same number, name, auto-send flag, port and data in seq; null on failure.
  CSysxBank* CreateClone(CSeq* seq) const;

  const char* GetName() const { return m_strName.GetText(); }
  void SetName(const char* name) { m_strName = name; }
  int GetNumber() const { return m_nNumber; }
  int GetAutoSend() const { return m_bAutoSend; }
  void SetAutoSend(int f) { m_bAutoSend = static_cast<SHORT>(f ? 1 : 0); }
  int GetPort() const { return m_nPort; }
  void SetPort(int p) { m_nPort = static_cast<SHORT>(p); }
  DWORD GetLength() const { return m_dwLength; }
  const BYTE* GetData() const { return m_pData; }

  void RemoveAll();

  // Size of the text form, terminating zero included: 3 x length + 2 x (length / n) + 1.
  unsigned long GetTextLength(int bytesPerLine) const;
  // Writes the text form into text, which holds GetTextLength(bytesPerLine) bytes.
  void ConvertDataToText(char* text, int bytesPerLine) const;
  // Replaces the data with the bytes of a text; on any failure the bank keeps its data. For
  // TextBadChar the offending character's offset is stored through offset (when not null).
  TEXTRESULT SetDataFromText(const char* text, unsigned long* offset);

  // Appends count bytes; 0 (bank unchanged) when memory runs out. Count 0 succeeds at once.
  int AppendData(const unsigned char* data, unsigned long count);
  // Reads count bytes from the file onto the end of the data; they must begin with 0xF0 and end
  // with 0xF7. The length changes only on success.
  ADFFRESULT AppendDataFromFile(CFile& file, unsigned long count);

  // Sends the bank on its port in paced packets; advise may be null.
  SENDRESULT Send(ISysxSend* advise) const;
  // Appends a dump captured from device, after sending request (when given) to every MIDI
  // port, until progress stops it. On any result but ReceiveOk the bank keeps its old length.
  RECEIVERESULT Receive(CMidiInDev* device, ISysxReceive* progress, const unsigned char* request,
                        unsigned int requestLength, int bufferCount, unsigned int bufferSize);

  // Members, in order.
  CSeq* m_pSeq = nullptr;
  CString m_strName;
  SHORT m_nNumber = 0;
  SHORT m_bAutoSend = 0;
  SHORT m_nPort = 0;
  DWORD m_dwLength = 0;
  BYTE* m_pData = nullptr;

 private:
  CSysxBank() = default;
  ~CSysxBank();
  CSysxBank(const CSysxBank&) = delete;
  CSysxBank& operator=(const CSysxBank&) = delete;
  // Grows the block to hold extra more bytes after the data; 0 when it cannot.
  int Grow(unsigned long extra);
};

// The application's view of a capture: the result so far (it may store one before returning 0),
// the bytes received and the system's free memory; nonzero to go on, 0 to stop.
class ISysxReceive {
 public:
  virtual int OnSysxReceiveProgress(CSysxBank::RECEIVERESULT* result, unsigned long bytesReceived,
                                    unsigned long freeMemory) = 0;

 protected:
  ~ISysxReceive() = default;
};
