#include "core/shared_library.h"

#include "core/error.h"

#include <dlfcn.h>

#include <string>

namespace quillora::shared_library {

void* open_first(std::initializer_list<const char*> candidates, std::string_view what) {
    std::string reasons;
    for (const char* candidate : candidates) {
        if (void* library = dlopen(candidate, RTLD_NOW | RTLD_LOCAL)) return library;
        if (!reasons.empty()) reasons += "; ";
        reasons += dlerror();
    }
    throw Error("cannot load " + std::string(what) + ": " + reasons);
}

void* find(void* library, const char* name, std::string_view what) {
    void* address = dlsym(library, name);
    if (address == nullptr) throw Error(std::string(what) + " lacks " + name);
    return address;
}

}  // namespace quillora::shared_library
