// The status pages on the listener the metrics are served from: what every
// plant reports now, and its history.
#pragma once

#include "hostapp/export/export.h"

namespace hostapp {

std::unique_ptr<Export> make_web_export(const ExportContext& context);

}  // namespace hostapp
