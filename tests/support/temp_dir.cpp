/*
 * Gives each test a fresh, uniquely named directory and deletes it with its contents on
 * destruction.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "virivu-test-XXXXXX").string();
  if (char* p = mkdtemp(tmpl.data())) m_path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}
