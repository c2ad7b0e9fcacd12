/*
 * Runs checkTreePath over one table that pairs each path with its exact error text, or with
 * nullptr where the path must pass. Names that merely contain dots, such as "..a" and "b..", pass,
 * while whole elements "." and ".." are refused.
 */
#include "transfer/tree_path.h"

#include <string>

#include <gtest/gtest.h>

namespace vrel {
namespace {

TEST(TreePath, EachRule) {
  // These lie on either side of the element limit, which counts bytes. The last case has 4096
  // bytes, one over the path limit; its second element of 3995 bytes is too long as well, but the
  // error for the whole path wins.
  const std::string e255(255, 'e'), e256(256, 'e');
  struct Case {
    std::string path;
    const char* error;  // nullptr: safe
  } cases[] = {
      {"photos/2024/a.jpg", nullptr},
      {"photos", nullptr},
      {"ph\xc3\xb6tos/\xe2\x82\xac.txt", nullptr},
      {"photos/..a/b..", nullptr},
      {"photos/" + e255, nullptr},
      {"", "the path is empty"},
      {"/etc/passwd", "the path is absolute"},
      {"a//b", "the path has an empty element"},
      {"a/", "the path has an empty element"},
      {"./a", "the path has a \".\" element"},
      {"a/..", "the path has a \"..\" element"},
      {"a/" + e256, "an element of the path is longer than 255 bytes"},
      {"a\\b", "the path holds a backslash"},
      {std::string("a\0b", 3), "the path holds a control character"},
      {"a\nb", "the path holds a control character"},
      {"a\x7f", "the path holds a control character"},
      {"a\xc2\x9b", "the path holds a control character"},
      {std::string(4096, 'a').replace(100, 1, "/"), "the path is longer than 4095 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status st = checkTreePath(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // A path wrongly accepted ends the test here, before error() is read from a success.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vrel
