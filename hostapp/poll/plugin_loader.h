// Loading zemp.so the way a host does: dlopen, get_providers, and the master
// device made by the first provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/provider.h"
#include "framework/qor_device.h"

namespace hostapp {

class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();  // the library stays loaded: devices' code may still run at exit
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library and takes its providers; false with a one-line reason. A
    // relative path is taken from the current folder, with or without a slash.
    bool load(const std::string& path, std::string& error);
    // A new master from the first provider, owned by a shared_ptr; null with the
    // reason when the provider does not make a "zemp" serial device.
    std::shared_ptr<QORSPDevice> createMaster(std::string& error) const;
    const std::vector<std::shared_ptr<Provider>>& providers() const { return providers_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    std::vector<std::shared_ptr<Provider>> providers_;
};

// The plug-in zemp-host loads by default: zemp.so in the directory of the running
// program, else the installed one at ../lib/zemp/plugins/ from it.
std::string default_plugin_path();

}  // namespace hostapp
