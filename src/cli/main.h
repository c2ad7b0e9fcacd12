// The entry point: one run performs one command.
#pragma once

namespace vrel {

int runMain(int argc, char** argv);

}  // namespace vrel
