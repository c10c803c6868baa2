/*
 * Caps the memory pools, then passes the arguments after the program name and the standard streams
 * to Main, whose result becomes the exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "process/command_line.h"

int main(int argc, char** argv) {
  tallywick::platform::LimitMemoryPools();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tallywick::Main(args, stdout, stderr);
}
