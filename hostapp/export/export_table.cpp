// The table of export kinds: one row each.
#include "hostapp/export/export.h"
#include "hostapp/export/control/control_export.h"
#include "hostapp/export/metrics/metrics_export.h"
#include "hostapp/export/mqtt/mqtt_export.h"
#include "hostapp/export/notify/notify_export.h"
#include "hostapp/export/snmp/snmp_export.h"
#include "hostapp/export/web/web_export.h"

namespace hostapp {

// The order of the rows is behaviour: sinks get each event, and routes are added, in this order.
// Built at the first call and kept until the program ends, so callers may hold the reference.
const std::vector<ExportKind>& export_kinds() {
    // Each row fills ExportKind by position, so a field added there must be added at the same
    // place in every row. The status pages have no key of their own: their schema, apply and
    // checkLine are null, and a caller must test these before calling them.
    static const std::vector<ExportKind> kinds = {
        {"mqtt", "mqtt", mqtt_schema, "the MQTT broker the plant's data and alarms go to", apply_mqtt, mqtt_check_line,
         make_mqtt_export},
        {"metrics", "metrics_listen", metrics_listen_schema, "where Prometheus scrapes the metrics, ADDRESS:PORT",
         apply_metrics_listen, metrics_check_line, make_metrics_export},
        {"notify", "notify", notify_schema,
         "the program run on every alarm raised or cleared and plant line lost or restored", apply_notify,
         notify_check_line, make_notify_export},
        {"status pages", "", nullptr, "", nullptr, nullptr, make_web_export},
        {"control socket", "control_socket", control_socket_schema,
         "the Unix socket zemp-ctl asks, PATH or {\"path\", \"group\"}", apply_control_socket, control_check_line,
         make_control_export},
        {"snmp", "snmp", snmp_schema,
         "the site's snmpd this zemp-host serves its objects and sends its notifications through, as an AgentX "
         "subagent",
         apply_snmp, snmp_check_line, make_snmp_export},
    };
    return kinds;
}

}  // namespace hostapp
