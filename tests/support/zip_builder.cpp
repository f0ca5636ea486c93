#include "support/zip_builder.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QBuffer>

#include <stdexcept>

namespace quillora::testing {

std::string make_zip(const std::vector<ZipMember>& members) {
    QBuffer buffer;
    {
        QuaZip zip(&buffer);
        if (!zip.open(QuaZip::mdCreate)) throw std::runtime_error("cannot create a test archive");
        for (const auto& member : members) {
            QuaZipNewInfo info(QString::fromStdString(member.name));
            if (member.unix_mode) info.externalAttr = *member.unix_mode << 16;
            QuaZipFile entry(&zip);
            if (!entry.open(QIODevice::WriteOnly, info)) throw std::runtime_error("cannot add " + member.name);
            entry.write(member.data.data(), static_cast<qint64>(member.data.size()));
            entry.close();
        }
        zip.close();
        if (zip.getZipError() != 0) throw std::runtime_error("cannot finish a test archive");
    }
    return buffer.data().toStdString();
}

std::string incompressible_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

}  // namespace quillora::testing
