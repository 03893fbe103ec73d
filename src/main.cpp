/*
 * Program entry point: passes the arguments to korvane_main and returns its status.
 */
#include "app/startup.h"

int main(int argc, char **argv) { return korvane_main(argc, argv); }
