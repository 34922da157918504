#include "model/sysx_bank.h"

#include <new>

#include "model/seq.h"
#include "platform/system/memory.h"
#include "platform/zavirev/util.h"

CSysxBank* CSysxBank::Create(CSeq* seq, int number) {
  if (!seq || sysmem::ShouldFail()) return nullptr;
  CSysxBank* b = new (std::nothrow) CSysxBank;
  if (!b) return nullptr;
  b->m_pSeq = seq;
  b->m_nNumber = static_cast<SHORT>(number);
  if (!seq->m_sysxBanks.Add(number, b)) {
    delete b;
    return nullptr;
  }
  return b;
}

void CSysxBank::Destroy(CSysxBank* bank) {
  if (!bank) return;
  if (bank->m_pSeq) {
    CSysxBank* found = nullptr;
    if (bank->m_pSeq->m_sysxBanks.Lookup(bank->m_nNumber, &found) && found == bank)
      bank->m_pSeq->m_sysxBanks.Remove(bank->m_nNumber);
  }
  delete bank;
}

CSysxBank::~CSysxBank() { sysmem::Free(m_pData); }

CSysxBank* CSysxBank::CreateClone(CSeq* seq) const {
  CSysxBank* c = Create(seq, m_nNumber);
  if (!c) return nullptr;
  if (!c->m_strName.SetText(m_strName.m_pchData) || !c->AppendData(m_pData, m_dwLength)) {
    Destroy(c);
    return nullptr;
  }
  c->m_nPort = m_nPort;
  c->m_bAutoSend = m_bAutoSend;
  return c;
}

void CSysxBank::RemoveAll() {
  sysmem::Free(m_pData);
  m_pData = nullptr;
  m_dwLength = 0;
}

int CSysxBank::AppendData(const unsigned char* data, unsigned long count) {
  if (count == 0) return 1;
  if (!data) return 0;
  BYTE* p = m_pData ? static_cast<BYTE*>(sysmem::Realloc(m_pData, m_dwLength, m_dwLength + count))
                    : static_cast<BYTE*>(sysmem::Alloc(count));
  if (!p) return 0;
  HMemMove(p + m_dwLength, data, static_cast<DWORD>(count));
  m_pData = p;
  m_dwLength += static_cast<DWORD>(count);
  return 1;
}

// Paced sending goes through the output devices of the port subsystem, which the engine does not
// have yet: until then every bank reports that it has no device to go to.
CSysxBank::SENDRESULT CSysxBank::Send(ISysxSend*) const { return SendNoPort; }
