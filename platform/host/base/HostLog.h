// The host's log: one line per event, each prefixed with the UTC time and the domain.
// Whatever the domain and message carry, each stays one line (see LogText.h). Lines go to
// standard error until logToFile names a file; from then on they are appended to that file
// (created 0600), which is set aside as <file>.old once it passes 2,000,000 bytes, so the log
// never takes more than twice that. Thread-safe; lines are never interleaved.
#pragma once

#include <string>
#include <string_view>

namespace fp::host {

void hostLog(std::string_view domain, std::string_view message);
// Where the following lines go.
void logToFile(std::string path);

}  // namespace fp::host
