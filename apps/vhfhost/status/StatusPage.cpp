#include "apps/vhfhost/status/StatusPage.h"

// Generated at build time from status/page (status.html with its stylesheet and script).
#include "StatusPageData.h"

namespace vhfhost {

const std::string_view kStatusPage(page::kBytes, sizeof(page::kBytes) - 1);

}  // namespace vhfhost
