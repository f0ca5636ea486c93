#pragma once

#include <initializer_list>
#include <string_view>

// Native libraries that only some work needs (the embedding runtime, the
// speech recogniser, the PDF reader) are opened when that work first runs,
// not when the program starts: start-up does not wait for them, and a missing
// one fails only that work, with a message naming it.
namespace quillora::shared_library {

// Opens the first of `candidates` (paths, or names for the loader's search)
// that loads, for the life of the process. Throws Error naming `what` with
// the loader's reasons when none does.
void* open_first(std::initializer_list<const char*> candidates, std::string_view what);

// The address of `name` in the library; throws Error naming `what` when the
// library lacks it.
void* find(void* library, const char* name, std::string_view what);

template <class Function>
void bind(void* library, const char* name, std::string_view what, Function& slot) {
    slot = reinterpret_cast<Function>(find(library, name, what));
}

}  // namespace quillora::shared_library
