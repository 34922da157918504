// The song file container: format detection, the native chunk loop, the order in which the two
// native forms write their chunks, and the list of audio files a native file refers to.
#include <cstring>
#include <new>

#include "files/native_chunks.h"
#include "files/native_io.h"
#include "files/seq_file.h"
#include "files/smf_reader.h"
#include "files/smf_writer.h"
#include "model/seq.h"
#include "model/stream.h"
#include "model/sysx_bank.h"
#include "model/track.h"
#include "platform/radore/aud_archive.h"
#include "platform/radore/aud_collections.h"
#include "platform/radore/audio.h"
#include "platform/system/memory.h"
#include "platform/zavirev/collections.h"
#include "platform/zavirev/file.h"
#include "platform/zavirev/zstring.h"

using namespace nativefile;

namespace {

// The readers by chunk identifier.
struct ChunkEntry {
  BYTE id;
  void (*read)(CLoadContext&);
};
// The order carries no meaning, since FindReader compares identifiers one by one. Identifiers 35
// and 45 share one reader, so a change to ReadEvents affects both.
constexpr ChunkEntry kChunkTable[] = {
    {kOldTrack, ReadOldTrack},
    {kFirstEvents, ReadFirstEvents},
    {kSongProps, ReadSongProps},
    {kWholeTempo, ReadWholeTempo},
    {kOldMeter, ReadOldMeter},
    {kFirstBank, ReadFirstBank},
    {kNotes, ReadNotes},
    {kShortTimeOffset, ReadShortTimeOffset},
    {kPPQ, ReadPPQ},
    {kSmpte, ReadSmpte},
    {kTrackLoop, ReadTrackLoop},
    {kTrackPatch, ReadTrackPatch},
    {kTempo, ReadTempo},
    {kEcho, ReadEcho},
    {kShortMetronome, ReadShortMetronome},
    {kSecondEvents, ReadSecondEvents},
    {kTrackVolume, ReadTrackVolume},
    {kSecondBank, ReadSecondBank},
    {kMarkers, ReadMarkers},
    {kTextKindMap, ReadTextKindMap},
    {kMeterKey, ReadMeterKey},
    {kTrackName, ReadTrackName},
    {kFaderBag, ReadFaderBag},
    {kNamedProperty, ReadNamedProperty},
    {kLongTimeOffset, ReadLongTimeOffset},
    {kMarkMidi, ReadMarkMidi},
    {kTrackSetting, ReadTrackSetting},
    {kTrackBank, ReadTrackBank},
    {kMachineControl, ReadMachineControl},
    {kAudioArchive, ReadAudioArchive},
    {kAltEvents, ReadEvents},
    {kTrack, ReadTrack},
    {kMetronome, ReadMetronome},
    {kBank, ReadBank},
    {kEvents, ReadEvents},
    {kSyncOutPort, ReadSyncOutPort},
};

// Gives null for an identifier outside the table. ReadNative then calls no reader and lets
// EndChunk step over the body, so an unknown chunk does not stop a load.
void (*FindReader(int id))(CLoadContext&) {
  for (const ChunkEntry& e : kChunkTable)
    if (e.id == id) return e.read;
  return nullptr;
}

// The chunk loop of a native file, from the header on.
void ReadNative(CLoadContext& ctx) {
  CIn& in = ctx.m_in;
  WORD version = ReadHeader(in.File(), in.Result());
  // ReadHeader reads from the CFile directly, so the reader's own position still points at the
  // header. Without this call the first identifier would be counted from the wrong place.
  in.Resync();
  if (!ctx.Ok()) return;
  // ReadHeader returns 0 without setting a failure when the signature does not match, so this test
  // is what turns a foreign file into FileNotSong.
  if (version != kVersionCurrent && version != kVersionPrevious) {
    ctx.Fail(CSeqFile::FileNotSong);
    return;
  }
  ctx.m_seq.m_nFileType =
      version == kVersionCurrent ? CSeqFile::TypeNative : CSeqFile::TypeNativePrevious;
  // The audio records of this file refer only to the archive this file holds.
  CAudArchive::Clear();
  while (ctx.Ok()) {
    int id;
    // Running out of bytes here sets a read failure, so a file that stops without its end marker
    // is reported as damaged even if its last chunk was whole.
    if (!in.U8(&id) || id == kEndMarker) break;
    CChunkIn chunk;
    if (!BeginChunk(in, &chunk)) break;
    // Kept in 64 bits for BodyLeft, because an end past 0x7FFFFFFF gives the reader no bound.
    ctx.m_llChunkEnd = chunk.m_llEnd;
    if (auto read = FindReader(id)) read(ctx);
    // Runs even if the body reader failed; the loop condition then ends the load.
    EndChunk(in, chunk);
  }
}

// Saving -----------------------------------------------------------------------------------------

void WriteTracks(COut& out, const CSeq& seq) {
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount() && out.Ok(); ++i) {
    const CTrack& track = *tracks.GetAt(i);
    // The track's own chunk goes first, followed directly by one event chunk for each of its
    // streams.
    WriteTrack(out, track);
    for (int s = 0; s < track.GetStreamCount() && out.Ok(); ++s)
      WriteEvents(out, *track.GetStream(s), track, false);
  }
}

