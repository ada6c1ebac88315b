/*
 * Program entry: hands the arguments to run_cache_tool and exits with its result.
 */
#include "tool/tool.hpp"

int main(int argc, char** argv) { return gravlin::cachetool::run_cache_tool(argc, argv); }
