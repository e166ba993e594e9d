// Pieces the fuzz targets share: a failure that stops the run with a reason, the
// devices' byte images for before/after comparisons, a controller that renders
// every log line (so the log arguments are exercised too), and a quiet standard
// output for the decoders' trace lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/packed.h"
#include "host/host_services.h"

namespace fuzzing {

[[noreturn]] inline void fail(const char* target, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", target, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The bytes of a record and of its channel list, as one image.
template <typename Tele, typename Channel>
std::vector<unsigned char> image(const Tele& tele, const std::vector<Channel>& channels) {
    std::vector<unsigned char> out(zemp::bytes_of(tele), zemp::bytes_of(tele) + sizeof(Tele));
    for (const Channel& c : channels) out.insert(out.end(), zemp::bytes_of(c), zemp::bytes_of(c) + sizeof(Channel));
    return out;
}

// A controller whose sink renders each line and throws the text away.
inline std::shared_ptr<QORController> rendering_controller() {
    static std::shared_ptr<QORController> controller =
        std::make_shared<CallbackController>([](const char* format, const std::vector<std::string>& args) {
            volatile std::size_t n = render_log_text(format, args).size();
            (void)n;
        });
    return controller;
}

// The floating-point decoders and the rectifier restore write trace lines to
// standard output; a fuzz run would spend its time printing them.
inline void quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::perror("freopen");
}

// An exact copy of `n` bytes on the heap, so that reading one byte past them is
// reported by the address sanitizer (n may be 0: any read is then an error).
inline std::unique_ptr<unsigned char[]> exact_copy(const unsigned char* p, std::size_t n) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[n]);
    if (n != 0) std::memcpy(out.get(), p, n);
    return out;
}

}  // namespace fuzzing
