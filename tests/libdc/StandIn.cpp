#include "StandIn.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

StandIn::StandIn(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW);
    if (!handle_) throw std::runtime_error(dlerror());
    auto scriptGet = reinterpret_cast<standin_script* (*)()>(dlsym(handle_, "standin_script_get"));
    auto recordGet = reinterpret_cast<standin_record* (*)()>(dlsym(handle_, "standin_record_get"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "standin_reset"));
    if (!scriptGet || !recordGet || !reset_) throw std::runtime_error("not a stand-in library");
    script_ = scriptGet();
    record_ = recordGet();
    reset();
    // The final 1 overwrites any existing value, so the last constructed instance wins.
    setenv("NERELIO_LIBDC_PATH", path.c_str(), 1);
}

StandIn::~StandIn() {
    unsetenv("NERELIO_LIBDC_PATH");
    dlclose(handle_);
}

void StandIn::reset() { reset_(); }
