/*
 * Hands the process arguments to Main as strings and returns its status.
 */
#include "pkg/cmd/ombrix/ombrix.h"

int main(int argc, char** argv) { return ombrix::cmd::ombrix::Main({argv, argv + argc}); }
