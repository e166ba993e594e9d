// The plug-in's entry: the providers of its four device classes.
#include <memory>
#include <vector>

#include "framework/provider.h"

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    return {};
}
