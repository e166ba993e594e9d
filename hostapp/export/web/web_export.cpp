/*
 * Joins the status board and the pages into one export: polled plants get their sinks from the
 * board, the listener gets its routes from the pages, and both are given the context's clock.
 * Nothing is made when the settings name no metrics listener.
 */
#include "hostapp/export/web/web_export.h"

#include "hostapp/export/web/status_board.h"
#include "hostapp/export/web/status_pages.h"

namespace hostapp {

namespace {

class WebExport : public Export {
public:
    explicit WebExport(const ExportContext& c)
        : console_(c.console), board_(c.site, c.clock), pages_(board_, StatusPageSettings{}, c.clock) {
        board_.setHealth(c.health);
    }

    EventSink* plant(const std::string& name, double intervalS, AlarmTracker& tracker) override {
        return &board_.plant(name, intervalS, tracker);
    }
    void removePlant(const std::string& name) override { board_.removePlant(name); }
    void addRoutes(HttpListener& listener) override { pages_.addRoutes(listener); }
    void setHistory(const std::string& path) override { pages_.setHistory(path); }
    void served(const std::string& url) override { console_.notice("status", "status page on " + url + "/"); }

private:
    EventSink& console_;
    // Declared before pages_, which holds a reference to it: the board is built first and
    // destroyed after them.
    StatusBoard board_;
    StatusPages pages_;
};

}  // namespace

std::unique_ptr<Export> make_web_export(const ExportContext& context) {
    // The pages are served where the metrics are.
    if (context.settings.metricsListen.empty()) return nullptr;
    return std::make_unique<WebExport>(context);
}

}  // namespace hostapp
