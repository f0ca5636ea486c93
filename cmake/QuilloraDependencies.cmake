# Every library the build links against, found once here.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Svg Test)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)

# The shell on Linux: X11 and its input extension (the global hot key).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi)

# Audio capture on Linux: the PulseAudio client library.
pkg_check_modules(libpulse REQUIRED IMPORTED_TARGET libpulse)

# Folder scanning and text extraction: ZIP containers of office files, PDF text.
find_package(QuaZip-Qt6 REQUIRED)
pkg_check_modules(POPPLER_QT6 REQUIRED IMPORTED_TARGET poppler-qt6)

# The vector search follows row changes through SQLite's pre-update hook,
# which Debian's library is built with.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES SQLite::SQLite3)
set(CMAKE_REQUIRED_DEFINITIONS -DSQLITE_ENABLE_PREUPDATE_HOOK)
check_cxx_source_compiles("
#include <sqlite3.h>
int main() { return sqlite3_preupdate_hook(nullptr, nullptr, nullptr) != nullptr; }" QUILLORA_SQLITE_HAS_PREUPDATE_HOOK)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_DEFINITIONS)
if(NOT QUILLORA_SQLITE_HAS_PREUPDATE_HOOK)
    message(FATAL_ERROR "SQLite must be built with SQLITE_ENABLE_PREUPDATE_HOOK")
endif()

# Markdown answers: md4c's parser (its own HTML writer only as the benchmark's baseline).
pkg_check_modules(md4c REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(md4c_html REQUIRED IMPORTED_TARGET md4c-html)

# Secret store (Keychain on macOS, the Secret Service on Linux).
find_package(Qt6Keychain REQUIRED)

# Tokenizer: Unicode character data and normalization forms, and the regular
# expression engine that tokenizer definitions are written for.
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
pkg_check_modules(ONIGURUMA REQUIRED IMPORTED_TARGET oniguruma)

# ONNX Runtime: a system install under ONNXRUNTIME_ROOT, else the unpacked npm
# package (the Linux library, and the C/C++ headers of its framework folder).
set(ONNXRUNTIME_ROOT "" CACHE PATH "Prefix of a system ONNX Runtime install (include/, lib/)")
if(ONNXRUNTIME_ROOT)
    find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
        PATHS "${ONNXRUNTIME_ROOT}/include" PATH_SUFFIXES onnxruntime onnxruntime/core/session NO_DEFAULT_PATH)
    find_library(ONNXRUNTIME_LIBRARY onnxruntime PATHS "${ONNXRUNTIME_ROOT}/lib" "${ONNXRUNTIME_ROOT}/lib64" NO_DEFAULT_PATH)
else()
    set(_quillora_ort "${PROJECT_SOURCE_DIR}/third_party/onnxruntime/Plugins")
    find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
        PATHS "${_quillora_ort}/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers" NO_DEFAULT_PATH)
    find_library(ONNXRUNTIME_LIBRARY onnxruntime PATHS "${_quillora_ort}/Linux/x64" NO_DEFAULT_PATH)
endif()
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
    message(FATAL_ERROR "ONNX Runtime not found: run scripts/setup, or set ONNXRUNTIME_ROOT")
endif()
# The runtime is loaded with dlopen when the first embedding session opens, so
# only its headers take part in the build (ORT_API_MANUAL_INIT: the C++
# interface waits for the API table that the loader hands it), and the
# library found here is recorded for the loader.
add_library(onnxruntime::headers INTERFACE IMPORTED)
set_target_properties(onnxruntime::headers PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}"
    INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS ORT_API_MANUAL_INIT)
set(QUILLORA_ONNXRUNTIME_LIBRARY "${ONNXRUNTIME_LIBRARY}" CACHE FILEPATH
    "The ONNX Runtime library that the embedder loads first")

# Live transcription: PocketSphinx behind the speech layer, and libvosk, which
# the offline recogniser loads at run time from the absolute path recorded here.
# PocketSphinx, too, is loaded when the first decoder starts: only its headers
# take part in the build, and the library file found here is recorded.
pkg_check_modules(pocketsphinx REQUIRED pocketsphinx)
pkg_get_variable(QUILLORA_POCKETSPHINX_MODEL_DIR pocketsphinx modeldir)
# Debian's pocketsphinx.pc names an include folder that the package does not ship.
set(_pocketsphinx_includes ${pocketsphinx_INCLUDE_DIRS})
list(FILTER _pocketsphinx_includes EXCLUDE REGEX "^/usr/include/sphinxbase$")
add_library(pocketsphinx::headers INTERFACE IMPORTED)
set_target_properties(pocketsphinx::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_pocketsphinx_includes}")
find_library(_pocketsphinx_library pocketsphinx HINTS ${pocketsphinx_LIBRARY_DIRS} REQUIRED)
# The real file behind the development link, which only the -dev package ships.
file(REAL_PATH "${_pocketsphinx_library}" _pocketsphinx_library_file)
set(QUILLORA_POCKETSPHINX_LIBRARY "${_pocketsphinx_library_file}" CACHE FILEPATH
    "The PocketSphinx library that the speech layer loads")
set(QUILLORA_VOSK_LIBRARY "${PROJECT_SOURCE_DIR}/third_party/vosk/lib/linux-x86_64/libvosk.so" CACHE FILEPATH
    "The Vosk engine library that the offline recogniser loads")
