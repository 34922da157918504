// The audio archive chunk, audio records of the current form, the audio status mapping and the
// list of audio files a song refers to.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "audio/seq_aud_bridge.h"
#include "files/files_fixture.h"
#include "model/event.h"
#include "model/stream.h"
#include "model/track.h"
#include "platform/radore/aud_collections.h"
#include "platform/radore/aud_event.h"
#include "platform/radore/aud_track.h"
#include "platform/zavirev/zstring.h"
#include "support/song_equal.h"
#include "support/temp_dir.h"

namespace {

using R = CSeqFile;

// A bridge that keeps an audio track for every song track, put into a song for the life of
// the object.
class AudioBridge : public CSeqAudBridge {
 public:
  explicit AudioBridge(CSeq* seq) : CSeqAudBridge(seq), m_pSaved(seq->m_pAudioSink) {
    seq->m_pAudioSink = this;
  }
  ~AudioBridge() override { m_pSeq->m_pAudioSink = m_pSaved; }
  CAudTrack* GetAudTrack(int) const override { return const_cast<CAudTrack*>(&m_track); }

 private:
  CAudioEventSink* m_pSaved;
  CAudTrack m_track;
};

// A bridge that keeps no audio tracks at all.
class NoTracksBridge : public CSeqAudBridge {
 public:
  explicit NoTracksBridge(CSeq* seq) : CSeqAudBridge(seq), m_pSaved(seq->m_pAudioSink) {
    seq->m_pAudioSink = this;
  }
  ~NoTracksBridge() override { m_pSeq->m_pAudioSink = m_pSaved; }
  CAudTrack* GetAudTrack(int) const override { return nullptr; }

 private:
  CAudioEventSink* m_pSaved;
};

class AudioChunksTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    m_path = m_dir.File("Kick DRUM.WAV");
    CAudEvent* source = CAudEvent::Create();
    ASSERT_NE(source, nullptr);
    const SHORT samples[] = {10, -20, 30, -40, 50, -60, 70, -80};
    ASSERT_TRUE(source->SetSamples(samples, 8));
    ASSERT_TRUE(source->ExportRiffWave(m_path.c_str(), nullptr));
    CAudEvent::Destroy(source);
    // Two events on the same samples, imported from the file (which becomes their origin).
    CAudEvent* a = CAudEvent::Create();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->ImportRiffWave(m_path.c_str(), nullptr, 0));
    a->m_nGain = 1000;
    CTrack* t = CTrack::Create(m_seq, 1);
    ASSERT_NE(t, nullptr);
    CStream* st = CStream::Create(t, 1, CStream::AutoShrink, CStream::TrackStream);
    ASSERT_NE(st, nullptr);
    CEvent first(a);
    first.SetTime(10);
    ASSERT_TRUE(st->InsertAt(0, first, 1));
    CEvent second(first);
    second.SetTime(20);
    ASSERT_TRUE(st->InsertAt(1, second, 1));
  }

  // The file without its archive chunk.
  static Bytes WithoutChunk(const Bytes& file, int id) {
    Bytes out(file.begin(), file.begin() + 11);
    for (const ChunkInfo& c : ListChunks(file)) {
      if (c.id == id) continue;
      out.push_back(static_cast<std::uint8_t>(c.id));
      if (c.id == 0xFF) break;
      out.insert(out.end(), file.begin() + long(c.offset) - 4,
                 file.begin() + long(c.offset + c.length));
    }
    return out;
  }

  TempDir m_dir;
  std::string m_path;
};

TEST_F(AudioChunksTest, AudioEventsGoThroughTheArchive) {
  AudioBridge bridge(m_seq);
  Bytes file = Save(m_seq, R::TypeNative);
  std::vector<Bytes> archive = ChunkBodies(file, 33);
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(std::string(archive[0].begin(), archive[0].begin() + 4), "RDAR");
  CSeqFile::FILERESULT r;
  CSeq* s = Load(file, &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_TRUE(SongsEqual(*m_seq, *s));
  // Records that refer to an archive the file does not hold keep their events silent.
  s = Load(WithoutChunk(file, 33), &r);
  EXPECT_EQ(r, R::FileAudioWarning);
  CTrack* t = nullptr;
  ASSERT_TRUE(s->GetTracks().Lookup(1, &t));
  EXPECT_EQ(t->GetStream(0)->GetCount(), 2);
}

TEST_F(AudioChunksTest, WithoutAudioTracksTheRecordsCarryTheirSamples) {
  NoTracksBridge bridge(m_seq);
  Bytes file = Save(m_seq, R::TypeNative);
  CSeqFile::FILERESULT r;
  CSeq* s = Load(WithoutChunk(file, 33), &r);
  ASSERT_EQ(r, R::FileOk);
  EXPECT_TRUE(SongsEqual(*m_seq, *s));
}

TEST_F(AudioChunksTest, AudioStatusesBecomeFileResults) {
  AudioBridge bridge(m_seq);
  Bytes file = Save(m_seq, R::TypeNative);
  std::size_t at = 0;
  for (const ChunkInfo& c : ListChunks(file))
    if (c.id == 33) at = c.offset;
  ASSERT_NE(at, 0u);
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    CSeqFile::FILERESULT result;
  } cases[] = {
      {5, 0x02, R::FileUnsupported},  // a later major version of the archive
      {0, 'X', R::FileReadError},     // not an archive: damaged data
  };
  for (const Case& c : cases) {
    Bytes damaged = file;
    damaged[at + c.offset] = c.value;
    CSeqFile::FILERESULT r;
    Load(damaged, &r);
    EXPECT_EQ(r, c.result) << c.offset;
  }
}

TEST_F(AudioChunksTest, AudioFileReferencesAreLowerCase) {
  AudioBridge bridge(m_seq);
  Bytes file = Save(m_seq, R::TypeNative);
  std::string lower = m_path;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string name = lower.substr(lower.rfind('/') + 1);
  for (int both : {0, 1}) {
    CMemFile f(file.data(), static_cast<DWORD>(file.size()));
    CStringPtrArray refs;
    CString* old = new CString("kept");
    ASSERT_TRUE(refs.Add(old));
    EXPECT_EQ(CSeqFile::GetAudioFileReferences(f, refs, both), R::FileOk);
    ASSERT_EQ(refs.GetCount(), both ? 3 : 2);
    EXPECT_EQ(refs.GetAt(0), old) << "the list is added to";
    if (both) {
      EXPECT_STREQ(refs.GetAt(1)->GetText(), name.c_str());
    }
    EXPECT_STREQ(refs.GetAt(both ? 2 : 1)->GetText(), lower.c_str());
    for (long i = 0; i < refs.GetCount(); ++i) delete refs.GetAt(i);
  }
}

}  // namespace
