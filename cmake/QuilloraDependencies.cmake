# Every library the build links against, found once here.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Svg Test)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)

# Secret store (Keychain on macOS, the Secret Service on Linux).
find_package(Qt6Keychain REQUIRED)
