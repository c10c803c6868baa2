#include <cstdio>
#include <string>
#include <vector>

#include "process/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tallywick::Main(args, stdout, stderr);
}
