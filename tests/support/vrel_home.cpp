/*
 * Saves and restores environment variables around a test, and writes the records a test needs
 * through a lazily built local state. SetUp has to point VREL_HOME into the test's directory
 * before that state is first asked for, because it is built once from the environment and then
 * shared by the write helpers until it is reset.
 */
#include "support/vrel_home.h"

#include <cstdlib>
#include <ctime>

#include "storage/config.h"

namespace vrel::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, since setenv may invalidate the pointer getenv
  // returned.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // A test that changed TZ must not leave the old zone cached.
  tzset();
}

void EnvGuard::set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void EnvGuard::unset(const char* name) { ::unsetenv(name); }

UserDirs userDirsOfProcess() {
  // An unset variable and an empty one both come back as an empty string.
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  return {get("VREL_HOME"), get("XDG_CONFIG_HOME"), get("HOME")};
}

LocalState& VrelHomeTest::local() {
  if (!local_) local_.emplace(userDirsOfProcess());
  return *local_;
}

void VrelHomeTest::SetUp() {
  home_ = dir_.file("vrel-home");
  EnvGuard::set("VREL_HOME", home_);
  EnvGuard::set("HOME", dir_.file("user"));
}

void VrelHomeTest::writeConfig(const std::string& relay_url, const std::string& download_dir) {
  Config c = defaultConfig(local().home());
  c.ServerURL = relay_url;
  if (!download_dir.empty()) c.DownloadDir = download_dir;
  auto st = saveConfig(local(), c);
  // A failed ASSERT_TRUE returns from this helper alone; the calling test runs on unless it checks
  // for a fatal failure.
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

void VrelHomeTest::writeAccount(const Account& account) {
  auto st = saveAccount(local(), account);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

void VrelHomeTest::writeIdentities(const std::vector<Identity>& identities) {
  auto st = saveIdentities(local(), identities);
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

}  // namespace vrel::testing