// None of these calls is checked: COut::Bytes writes nothing once the shared result holds a
// failure, and Save returns that result.
void SaveCurrent(COut& out, CSeq& seq) {
  WriteHeader(out, kVersionCurrent);
  WritePPQ(out, seq);
  WriteSongProps(out, seq);
  WriteNamedProperties(out, seq);
  WriteNotes(out, seq);
  // Without a session of this file, audio records carry their own samples.
  CAudArchive::Clear();
  // GetAudioFileReferences stops at the first archive chunk, so writing it ahead of the tracks
  // spares that scan from stepping through the event chunks.
  WriteAudioArchive(out, seq);
  WriteMarkMidi(out, seq);
  WriteTempo(out, seq);
  WriteMeterKey(out, seq);
  WriteSmpte(out, seq);
  WriteMetronome(out, seq);
  WriteEcho(out, seq, false);
  WriteMarkers(out, seq);
  WriteMachineControl(out, seq);
  WriteSyncOutPort(out, seq);
  WriteTracks(out, seq);
  const CIntToSysxBankPtrDict& banks = seq.GetSysxBanks();
  for (long i = 0; i < banks.GetCount() && out.Ok(); ++i) WriteBank(out, *banks.GetAt(i));
  out.U8(kEndMarker);
  // The session refers to this file: it ends with the save.
  CAudArchive::Clear();
}

// The track's streams merged into the scratch stream, which holds any number of events, and
// written as one chunk 18 (the reader splits it into streams of 12000 events again). A merge that
// runs out of memory fails the save: no event is left out.
void WriteMergedEvents(COut& out, const CTrack& track, CStream* scratch) {
  // The same scratch stream serves every track, so what an earlier track left must not reach this
  // one.
  scratch->RemoveAll();
  for (int s = 0; s < track.GetStreamCount() && out.Ok(); ++s) {
    const CStream& stream = *track.GetStream(s);
    if (!scratch->MergeFrom(stream, stream.GetCount(), 0)) out.Fail(CSeqFile::FileNoMemory);
  }
  if (out.Ok()) {
    // Streams are merged one after another and sorted once at the end. After a failed merge both
    // the sort and the write are skipped, so no partial event chunk is started.
    scratch->TemporalSort();
    WriteEvents(out, *scratch, track, true);
  }
  scratch->RemoveAll();
}

void SavePrevious(COut& out, CSeq& seq) {
  // A scratch song with one track and one stream to merge each track's streams in.
  CSeq* scratchSeq = CSeq::Create();
  CTrack* scratchTrack = scratchSeq ? CTrack::Create(scratchSeq, 1) : nullptr;
  // Each object is created only if the one before it exists, so the single null test below covers
  // all three. It comes before the header, so running out of memory here leaves nothing written by
  // this save.
  CStream* scratch = scratchTrack ? CStream::CreateScratch(scratchTrack, 1) : nullptr;
  if (!scratch) {
    CSeq::Destroy(scratchSeq);
    out.Fail(CSeqFile::FileNoMemory);
    return;
  }
  // Compared with SaveCurrent, this form adds the text kind map and the old meter chunk, uses the
  // short metronome chunk, and has neither an audio archive nor a sync out port chunk.
  WriteHeader(out, kVersionPrevious);
  WritePPQ(out, seq);
  WriteSongProps(out, seq);
  WriteNamedProperties(out, seq);
  WriteNotes(out, seq);
  WriteTextKindMap(out);
  WriteMarkMidi(out, seq);
  WriteTempo(out, seq);
  WriteOldMeter(out, seq);
  WriteMeterKey(out, seq);
  WriteSmpte(out, seq);
  WriteShortMetronome(out, seq);
  WriteEcho(out, seq, true);
  WriteMarkers(out, seq);
  WriteMachineControl(out, seq);
  const CIntToTrackPtrDict& tracks = seq.GetTracks();
  for (long i = 0; i < tracks.GetCount() && out.Ok(); ++i) {
    const CTrack& track = *tracks.GetAt(i);
    WriteOldTrack(out, track);
    WriteTrackName(out, track);
    scratchTrack->SetTrackNumber(track.GetTrackNumber());
    // The real track is passed as the owner, so the merged events are written under its number,
    // port and channel and not under those of the scratch track.
    WriteMergedEvents(out, track, scratch);
    WriteTrackProps(out, track);
  }
  // The scratch stream is no track's: it goes on its own.
  CStream::Destroy(scratch);
  CSeq::Destroy(scratchSeq);
  const CIntToSysxBankPtrDict& banks = seq.GetSysxBanks();
  for (long i = 0; i < banks.GetCount() && out.Ok(); ++i) {
    const CSysxBank& bank = *banks.GetAt(i);
    // Banks with other numbers are left out without a failure: 255 is written, 256 is not.
    if (bank.GetNumber() >= 0 && bank.GetNumber() <= 255) WritePreviousBank(out, bank);
  }
  out.U8(kEndMarker);
}

