// Helpers of the dset command's tests: what a stream received.
#ifndef DSET_CLI_TESTS_CLI_TESTUTIL_H
#define DSET_CLI_TESTS_CLI_TESTUTIL_H

#include <cstdio>
#include <string>

namespace clitest {

// Everything written to `f` (a tmpfile) so far.
inline std::string Slurp(FILE *f) {
  std::fflush(f);
  std::string text;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

}  // namespace clitest

#endif  // DSET_CLI_TESTS_CLI_TESTUTIL_H
