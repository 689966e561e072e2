// Temporary folders for tests: a fresh folder removed with everything in it when the object
// goes, and a temporary home that the environment (HOME, the XDG folders) points into while
// it lives. Not thread-safe; the home changes the process's environment.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace wendra::test {

class TempDir {
public:
    // A new folder "<prefix>-XXXXXX" in the system's temporary folder.
    explicit TempDir(const std::string& prefix = "wendra-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A fresh temporary directory removed with the object; HOME and the XDG folders point
// into it while it lives, so the shared container and state never touch the real home.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::string& path() const { return folder_.path(); }

private:
    TempDir folder_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace wendra::test
