// The static records' explicit instantiations (dynamic_instances.cpp).
#include "engine/pkg/config/static/instances.h"
#include "engine/pkg/config/static/static_config.h"

OMBRIX_STATIC_RECORD_INSTANCES()
