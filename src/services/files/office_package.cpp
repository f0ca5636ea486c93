#include "services/files/office_package.h"

#include "core/error.h"
#include "services/files/regular_file.h"
#include "services/files/text_extraction.h"

#include <quazip/quazip.h>
#include <quazip/unzip.h>

#include <QFile>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace quillora::extraction {

const std::string REL_OFFICE_DOCUMENT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
const std::string REL_WORKSHEET = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
const std::string REL_SHARED_STRINGS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
const std::string REL_STYLES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const std::string REL_SLIDE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";

namespace {

const std::string PACKAGE_RELATIONSHIPS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";

// Part names compare without regard to ASCII letter case.
std::string lower_ascii(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

std::string folder_of(const std::string& part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& source_folder, std::string_view target) {
    const std::string joined =
        !target.empty() && target.front() == '/' ? std::string(target.substr(1)) : source_folder + std::string(target);
    std::vector<std::string_view> segments;
    const std::string_view path = joined;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, slash - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string resolved;
    for (const std::string_view segment : segments) {
        if (!resolved.empty()) resolved += '/';
        resolved += segment;
    }
    return resolved;
}

xml::Limits reader_limits() {
    xml::Limits limits;
    limits.max_depth = MAX_XML_DEPTH;
    limits.max_attributes = MAX_XML_ATTRIBUTES;
    limits.max_tag_bytes = MAX_XML_TAG_BYTES;
    limits.max_text_bytes = MAX_DOCUMENT_TEXT_BYTES;
    return limits;
}

}  // namespace

struct OfficePackage::Archive {
    QFile file;
    QuaZip zip{&file};
    // Where each entry's header sits, by lower-cased name; the first entry
    // of a name wins, as a lookup by name would find it.
    std::unordered_map<std::string, unz64_file_pos> index;
};

OfficePackage::OfficePackage(const std::string& path)
    : path_(path), archive_(std::make_unique<Archive>()), elements_left_(MAX_XML_ELEMENTS) {
    RegularFile regular(path);
    if (!archive_->file.open(regular.fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        throw Error("cannot open " + path);
    }
    regular.release();
    QuaZip& zip = archive_->zip;
    if (!zip.open(QuaZip::mdUnzip)) throw Error("not a readable ZIP package: " + path);
    entry_count_ = zip.getEntriesCount();
    if (entry_count_ > MAX_ZIP_ENTRIES) throw Error("too many entries in " + path);
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        unz64_file_pos position{};
        if (unzGetFilePos64(zip.getUnzFile(), &position) != UNZ_OK) throw Error("not a readable ZIP package: " + path);
        archive_->index.emplace(lower_ascii(zip.getCurrentFileName().toStdString()), position);
    }
    if (zip.getZipError() != UNZ_OK) throw Error("not a readable ZIP package: " + path);
}

OfficePackage::~OfficePackage() { archive_->zip.close(); }

bool OfficePackage::has_part(const std::string& name) const { return archive_->index.count(lower_ascii(name)) > 0; }

void OfficePackage::read_part(const std::string& name, const std::function<void(xml::Reader&)>& parse) {
    const std::string key = lower_ascii(name);
    const auto found = archive_->index.find(key);
    if (found == archive_->index.end()) throw Error("missing part " + name + " in " + path_);
    if (!parts_read_.insert(key).second) throw Error("the part " + name + " is named twice in " + path_);
    // The archive's own unzip layer reads the entry, positioned through the
    // index: a lookup by name would walk the whole central directory.
    unzFile unz = archive_->zip.getUnzFile();
    unz64_file_pos position = found->second;
    if (unzGoToFilePos64(unz, &position) != UNZ_OK || unzOpenCurrentFile(unz) != UNZ_OK) {
        throw Error("cannot read part " + name + " of " + path_);
    }
    struct OpenEntry {
        unzFile unz;
        bool open = true;
        ~OpenEntry() {
            if (open) unzCloseCurrentFile(unz);
        }
    } entry{unz};

    std::int64_t part_bytes = 0;
    const xml::ByteSource source = [&](char* buffer, std::size_t size) -> std::size_t {
        const int got = unzReadCurrentFile(unz, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
        if (got < 0) throw Error("damaged part " + name + " in " + path_);
        part_bytes += got;
        total_bytes_ += got;
        if (part_bytes > MAX_XML_PART_BYTES) throw Error("part " + name + " of " + path_ + " is too large");
        if (total_bytes_ > MAX_TOTAL_XML_BYTES) throw Error(path_ + " holds too much data");
        return static_cast<std::size_t>(got);
    };
    {
        xml::Reader reader(source, name, reader_limits(), elements_left_);
        parse(reader);
    }
    // The rest of the part is read too, so that its checksum is checked.
    char rest[65536];
    while (source(rest, sizeof rest) > 0) {}
    entry.open = false;
    if (unzCloseCurrentFile(unz) != UNZ_OK) throw Error("damaged part " + name + " in " + path_);
}

Relationships OfficePackage::relationships(const std::string& part) {
    const std::string folder = folder_of(part);
    const std::string rels_name = folder + "_rels/" + part.substr(folder.size()) + ".rels";
    Relationships found;
    if (!has_part(rels_name)) return found;
    read_part(rels_name, [&](xml::Reader& xml) {
        xml.enter_root(PACKAGE_RELATIONSHIPS_NS, "Relationships");
        while (xml.next_child()) {
            if (xml.is(PACKAGE_RELATIONSHIPS_NS, "Relationship") && xml.attribute("TargetMode") != "External") {
                if (found.size() >= static_cast<std::size_t>(MAX_RELATIONSHIPS)) {
                    throw Error(rels_name + " of " + path_ + " holds more than " + std::to_string(MAX_RELATIONSHIPS) +
                                " relationships");
                }
                found[std::string(xml.attribute("Id"))] = {std::string(xml.attribute("Type")),
                                                           resolve_target(folder, xml.attribute("Target"))};
            }
            xml.skip();
        }
    });
    return found;
}

std::string OfficePackage::main_part() {
    for (const auto& [id, rel] : relationships("")) {
        if (rel.type == REL_OFFICE_DOCUMENT) return rel.target;
    }
    throw Error("no main document part in " + path_);
}

const Relationship& relationship(const Relationships& rels, const std::string& id, const std::string& part) {
    const auto it = rels.find(id);
    if (it == rels.end()) throw Error("unresolved relationship " + id + " in " + part);
    return it->second;
}

}  // namespace quillora::extraction
