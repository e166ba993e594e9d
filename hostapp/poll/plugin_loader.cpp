#include "hostapp/poll/plugin_loader.h"

#include <climits>
#include <exception>

#include <dlfcn.h>
#include <unistd.h>

namespace hostapp {

namespace {
using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
}

PluginLibrary::~PluginLibrary() {
    // Providers go before the library would; the handle is left open on purpose.
    providers_.clear();
}

bool PluginLibrary::load(const std::string& path, std::string& error) {
    path_ = path;
    // A name without a slash would go through the library search path and miss
    // a plug-in in the current folder: every path given is a file path.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error = "cannot load plug-in " + path + ": " + (why ? why : "unknown reason");
        return false;
    }
    dlerror();
    void* symbol = dlsym(handle_, "get_providers");
    if (!symbol) {
        error = "plug-in " + path + " has no get_providers";
        return false;
    }
    GetProviders get = nullptr;
    static_assert(sizeof get == sizeof symbol, "function and object pointers differ in size");
    __builtin_memcpy(&get, &symbol, sizeof get);
    try {
        providers_ = get();
    } catch (const std::exception& e) {
        error = "plug-in " + path + ": get_providers failed: " + e.what();
        return false;
    }
    if (providers_.empty() || !providers_.front()) {
        error = "plug-in " + path + " provides no device";
        return false;
    }
    return true;
}

std::shared_ptr<QORSPDevice> PluginLibrary::createMaster(std::string& error) const {
    const auto* provider =
        providers_.empty() ? nullptr : dynamic_cast<const QORSPDeviceProvider*>(providers_.front().get());
    if (!provider) {
        error = "plug-in " + path_ + ": its first provider does not make serial devices";
        return nullptr;
    }
    std::shared_ptr<QORSPDevice> master;
    try {
        master.reset(provider->create());
    } catch (const std::exception& e) {
        error = "plug-in " + path_ + ": creating the master failed: " + e.what();
        return nullptr;
    }
    if (!master) {
        error = "plug-in " + path_ + ": its first provider made no device";
        return nullptr;
    }
    if (master->DeviceType() != "zemp") {
        error =
            "plug-in " + path_ + ": its first provider makes \"" + master->DeviceType() + "\" devices, not \"zemp\"";
        return nullptr;
    }
    return master;
}

std::string default_plugin_path() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "zemp.so";
    std::string exe(buf, static_cast<std::size_t>(n));
    const auto slash = exe.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    std::string beside = dir + "/zemp.so";
    if (access(beside.c_str(), F_OK) == 0) return beside;
    // An installed zemp-host (/usr/bin) finds the packaged plug-in.
    std::string installed = dir + "/../lib/zemp/plugins/zemp.so";
    if (access(installed.c_str(), F_OK) == 0) return installed;
    return beside;
}

}  // namespace hostapp
