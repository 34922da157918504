// Edits under allocation faults. Each edit runs once without faults for the picture it should
// give; then with each allocation failing in turn it must either finish with that picture, or
// report failure (0) with the song as it was before (where the operation promises that), and
// leak nothing either way.
#include <gtest/gtest.h>

#include "model/event.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "songs.h"
#include "support/dump.h"
#include "support/fault_sweep.h"
#include "timemaps/marker_map.h"
#include "timemaps/meter_map.h"
#include "timemaps/tempo_map.h"

namespace {

using sweep::Inject;
using sweep::Same;
using sweep::Sweep;

enum OnFailure { Unchanged, Partial };

// The rich song with its first stream filled to 250 events, so that growing past the 256
// records of its storage is close.
CSeq* MakeSong() {
  CSeq* seq = songs::MakeRich();
  CStream* stream = seq->m_tracks.GetAt(0)->GetStream(0);
  songs::FillStream(stream, 250 - stream->GetCount(), 6000, 7);
  return seq;
}

// Checks the maps' order promises (what a partial edit must still keep).
void ExpectMapsInOrder(const CSeq& seq) {
  const CTempoMap& t = *seq.m_pTempoMap;
  EXPECT_EQ(t.GetAt(0).m_lTime, 0);
  for (int i = 1; i < t.GetCount(); ++i) EXPECT_LT(t.GetAt(i - 1).m_lTime, t.GetAt(i).m_lTime);
  const CMeterMap& m = *seq.m_pMeterMap;
  EXPECT_EQ(m.GetAt(0).m_nMeasure, 1);
  for (int i = 1; i < m.GetCount(); ++i)
    EXPECT_LT(m.GetAt(i - 1).m_nMeasure, m.GetAt(i).m_nMeasure);
  const CMarkerMap& k = *seq.m_pMarkerMap;
  for (int i = 1; i < k.GetCount(); ++i)
    EXPECT_LE(k.GetTickTime(k.GetAt(i - 1)), k.GetTickTime(k.GetAt(i)));
}

sweep::Result SweepEdit(const char* name, const std::function<int(CSeq*)>& edit,
                        OnFailure onFailure) {
  CSeq* clean = MakeSong();
  const std::string before = dump::Seq(*clean);
  EXPECT_NE(edit(clean), 0) << name << " failed without a fault";
  const std::string wanted = dump::Seq(*clean);
  EXPECT_NE(wanted, before) << name << " did nothing";
  CSeq::Destroy(clean);
  auto run = [&](long n) {
    CSeq* seq = MakeSong();
    int result = -1;
    bool fired = Inject(n, [&] { result = edit(seq); });
    if (result) {
      EXPECT_TRUE(Same(dump::Seq(*seq), wanted))
          << name << ": done with allocation " << n << " failing";
    } else {
      EXPECT_TRUE(fired) << name << " failed without a fault";
      if (onFailure == Unchanged) {
        EXPECT_TRUE(Same(dump::Seq(*seq), before))
            << name << ": failed with allocation " << n << " but changed";
      } else {
        ExpectMapsInOrder(*seq);
      }
    }
    CSeq::Destroy(seq);
    return fired;
  };
  sweep::Result r = Sweep(name, run);
  EXPECT_GT(r.faults, 0) << name << " never allocated";
  return r;
}

CStream* FirstStream(CSeq* seq) { return seq->m_tracks.GetAt(0)->GetStream(0); }

// The arguments of the edits are made before the sweeps, with no fault armed.
TEST(EditSweep, StreamInserts) {
  CEvent text(CEvent::Text, "inserted text");
  text.SetTime(500);
  SweepEdit(
      "stream_insert_copies", [&](CSeq* seq) { return FirstStream(seq)->InsertAt(20, text, 40); },
      Unchanged);
  SweepEdit(
      "stream_insert_stream",
      [](CSeq* seq) {
        return FirstStream(seq)->InsertAt(3, *seq->m_tracks.GetAt(0)->GetStream(1));
      },
      Unchanged);
  SweepEdit(
      "stream_insert_itself",
      [](CSeq* seq) { return FirstStream(seq)->InsertAt(100, *FirstStream(seq)); }, Unchanged);
  SweepEdit(
      "stream_insert_own_event",
      [](CSeq* seq) {
        CStream* s = FirstStream(seq);
        return s->InsertAt(s->GetCount(), s->GetAt(0), 10);  // a text event of the stream itself
      },
      Unchanged);
}

TEST(EditSweep, StreamMerges) {
  SweepEdit(
      "stream_merge",
      [](CSeq* seq) {
        return FirstStream(seq)->MergeFrom(*seq->m_tracks.GetAt(2)->GetStream(0), 100, 33);
      },
      Unchanged);
  SweepEdit(
      "stream_merge_itself",
      [](CSeq* seq) { return FirstStream(seq)->MergeFrom(*FirstStream(seq), 200, 1); }, Unchanged);
}

TEST(EditSweep, StreamRemoveShrinks) {
  // Removing shrinks the storage; a shrink that cannot get memory keeps the larger block.
  CEvent text(CEvent::Text, "more");
  text.SetTime(9000);
  SweepEdit(
      "stream_remove",
      [&](CSeq* seq) {
        CStream* s = FirstStream(seq);
        if (!s->InsertAt(s->GetCount(), text, 300)) return 0;
        s->RemoveAt(10, 400);
        return 1;
      },
      Partial);
}

TEST(EditSweep, StreamChangesTrack) {
  // Joining the other track's full stream array must grow it; a failure leaves the stream
  // where it was.
  SweepEdit(
      "stream_set_parent_track",
      [](CSeq* seq) {
        CTrack* to = seq->m_tracks.GetAt(1);
        for (int i = to->GetStreamCount(); i < 128; ++i)
          if (!CStream::Create(to, 0, CStream::AutoShrink, CStream::TrackStream)) return 0;
        return FirstStream(seq)->SetParentTrack(to, 1);
      },
      Partial);
}

TEST(EditSweep, CreateTrackStreamBank) {
  // Creation either gives a whole object in its owner or null with the owner as it was.
  SweepEdit(
      "create_track", [](CSeq* seq) { return CTrack::Create(seq, 40) != nullptr; }, Unchanged);
  SweepEdit(
      "create_stream",
      [](CSeq* seq) {
        return CStream::Create(seq->m_tracks.GetAt(1), 1000, CStream::AutoShrink,
                               CStream::TrackStream) != nullptr;
      },
      Unchanged);
  SweepEdit(
      "create_bank", [](CSeq* seq) { return CSysxBank::Create(seq, 9) != nullptr; }, Unchanged);
}

TEST(EditSweep, BankAppend) {
  SweepEdit(
      "bank_append",
      [](CSeq* seq) {
        unsigned char more[3000];
        for (unsigned i = 0; i < sizeof more; ++i) more[i] = static_cast<unsigned char>(i & 0x7F);
        return seq->m_sysxBanks.GetAt(0)->AppendData(more, sizeof more);
      },
      Unchanged);
}

TEST(EditSweep, BankFromText) {
  // TextNoMemory leaves the bank's data as it was.
  std::string text = "F0 43 10 4C 00 00 7E 00 F7\r\n";
  for (int i = 0; i < 200; ++i) text += "F0 7E 7F 09 01 F7 ";
  SweepEdit(
      "bank_from_text",
      [&](CSeq* seq) {
        int r = seq->m_sysxBanks.GetAt(0)->SetDataFromText(text.c_str(), nullptr);
        EXPECT_TRUE(r == CSysxBank::TextOk || r == CSysxBank::TextNoMemory) << r;
        return r == CSysxBank::TextOk;
      },
      Unchanged);
}

TEST(EditSweep, MapAdds) {
  SweepEdit(
      "tempo_add",
      [](CSeq* seq) {
        CTempo t;
        t.m_lTime = 5000;
        t.m_wTempo = 12345;
        return seq->m_pTempoMap->Add(t);
      },
      Unchanged);
  SweepEdit(
      "meter_add",
      [](CSeq* seq) {
        CMeterKey k;
        k.m_nMeasure = 20;
        k.m_nBeats = 5;
        return seq->m_pMeterMap->Add(k);
      },
      Unchanged);
  const CMarker added(777, 0, "A marker with a name"), renamed(5, 0, "renamed");
  SweepEdit(
      "marker_add", [&](CSeq* seq) { return seq->m_pMarkerMap->Add(added); }, Unchanged);
  SweepEdit(
      "marker_set", [&](CSeq* seq) { return seq->m_pMarkerMap->SetAt(1, renamed, 1); }, Unchanged);
  SweepEdit(
      "tempo_clear",
      [](CSeq* seq) {
        CTempo t;
        t.m_wTempo = 8000;
        return seq->m_pTempoMap->Clear(t);
      },
      Unchanged);
}

TEST(EditSweep, MapClipboard) {
  // A failed marker cut leaves the map unchanged; the other clipboard operations keep what they
  // did before the failed Add, so only their order is checked then.
  SweepEdit(
      "marker_cut",
      [](CSeq* seq) {
        CMarkerMap* clip = CMarkerMap::Create(seq);
        if (!clip) return 0;
        int r = seq->m_pMarkerMap->CutTo(*clip, 0, 2000, 1);
        CMarkerMap::Destroy(clip);
        return r;
      },
      Unchanged);
  SweepEdit(
      "tempo_cut_paste",
      [](CSeq* seq) {
        CTempoMap* clip = CTempoMap::Create(seq);
        if (!clip) return 0;
        int r = seq->m_pTempoMap->CutTo(clip, 1000, 8000, 1) &&
                seq->m_pTempoMap->PasteFrom(*clip, 960, 3, 9600, 1);
        CTempoMap::Destroy(clip);
        return r;
      },
      Partial);
  SweepEdit(
      "meter_cut_paste",
      [](CSeq* seq) {
        CMeterMap* clip = CMeterMap::Create(seq);
        if (!clip) return 0;
        int r = seq->m_pMeterMap->CutTo(clip, 2, 8, 1) &&
                seq->m_pMeterMap->PasteFrom(*clip, 2, 3, 8, 1);
        CMeterMap::Destroy(clip);
        return r;
      },
      Partial);
  SweepEdit(
      "marker_paste_itself",
      [](CSeq* seq) { return seq->m_pMarkerMap->PasteFrom(*seq->m_pMarkerMap, 100, 3, 3000, 0); },
      Partial);
}

}  // namespace
