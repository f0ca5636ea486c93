#pragma once

#include "services/files/xml_reader.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

// An office file (DOCX, XLSX, PPTX) opened as the ZIP package it is. Its
// parts are found through an index made once, read straight from the archive
// into the XML reader, and each is read at most once: a document that names
// one part twice fails instead of making it be read again and again. The
// bytes of every part and of the whole document, and the document's
// elements, are counted while they are read.
namespace quillora::extraction {

struct Relationship {
    std::string type;
    std::string target;  // part name inside the package, without a leading "/"
};
using Relationships = std::map<std::string, Relationship>;  // by id

class OfficePackage {
public:
    // Throws quillora::Error for a file that is no readable ZIP package.
    explicit OfficePackage(const std::string& path);
    ~OfficePackage();
    OfficePackage(const OfficePackage&) = delete;
    OfficePackage& operator=(const OfficePackage&) = delete;

    const std::string& path() const { return path_; }
    // The number of entries of the archive: no document lists more parts.
    int entry_count() const { return entry_count_; }
    bool has_part(const std::string& name) const;

    // Reads the part through `parse`, which gets a reader standing before its
    // root element. Missing, damaged, oversized and already read parts fail.
    void read_part(const std::string& name, const std::function<void(xml::Reader&)>& parse);

    // The internal relationships of `part` ("" for the package itself), by id.
    Relationships relationships(const std::string& part);

    // The main part (document, workbook or presentation).
    std::string main_part();

private:
    struct Archive;

    std::string path_;
    std::unique_ptr<Archive> archive_;
    int entry_count_ = 0;
    std::unordered_set<std::string> parts_read_;  // lower-cased names
    std::int64_t total_bytes_ = 0;
    std::int64_t elements_left_;
};

// The type names of the relationships the extractors follow.
extern const std::string REL_OFFICE_DOCUMENT;
extern const std::string REL_WORKSHEET;
extern const std::string REL_SHARED_STRINGS;
extern const std::string REL_STYLES;
extern const std::string REL_SLIDE;

// The relationship `id` of `rels`; fails for an id that names none.
const Relationship& relationship(const Relationships& rels, const std::string& id, const std::string& part);

}  // namespace quillora::extraction
