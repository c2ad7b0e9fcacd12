/*
 * Passes the command line to runMain, whose result becomes the exit status.
 */
#include "cli/main.h"

int main(int argc, char** argv) { return vrel::runMain(argc, argv); }
