// Where a command's human lines go. The command's output sink
// (context/output.h) is the one implementation: it writes them, or drops
// them under -json, so code below the context can print without knowing
// which.
#pragma once

#include <string_view>

namespace vrel {

class TextSink {
 public:
  // Writes `text` at once (flushed), unless human lines are off.
  virtual void write(std::string_view text) = 0;

 protected:
  ~TextSink() = default;
};

}  // namespace vrel
