// The explicit instantiations that the record headers declare extern in the test units
// (platform/core/record_instances.h), compiled once, unoptimised as the test units are, for the
// test executables only: the optimised library units inline their own. The dynamic records here,
// the static ones in static_instances.cpp: one unit for both took 25 CPU-s.
#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/dynamic/instances.h"

OMBRIX_DYNAMIC_RECORD_INSTANCES()
