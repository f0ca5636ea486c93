# Every library the build links against, found once here.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Svg Test)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)

# Audio capture on Linux: the PulseAudio client library.
pkg_check_modules(libpulse REQUIRED IMPORTED_TARGET libpulse)

# Folder scanning and text extraction: ZIP containers of office files, PDF text.
find_package(QuaZip-Qt6 REQUIRED)
pkg_check_modules(POPPLER_QT6 REQUIRED IMPORTED_TARGET poppler-qt6)
