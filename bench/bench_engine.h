// The engine opened for a benchmark or a generator: the virtual MIDI driver (nothing is played
// on a real device) and settings in a temporary folder of its own, removed again at the end.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/seq_open.h"
#include "platform/system/midi.h"

namespace benchenv {

class Engine {
 public:
  Engine() {
    char dir[] = "/tmp/virivu-bench-XXXXXX";
    if (mkdtemp(dir)) {
      m_dir = dir;
      setenv("VIRIVU_CONFIG_DIR", dir, 1);
    }
    sysmidi::UseDriver("virtual");
    m_bOpen = SeqOpen(nullptr) == SEQOPEN_OK;
  }
  ~Engine() {
    if (m_bOpen) SeqClose();
    sysmidi::Shutdown();
    if (!m_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(m_dir, ignored);
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  bool Ok() const { return m_bOpen; }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
  bool m_bOpen = false;
};

}  // namespace benchenv
