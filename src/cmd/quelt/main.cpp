#include <cstdio>
#include <string_view>

#include "cmd/quelt/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", quelt::cmdquelt::Version());
    return 0;
  }
  return 0;
}
