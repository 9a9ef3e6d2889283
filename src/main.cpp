/*
 * Prints the one line "mivo" and exits with status 0.
 */
#include <cstdio>
int main() { std::puts("mivo"); return 0; }
