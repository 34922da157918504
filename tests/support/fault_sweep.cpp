/*
 * Compares two text pictures and, when they differ, builds a test failure showing the first
 * differing line with a little context.
 */
#include "support/fault_sweep.h"

#include <sstream>
#include <vector>

namespace sweep {

::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    std::stringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  std::vector<std::string> a = lines(got), b = lines(want);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  // Here i is the first differing index, or the shorter length when one picture begins the other;
  // in that case the shorter side prints no lines.
  r << "pictures differ at line " << (i + 1) << " (" << a.size() << " lines vs " << b.size()
    << ")\n";
  if (i > 0) r << "    " << a[i - 1] << "\n";
  for (std::size_t k = i; k < i + 3 && k < a.size(); ++k) r << "  - " << a[k] << "\n";
  for (std::size_t k = i; k < i + 3 && k < b.size(); ++k) r << "  + " << b[k] << "\n";
  return r;
}

}  // namespace sweep
