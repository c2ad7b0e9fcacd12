#include "cli/main.h"

#include <cstdio>

namespace vrel {

int runMain(int, char**) {
  std::puts("Vrel");
  return 0;
}

}  // namespace vrel