// ANSI lower case (Windows-1252).
void AnsiLowerInPlace(char* text) {
  // The bytes are read as unsigned because plain char may be signed, and then 0xC0 would compare
  // as a negative number. A null text is accepted and left alone.
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); p && *p; ++p) {
    unsigned char c = *p;
    // Upper and lower case lie 0x20 apart in these ranges: 0xC4 becomes 0xE4. 0xD7 is the
    // multiplication sign, not a letter, and is kept. The letters at 0x8A, 0x8C and 0x8E lie only
    // 0x10 below their lower case, and 0x9F has its partner at 0xFF.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
      *p = static_cast<unsigned char>(c + 0x20);
    else if (c == 0x8A || c == 0x8C || c == 0x8E)
      *p = static_cast<unsigned char>(c + 0x10);
    else if (c == 0x9F)
      *p = 0xFF;
  }
}

// Adds a lower-case copy of s to refs and leaves s unchanged. On success the array holds the only
// pointer to the copy, so whoever owns refs must delete it; on failure the copy is deleted here
// and 0 is returned.
int AppendLower(CStringPtrArray& refs, const CString* s) {
  CString* copy = new (std::nothrow) CString;
  if (!copy) return 0;
  if (!copy->SetText(s ? s->m_pchData : nullptr) || !refs.Add(copy)) {
    delete copy;
    return 0;
  }
  // The array already holds this same object, so lowering its text now changes the entry too.
  AnsiLowerInPlace(copy->m_pchData);
  return 1;
}

// The array stores bare pointers, so the strings are deleted before it is emptied. Use it only on
// arrays that own their strings.
void DeleteAll(CStringPtrArray& strings) {
  for (long i = 0; i < strings.GetCount(); ++i) delete strings.GetAt(i);
  strings.RemoveAll();
}

}  // namespace

// Entry points -----------------------------------------------------------------------------------

CSeq::FILERESULT CSeq::Load(CFile& file, const char* pathName, CSeqLoadReport* report) {
  return CSeqFile::Load(*this, file, pathName, report);
}

CSeq::FILERESULT CSeq::Save(CFile& file) { return CSeqFile::Save(*this, file); }

CSeq::FILERESULT CSeq::GetAudioFileReferences(CFile& file, CStringPtrArray& refs, int bBoth) {
  return CSeqFile::GetAudioFileReferences(file, refs, bBoth);
}

