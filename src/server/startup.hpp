// The process entry: runtime, logging, command line, configuration, banner,
// then the server assembly. Kept out of main.cpp so that tests link it.
#pragma once

#include <string>

namespace gravlin {

// Runs the process and returns its exit status (0 help, 1 failed start-up,
// 2 command line rejected, 101 runtime not created). Serving never returns.
int run_main(int argc, char** argv);

// `value` as the shortest decimal text that reads back as the same number,
// never with an exponent: 10, 0.5, 2.25, NaN, inf, -inf.
std::string format_gb(double value);

}  // namespace gravlin
