// The program entry: picks the subcommand from the first argument and runs it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quelt::cmdquelt {

// Runs the program with argv (argv[0] is the program name) and returns the exit status.
// Normal output goes to out, usage and errors to err.
int Run(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err);

// The usage text, written to err.
void printUsage(std::FILE* err);

}  // namespace quelt::cmdquelt
