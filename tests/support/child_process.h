#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Runs a program as a child process and reads back what it cost.
namespace quillora::testing {

struct ChildRun {
    int exit_code = -1;            // -1 when the child was ended by a signal
    std::string output;            // its standard output
    std::size_t peak_rss_kib = 0;  // the child's own peak resident memory
    double seconds = 0;            // wall time from start to exit
};

// `argv[0]` is the program's path. A nonzero `address_space_limit` bounds the
// child's address space, so a runaway child fails instead of taking the machine.
ChildRun run_measured(const std::vector<std::string>& argv, std::size_t address_space_limit = 0);

// This executable's own path, for tests that run themselves as the child.
std::string own_executable();

}  // namespace quillora::testing
