#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <filesystem>

namespace quillora::testing {

// Points HOME at a fresh temporary folder for the life of the object, so the
// application-support folder, Downloads and the keyring of a test are its own.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::filesystem::path path() const;

private:
    QTemporaryDir dir_;
    QByteArray previous_home_;
    bool had_home_ = false;
};

}  // namespace quillora::testing
