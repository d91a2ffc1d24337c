#pragma once

#include <vector>

#include "core/os_string.hpp"

// The program's body. The platform's entry point (main or wmain) calls it with the
// arguments after the program name and exits the process with its result.
int program_main(std::vector<zarn::core::OsString> args);
