// The floor for Standard MIDI File loading and saving: the least work any reader or writer must
// do. Decode walks every track chunk into a flat array of events (absolute tick, track, status,
// data bytes, and meta or system-exclusive bodies as views into the file); Encode writes that
// array back as a file with running status. No model, no pairing of notes, no checks beyond
// staying inside the buffer. The engine's load and save are measured against these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace smffloor {

struct Event {
  std::uint32_t tick;
  std::uint16_t track;
  std::uint8_t status, type;  // type: the meta type for 0xFF
  std::uint8_t d1, d2;
  std::uint32_t at, length;  // the body of a meta or system-exclusive event in the file
};

struct Song {
  std::uint16_t format = 1, division = 480, tracks = 0;
  std::vector<Event> events;  // track by track, each in file order
};

inline std::uint32_t Vlq(const std::uint8_t* p, std::size_t n, std::size_t* i) {
  std::uint32_t v = 0;
  while (*i < n) {
    std::uint8_t b = p[(*i)++];
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return v;
}

inline bool Decode(const std::uint8_t* p, std::size_t n, Song* song) {
  if (n < 14) return false;
  song->format = std::uint16_t(p[8] << 8 | p[9]);
  song->division = std::uint16_t(p[12] << 8 | p[13]);
  song->events.clear();
  song->tracks = 0;
  for (std::size_t at = 14; at + 8 <= n;) {
    std::size_t len = std::size_t(p[at + 4]) << 24 | std::size_t(p[at + 5]) << 16 |
                      std::size_t(p[at + 6]) << 8 | p[at + 7];
    std::size_t i = at + 8, end = i + len < n ? i + len : n;
    std::uint32_t tick = 0;
    std::uint8_t running = 0;
    while (i < end) {
      tick += Vlq(p, end, &i);
      Event e{tick, song->tracks, 0, 0, 0, 0, 0, 0};
      if (i < end && (p[i] & 0x80)) running = p[i++];
      e.status = running;
      if (running == 0xFF || running == 0xF0 || running == 0xF7) {
        if (running == 0xFF && i < end) e.type = p[i++];
        e.length = Vlq(p, end, &i);
        e.at = std::uint32_t(i);
        i += e.length;
        running = 0;
      } else {
        e.d1 = i < end ? p[i++] : 0;
        if ((running & 0xE0) != 0xC0) e.d2 = i < end ? p[i++] : 0;
      }
      song->events.push_back(e);
    }
    ++song->tracks;
    at = end;
  }
  return true;
}

inline void PutVlq(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[5];
  int k = 0;
  do b[k++] = std::uint8_t(v & 0x7F);
  while ((v >>= 7) && k < 5);
  while (k > 1) out.push_back(std::uint8_t(b[--k] | 0x80));
  out.push_back(b[0]);
}

inline void Encode(const Song& song, const std::uint8_t* bodies, std::vector<std::uint8_t>* file) {
  std::vector<std::uint8_t>& out = *file;
  out.clear();
  const std::uint8_t head[14] = {'M',
                                 'T',
                                 'h',
                                 'd',
                                 0,
                                 0,
                                 0,
                                 6,
                                 std::uint8_t(song.format >> 8),
                                 std::uint8_t(song.format),
                                 std::uint8_t(song.tracks >> 8),
                                 std::uint8_t(song.tracks),
                                 std::uint8_t(song.division >> 8),
                                 std::uint8_t(song.division)};
  out.insert(out.end(), head, head + 14);
  std::size_t e = 0;
  for (std::uint16_t t = 0; t < song.tracks; ++t) {
    const std::size_t start = out.size();
    out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    std::uint32_t last = 0;
    std::uint8_t running = 0;
    for (; e < song.events.size() && song.events[e].track == t; ++e) {
      const Event& v = song.events[e];
      PutVlq(out, v.tick - last);
      last = v.tick;
      if (v.status != running || v.status >= 0xF0) out.push_back(v.status);
      running = v.status >= 0xF0 ? 0 : v.status;
      if (v.status >= 0xF0) {
        if (v.status == 0xFF) out.push_back(v.type);
        PutVlq(out, v.length);
        out.insert(out.end(), bodies + v.at, bodies + v.at + v.length);
      } else {
        out.push_back(v.d1);
        if ((v.status & 0xE0) != 0xC0) out.push_back(v.d2);
      }
    }
    const std::size_t len = out.size() - start - 8;
    for (int k = 0; k < 4; ++k) out[start + 4 + std::size_t(k)] = std::uint8_t(len >> (24 - 8 * k));
  }
}

}  // namespace smffloor
