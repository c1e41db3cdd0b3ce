#include "engine/pkg/version/version.h"
