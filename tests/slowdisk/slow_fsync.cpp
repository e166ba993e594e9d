// Storage that needs its time to make writes durable: loaded with LD_PRELOAD, it
// holds every fsync() and fdatasync() of the process for ZEMP_FSYNC_DELAY_MS
// milliseconds (20 by default) before the real call, as slow flash or a busy
// disk does.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void hold() {
    const char* v = std::getenv("ZEMP_FSYNC_DELAY_MS");
    const long ms = v && *v ? std::strtol(v, nullptr, 10) : 20;
    timespec t{static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

using SyncCall = int (*)(int);

SyncCall next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    SyncCall f = nullptr;
    static_assert(sizeof f == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&f, &symbol, sizeof f);
    return f;
}

// The pause, then the real call, with errno as the real call leaves it.
int held(SyncCall real, int fd) {
    const int saved = errno;
    hold();
    errno = saved;
    return real ? real(fd) : 0;
}

}  // namespace

extern "C" int fsync(int fd) {
    static const SyncCall real = next("fsync");
    return held(real, fd);
}

extern "C" int fdatasync(int fd) {
    static const SyncCall real = next("fdatasync");
    return held(real, fd);
}
