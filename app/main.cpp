/*
 * Passes the arguments, program path first, to app_main and returns its exit code.
 */
#include <string>
#include <vector>

#include "app/run.hpp"

int main(int argc, char** argv) { return mivo::app::app_main(std::vector<std::string>(argv, argv + argc)); }
