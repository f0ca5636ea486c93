#include "support/temp_home.h"

#include <stdexcept>

namespace quillora::testing {

TempHome::TempHome() : previous_home_(qgetenv("HOME")), had_home_(qEnvironmentVariableIsSet("HOME")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary home folder");
    qputenv("HOME", dir_.path().toUtf8());
}

TempHome::~TempHome() {
    if (had_home_)
        qputenv("HOME", previous_home_);
    else
        qunsetenv("HOME");
}

std::filesystem::path TempHome::path() const { return std::filesystem::path(dir_.path().toStdString()); }

}  // namespace quillora::testing