CSeqFile::FILERESULT CSeqFile::Load(CSeq& seq, CFile& file, const char* pathName,
                                    CSeqLoadReport* report) {
  AudGetLastError(nullptr);
  if (report) report->Clear();
  FILERESULT result = FileOk;
  CPtrToPtrDict* loops = SysNew<CPtrToPtrDict>(16, 0);
  int audioWarning = 0, loopWarning = 0;
  if (!loops) result = FileNoMemory;
  // The song need not begin at offset 0: the emptiness test and the rewinds below are all relative
  // to this position.
  const LONG start = result == FileOk ? file.GetPosition() : 0;
  if (start < 0) SetResult(result, FileReadError);
  if (result == FileOk) {
    const LONG end = file.Seek(0, CFile::end);
    if (end < 0 || file.Seek(start, CFile::begin) != start) {
      SetResult(result, FileReadError);
    } else if (end == start) {
      // An empty file gives the same result as an unreadable one; only the report, when the caller
      // passed one, tells them apart.
      SetResult(result, FileReadError);
      if (report) report->Fail(CSeqLoadReport::Empty, start, 0, "the file is empty");
    }
  }
  if (result == FileOk) {
    // This is only a look ahead. The file goes back to start afterwards, and ReadNative reads the
    // header a second time. A foreign signature gives version 0 with the result still FileOk,
    // which is how a MIDI file reaches the last branch below.
    WORD version = ReadHeader(file, result);
    if (file.Seek(start, CFile::begin) != start) SetResult(result, FileWriteError);
    int type = -1;
    if (result == FileOk) {
      if (version == kVersionCurrent)
        type = TypeNative;
      else if (version == kVersionPrevious)
        type = TypeNativePrevious;
      else
        type = TypeMidi1;  // or not a song: the reader tells
    }
    if (result == FileOk) {
      if (type == TypeNative || type == TypeNativePrevious) {
        // The reader holds a reference to result, so a failure in a chunk reader appears here
        // without being handed back.
        CIn in(file, result);
        CLoadContext ctx(seq, in);
        ctx.m_pszPathName = pathName;
        ctx.m_pLoopTable = loops;
        ReadNative(ctx);
        // Loop counts are gathered while the chunks are read and applied only now, when the events
        // they repeat have been read. The call does not depend on the load having succeeded.
        if (!loops->IsEmpty()) ExpandTrackLoops(ctx);
        audioWarning = ctx.m_bAudioWarning;
        loopWarning = ctx.m_bLoopWarning;
      } else {
        LoadHalvorinMid(file, seq, &result, report);
      }
    }
  }
  // Warnings replace only a clean result, so a failure is never hidden. If both warnings are set,
  // the caller sees just the audio one.
  if (result == FileOk) {
    if (audioWarning)
      result = FileAudioWarning;
    else if (loopWarning)
      result = FileLoopWarning;
  }
  delete loops;
  return result;
}

CSeqFile::FILERESULT CSeqFile::Save(CSeq& seq, CFile& file) {
  AudGetLastError(nullptr);
  FILERESULT result = FileOk;
  COut out(file, result);
  // ReadNative sets this type on loading, so a native song goes back into the form it came from
  // unless the type was changed since. An unknown type writes nothing and gives FileNotSong.
  switch (seq.m_nFileType) {
    case TypeNative: SaveCurrent(out, seq); break;
    case TypeNativePrevious: SavePrevious(out, seq); break;
    case TypeMidi0: SaveHalvorinMid0(file, seq, &result); break;
    case TypeMidi1: SaveHalvorinMid1(file, seq, &result); break;
    default: result = FileNotSong; break;
  }
  return result;
}

// Has its own entry point because no file type in Save leads to the RIFF form; the song's
// m_nFileType is neither read nor changed here.
CSeqFile::FILERESULT CSeqFile::SaveRiffMidi(CSeq& seq, CFile& file) {
  AudGetLastError(nullptr);
  FILERESULT result = FileOk;
  SaveHalvorinRmid(file, seq, &result);
  return result;
}

CSeqFile::FILERESULT CSeqFile::GetAudioFileReferences(CFile& file, CStringPtrArray& refs,
                                                      int bBoth) {
  AudGetLastError(nullptr);
  FILERESULT result = FileOk;
  WORD version = ReadHeader(file, result);
  if (result != FileOk) return result;
  if (version == kVersionPrevious) return FileOk;  // such files keep their audio inside
  if (version != kVersionCurrent) return FileNotSong;
  // Built after the header was read, so it starts at the first chunk and needs no Resync, unlike
  // the reader in ReadNative.
  CIn in(file, result);
  while (in.Ok()) {
    int id;
    if (!in.U8(&id) || id == kEndMarker) break;
    CChunkIn chunk;
    if (!BeginChunk(in, &chunk)) break;
    if (id == kAudioArchive) {
      CStringPtrArray paths, names;
      CAudArchive::GetFileRefs(in.File(), paths, names);
      // The null pointer drops the lost-audio warning; only real failures reach the result.
      MapAudioStatus(result, nullptr);
      for (long i = 0; i < paths.GetCount(); ++i) {
        // Entry i of both arrays belongs together, and the name goes in before its path: two files
        // give name 0, path 0, name 1, path 1. A path without a matching name is still added.
        if (bBoth && i < names.GetCount() && !AppendLower(refs, names.GetAt(i)))
          SetResult(result, FileNoMemory);
        if (!AppendLower(refs, paths.GetAt(i))) SetResult(result, FileNoMemory);
      }
      DeleteAll(paths);
      DeleteAll(names);
      // The archive code moved the file itself, and EndChunk compares the reader's position with
      // the chunk's end, so that position has to be refreshed first.
      in.Resync();
      EndChunk(in, chunk);
      break;
    }
    // Other chunks are passed over by their length, without reading their bodies.
    EndChunk(in, chunk);
  }
  return result;
}
