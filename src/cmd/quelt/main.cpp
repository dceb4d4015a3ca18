#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quelt/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = quelt::cmdquelt::Run(args, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
