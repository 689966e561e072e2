// Names editors, browsers and archivers give a file they are about to rename: the new file goes
// out only after a quiet period, so that the rename that usually follows at once (an editor's
// save over the document, a download taking its final name) finds it not yet sent, and the
// server gets one new version instead of a new file, its deletion and the version. Pure.
#pragma once

#include <string_view>

namespace fp::host {

// Hidden names (".doc.txt.swp", ".goutputstream-X"), backups and autosaves ("doc~", "#doc#",
// "~$doc"), a database's rollback journal ("x.db-journal"), and the usual temporary and
// partial-download extensions.
bool looksTemporary(std::string_view name);

}  // namespace fp::host
