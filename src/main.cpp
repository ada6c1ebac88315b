/*
 * Program entry point, which returns run_main's result as the exit status.
 */
#include "server/startup.hpp"

int main(int argc, char** argv) { return gravlin::run_main(argc, argv); }
