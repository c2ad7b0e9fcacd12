// A private data directory of its own for each test (VREL_HOME), and
// capture of what a command prints.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vrel::testing {

class VrelHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/vrel-home";
    setenv("VREL_HOME", home_.c_str(), 1);
  }
  void TearDown() override { unsetenv("VREL_HOME"); }

  std::string homeFile(const std::string& name) const { return home_ + "/" + name; }

  TempDir dir_;
  std::string home_;
};

// Standard output of fn.
inline std::string captureStdout(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace vrel::testing
