// The host's log: one line per event on standard error (the journal under systemd), each
// prefixed with the UTC time and the domain. Whatever the domain and message carry, each stays
// one line (see LogText.h). Thread-safe; lines are never interleaved.
#pragma once

#include <string_view>

namespace fp::host {

void hostLog(std::string_view domain, std::string_view message);

}  // namespace fp::host
