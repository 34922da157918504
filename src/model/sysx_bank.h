// A system-exclusive bank: a numbered block of raw system-exclusive bytes that belongs to one
// song. Sysx events refer to a bank by its number, the key in the song's bank dictionary.
//
// This header holds the bank's data, its lifetime and its byte operations; the text form,
// sending and receiving are added with the port subsystem.
#pragma once
#include "platform/types.h"
#include "platform/zavirev/zstring.h"

class CSeq;
class ISysxSend;

class CSysxBank {
 public:
  enum SENDRESULT { SendOk = 0, SendCancelled = 1, SendRefused = 2, SendNoPort = 3 };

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
  // Appends count bytes; 0 (bank unchanged) when memory runs out.
  int AppendData(const unsigned char* data, unsigned long count);

  // Sends the bank on its port; advise may be null.
  SENDRESULT Send(ISysxSend* advise) const;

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
};
