#pragma once

#include <string>
#include <string_view>

namespace zuzudaz {

// Replaces one of the daemon's data files whole: the bytes go to `path` + ".tmp", made fresh for
// this write (an older temporary file, or a link in its place, is removed first; the new one is
// created exclusively, never through a link, with mode 0600), synced, and renamed over `path`.
// When any step fails the old file stays as it was, the temporary file is removed, and the
// result is false.
bool replaceDataFile(const std::string& path, std::string_view data);

}  // namespace zuzudaz
