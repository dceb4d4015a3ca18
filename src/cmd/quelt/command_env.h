// What a subcommand talks to: its standard streams, the language of its texts and the
// environment it reads. The entry passes the process's own; tests pass files and a map.
#pragma once

#include <cstdio>
#include <string>

#include "base/file.h"

namespace quelt::cmdquelt {

struct CommandEnv {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // A tag of localization::kLanguageTags.
  std::string language = "en-US";
  EnvLookup env = LookupEnv;
};

}  // namespace quelt::cmdquelt
