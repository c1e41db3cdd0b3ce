/*
 * Passes the process arguments, program name included, to omctl's Main.
 */
#include "pkg/cmd/omctl/omctl.h"

int main(int argc, char** argv) { return ombrix::cmd::omctl::Main({argv, argv + argc}); }
