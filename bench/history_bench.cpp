// Packs a history's records into runs at once, as zemp-host does bit by bit in
// its idle time, and tells the room its records take before and after.
// Usage: zemp_history_bench pack FILE
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <sqlite3.h>

#include "hostapp/history/history_prune.h"
#include "hostapp/history/history_store.h"

using namespace hostapp;

namespace {

// Gives -1 when the file cannot be opened or the count fails, and the error text is dropped, so a
// failed measurement shows up as -1 in the printed result. The read-only open does not create a
// missing file.
long long used(const std::string& path) {
    sqlite3* db = nullptr;
    long long bytes = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        std::int64_t n = 0;
        std::string error;
        if (HistoryPruner::used_bytes(db, n, error)) bytes = n;
    }
    // Runs on the failure path too: SQLite usually hands back a handle even when opening fails,
    // and closing a null one does nothing.
    sqlite3_close(db);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "pack") != 0) {
        std::fprintf(stderr, "usage: zemp_history_bench pack FILE\n");
        return 2;
    }
    const std::string path = argv[2];
    const long long before = used(path);
    HistoryStore store;
    store.setCheckStep(std::chrono::milliseconds(1000));
    std::string message, error;
    if (store.open(path, message) != HistoryStore::Open::Ready) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    const auto began = std::chrono::steady_clock::now();
    // Both conditions must hold before the loop ends, so tidy is called again while either is
    // still false.
    while (!store.packed() || !store.checked()) {
        if (!store.tidy(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // A successful tidy can still leave the store closed; the reason then comes from its
        // report, not from error.
        if (!store.isOpen()) {
            std::fprintf(stderr, "%s\n", store.takeReport().c_str());
            return 1;
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Closed before the second measurement, which opens the file through its own connection; the
    // time taken covers neither opening nor closing.
    store.close();
    std::printf("{\"before\": %lld, \"after\": %lld, \"seconds\": %.1f}\n", before, used(path), took);
    return 0;
}
