// Whole-file reads and writes for tests, through open/read/write as any program does (so they
// also show what a mount answers). Stateless; any thread.
#pragma once

#include <fcntl.h>

#include <string>

namespace wendra::test {

// 0 and the whole file in `out`, or the errno of open or read.
int readFile(const std::string& path, std::string& out);
// The whole file, or "<errno N>" when it cannot be read, so that a comparison shows why.
std::string contents(const std::string& path);
// Writes `bytes` with one open, writes until done, and closes; any failure fails the test.
void writeFile(const std::string& path, const std::string& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC);

}  // namespace wendra::test
