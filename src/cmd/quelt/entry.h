// The program entry: picks the subcommand from the first argument and runs it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::cmdquelt {

// Runs the program with argv (argv[0] is the program name) and returns the exit status.
// Normal output goes to out, usage and errors to err, in the language of the process environment
// (localization::TextLanguage), read once at the start.
int Run(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err);
// The same, with texts in language (a tag of localization::kLanguageTags).
int Run(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err,
        std::string_view language);

// The usage text in language, written to err.
void printUsage(std::FILE* err, std::string_view language);

}  // namespace quelt::cmdquelt
