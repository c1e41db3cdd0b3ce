// Domain as it is kept inside certificate records: JSON keys "main" and "sans".
#include "engine/pkg/config/parser/field_impl.h"
#include "pkg/tlsutil/tlsutil.h"

namespace ombrix::tlsutil {

OMBRIX_DESCRIBE(Domain, "tlsutil.Domain",
                .Field<&Domain::Main>("Main", {.key = "main"}).Field<&Domain::SANs>("SANs", {.key = "sans"}))

}  // namespace ombrix::tlsutil
