// Gives each storage test its own private data directory through VREL_HOME
// and restores the variables it touches afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace vrel::testing {

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : {"VREL_HOME", "HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Permission bits of a path, or -1 when it cannot be stat'ed.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A test with VREL_HOME pointing at <tmp>/home (not created yet).
class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    EnvGuard::set("VREL_HOME", home_);
    EnvGuard::set("HOME", tmp_.file("user"));
  }
  std::string file(const std::string& name) const { return home_ + "/" + name; }

  EnvGuard env_;
  TempDir tmp_;
  std::string home_;
};

}  // namespace vrel::testing
