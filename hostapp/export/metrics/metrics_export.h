// Metrics for Prometheus on the listener ("metrics_listen"): /metrics and /healthz.
#pragma once

#include "hostapp/export/export.h"

namespace hostapp {

std::unique_ptr<Export> make_metrics_export(const ExportContext& context);
std::string metrics_check_line(const NorthboundSettings& settings, const std::string& site);

}  // namespace hostapp
