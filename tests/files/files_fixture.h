// Shared pieces of the song file tests: a fixture with the audio engine open, a default
// instrument in the instrument map and a fresh song; a byte builder for hand-made files; and
// helpers to save, load and list the chunks of a file.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/registries.h"
#include "files/seq_file.h"
#include "instr/inst_map.h"
#include "instr/instrument.h"
#include "model/seq.h"
#include "platform/radore/audio.h"
#include "platform/system/memory.h"
#include "platform/zavirev/file.h"
#include "ports/out_ports.h"

using Bytes = std::vector<std::uint8_t>;

// Little-endian bytes, built field by field.
class FileBytes {
 public:
  FileBytes& U8(int v) {
    m_b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  FileBytes& U16(int v) { return U8(v).U8(v >> 8); }
  FileBytes& U24(long v) { return U16(static_cast<int>(v)).U8(static_cast<int>(v >> 16)); }
  FileBytes& U32(unsigned long v) {
    return U16(static_cast<int>(v)).U16(static_cast<int>(v >> 16));
  }
  FileBytes& Raw(const std::string& s) {
    m_b.insert(m_b.end(), s.begin(), s.end());
    return *this;
  }
  FileBytes& Raw(const Bytes& b) {
    for (std::uint8_t c : b) m_b.push_back(c);
    return *this;
  }
  // uint8 length and the bytes.
  FileBytes& Short(const std::string& s) { return U8(static_cast<int>(s.size())).Raw(s); }
  FileBytes& Zeros(int n) {
    m_b.insert(m_b.end(), static_cast<std::size_t>(n), 0);
    return *this;
  }
  // The native header.
  FileBytes& Header(int version = 0x0300) { return Raw("HALVORIN").U8(0x1A).U16(version); }
  // A chunk: identifier, uint32 body length, body.
  FileBytes& Chunk(int id, const FileBytes& body) {
    return U8(id).U32(body.m_b.size()).Raw(body.m_b);
  }
  FileBytes& End() { return U8(0xFF); }
  const Bytes& Get() const { return m_b; }
  std::size_t Size() const { return m_b.size(); }

 private:
  Bytes m_b;
};

inline Bytes FileContent(const CMemFile& f) {
  return Bytes(f.GetData(), f.GetData() + f.GetSize());
}

// A chunk of a saved native file.
struct ChunkInfo {
  int id;
  std::size_t offset;  // of the body
  std::size_t length;
};

// The chunks of a native file in order, up to the end marker (id 0xFF ends the list).
inline std::vector<ChunkInfo> ListChunks(const Bytes& b) {
  std::vector<ChunkInfo> out;
  std::size_t p = 11;
  while (p < b.size()) {
    int id = b[p++];
    if (id == 0xFF) {
      out.push_back({0xFF, p, 0});
      break;
    }
    if (p + 4 > b.size()) break;
    std::size_t len = b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (std::size_t(b[p + 3]) << 24);
    p += 4;
    out.push_back({id, p, len});
    p += len;
  }
  return out;
}

inline std::vector<int> ChunkIds(const Bytes& b) {
  std::vector<int> ids;
  for (const ChunkInfo& c : ListChunks(b)) ids.push_back(c.id);
  return ids;
}

// The bodies of every chunk with that identifier.
inline std::vector<Bytes> ChunkBodies(const Bytes& b, int id) {
  std::vector<Bytes> out;
  for (const ChunkInfo& c : ListChunks(b))
    if (c.id == id)
      out.emplace_back(b.begin() + long(c.offset), b.begin() + long(c.offset + c.length));
  return out;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built-in configuration: 44100 Hz and one stereo output.
    AudOpen(nullptr);
    AudGetLastError(nullptr);
    m_nSavedAudioPorts = CTheOutPorts::m_nAudioPorts;
    CTheOutPorts::m_nAudioPorts = 2;
    g_pTheDefaultInstrument = CInstrument::Create("<default>");
    ASSERT_NE(g_pTheDefaultInstrument, nullptr);
    ASSERT_TRUE(CTheInstrMap::OnSeqOpen());
    m_seq = CSeq::Create();
    ASSERT_NE(m_seq, nullptr);
  }

  void TearDown() override {
    sysmem::StopFailing();
    for (CSeq* s : m_songs) CSeq::Destroy(s);
    CSeq::Destroy(m_seq);
    CTheInstrMap::OnSeqClose();
    CInstrument::Destroy(g_pTheDefaultInstrument);
    g_pTheDefaultInstrument = nullptr;
    CTheOutPorts::m_nAudioPorts = m_nSavedAudioPorts;
    AudClose();
  }

  // A new song that the fixture destroys.
  CSeq* NewSong() {
    CSeq* s = CSeq::Create();
    EXPECT_NE(s, nullptr);
    m_songs.push_back(s);
    return s;
  }

  // Saves seq in the file type given; the bytes, and the result through result.
  Bytes Save(CSeq* seq, int fileType, CSeqFile::FILERESULT* result = nullptr) {
    seq->m_nFileType = fileType;
    CMemFile f;
    CSeqFile::FILERESULT r = CSeqFile::Save(*seq, f);
    if (result)
      *result = r;
    else
      EXPECT_EQ(r, CSeqFile::FileOk);
    return FileContent(f);
  }

  // Loads bytes into a new song that the fixture destroys.
  CSeq* Load(const Bytes& bytes, CSeqFile::FILERESULT* result, const char* path = nullptr) {
    CSeq* s = NewSong();
    CMemFile f(bytes.data(), static_cast<DWORD>(bytes.size()));
    *result = CSeqFile::Load(*s, f, path);
    return s;
  }
  CSeq* Load(const FileBytes& bytes, CSeqFile::FILERESULT* result) {
    return Load(bytes.Get(), result);
  }

  CSeq* m_seq = nullptr;
  std::vector<CSeq*> m_songs;
  int m_nSavedAudioPorts = 0;
};
