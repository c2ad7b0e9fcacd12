// A private data directory for each test: VREL_HOME (and HOME) point into a
// fresh temporary directory, every variable a test may touch is restored
// afterwards, and the usual records can be written in one call. Also
// captures what a command prints.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account.h"
#include "identity/identity.h"
#include "storage/local_state.h"
#include "support/test_support.h"

namespace vrel::testing {

// Sets (or, with nullptr, unsets) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Restores the named variables on destruction, whatever happened to them.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<const char*> names = {"VREL_HOME", "HOME", "XDG_CONFIG_HOME",
                                                       "TZ"});
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  static void set(const char* name, const std::string& value);
  static void unset(const char* name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// VREL_HOME, XDG_CONFIG_HOME and HOME as they are now, read as the front end
// reads them.
UserDirs userDirsOfProcess();

// The fixture: VREL_HOME = <dir>/vrel-home (not created yet), HOME =
// <dir>/user; both restored after the test.
class VrelHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string homeFile(const std::string& name) const { return home_ + "/" + name; }

  // The local state of one run for the environment as it was when first
  // asked for; newRun() forgets it, as the next vrel process would.
  LocalState& local();
  void newRun() { local_.reset(); }

  // vrel.toml: the defaults with the relay URL (and download directory).
  void writeConfig(const std::string& relay_url, const std::string& download_dir = "");
  void writeAccount(const Account& account);
  void writeIdentities(const std::vector<Identity>& identities);
  // Forgets which transfers were received, so the same one can be received
  // again as if new (tests that run one transfer through several cases).
  void forgetReceivedTransfers() { std::remove(homeFile("received.dat").c_str()); }

  EnvGuard env_;
  TempDir dir_;
  std::string home_;
  std::optional<LocalState> local_;
};

// Standard output of fn.
inline std::string captureStdout(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace vrel::testing
