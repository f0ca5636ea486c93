// The text-extraction half of FileScanner: plain text, PDF through Poppler,
// and DOCX, XLSX and PPTX read straight from their ZIP parts with
// QXmlStreamReader.
#include "services/scanner.h"
#include "services/text_extraction.h"

#include "core/error.h"
#include "core/text.h"
#include "services/pdf_text.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QFile>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>

namespace quillora {

namespace extraction {

// The path is opened first and the type checked with fstat on the open descriptor, so the file
// that was checked is the very one that read() uses, even if the path is replaced in between.
RegularFile::RegularFile(const std::string& path) : path_(path) {
    // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        // A constructor that throws never gets its destructor run, so the descriptor has to be
        // closed by hand on this way out.
        fd_ = -1;
        throw Error("not a regular file: " + path);
    }
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it from now on. With fd_ at -1 the destructor
// leaves it alone, and read() can no longer be used on this object.
int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Reads from the current file position until `limit` bytes are held or the file ends, so the
// result may be shorter than `limit`. A single read call may return less than it was asked for,
// hence the loop.
std::string RegularFile::read(std::size_t limit) {
    std::string data;
    char buffer[65536];
    while (data.size() < limit) {
        // Asks for no more than is still missing: with a limit of 70000 the first request is 65536
        // bytes and, if that is filled, the second is 4464.
        const std::size_t want = std::min(sizeof buffer, limit - data.size());
        const ssize_t got = ::read(fd_, buffer, want);
        if (got < 0) {
            // A signal that arrives before any data is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            throw Error("cannot read " + path_ + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

std::string RegularFile::read_all() {
    // npos is the largest size_t, so the limit is out of reach and reading stops only at the end
    // of the file. The whole file is held in memory.
    return read(std::string::npos);
}

}  // namespace extraction

namespace {

using extraction::MAX_TOTAL_XML_BYTES;
using extraction::MAX_XML_PART_BYTES;
using extraction::MAX_ZIP_ENTRIES;

// Elements are matched by these URIs and not by prefix, so a file may bind whatever prefixes it
// likes. The comparison is exact.
const QString PACKAGE_RELATIONSHIPS_NS = QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
const QString RELATIONSHIPS_NS = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
const QString WORD_NS = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
const QString SHEET_NS = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
const QString SLIDE_NS = QStringLiteral("http://schemas.openxmlformats.org/presentationml/2006/main");
const QString DRAWING_NS = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");

// Relationship types are kept as std::string because they are compared with Relationship::type,
// while the namespaces above are compared with what the Qt reader returns.
const std::string REL_OFFICE_DOCUMENT = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
const std::string REL_WORKSHEET = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
const std::string REL_SHARED_STRINGS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";
const std::string REL_STYLES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
const std::string REL_SLIDE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";

// Turns "\r\n" and a lone "\r" into "\n". For "a\r\n\rb" the pair gives one line end and the
// second "\r" another, so the result is "a\n\nb".
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- XML parts

// A parsed part of an office package. Document type declarations are
// refused, so no entity is ever declared, let alone expanded.
class Xml {
public:
    // The reader gets the complete part at once, so running out of input is a real error and not a
    // sign that more data will follow. `part` serves only to name the part in error messages.
    Xml(const QByteArray& data, std::string part) : reader_(data), part_(std::move(part)) {}

    // Moves to the next child element of the current element; false once the
    // current element ends.
    bool next_child() {
        // The contract all the parsing loops rest on: after true, the reader stands on a child's
        // start tag, and the caller must consume that child to its end tag before calling again,
        // with skip(), text() or an inner next_child() loop run until false. A child left
        // unconsumed would have its own children taken for its siblings. After false, the parent's
        // end tag is already consumed, so the parent must not be skipped as well.
        while (true) {
            const auto token = advance();
            if (token == QXmlStreamReader::StartElement) return true;
            if (token == QXmlStreamReader::EndElement || token == QXmlStreamReader::EndDocument) return false;
        }
    }

    // Moves to the root element, which must be `local` in `ns`: a package
    // whose main part is another kind of document is not this format.
    void enter_root(const QString& ns, const char* local) {
        // Leaves the reader on the root's start tag, so the caller's next next_child() yields the
        // first child of the root.
        if (!next_child()) fail("no root element");
        if (!is(ns, local)) fail(std::string("the root element is not ") + local);
    }

    bool is(const QString& ns, const char* local) const {
        return reader_.namespaceUri() == ns && reader_.name() == QLatin1String(local);
    }

    // Consumes the current element with everything inside it.
    void skip() {
        // Depth starts at 1 for the element whose start tag was just read. For <a><b/></a> it goes
        // 1, 2, 1, 0, since an empty element also reports both a start and an end.
        int depth = 1;
        while (depth > 0) {
            const auto token = advance();
            if (token == QXmlStreamReader::StartElement) ++depth;
            if (token == QXmlStreamReader::EndElement) --depth;
            if (token == QXmlStreamReader::EndDocument) fail("unexpected end");
        }
    }

    // The character data directly inside the current element; child elements are skipped.
    std::string text() {
        QString collected;
        while (true) {
            const auto token = advance();
            // One stretch of text may arrive as several Characters tokens, and CDATA arrives as
            // Characters too, so the pieces are appended. White space is kept as it stands.
            if (token == QXmlStreamReader::Characters) collected += reader_.text();
            else if (token == QXmlStreamReader::StartElement) skip();
            else if (token == QXmlStreamReader::EndElement) break;
            else if (token == QXmlStreamReader::EndDocument) fail("unexpected end");
        }
        return collected.toStdString();
    }

    // Attributes belong to the start tag the reader stands on, so they must be read before text(),
    // skip() or next_child() moves it on. A missing attribute comes back as an empty string;
    // has_attribute() tells the two apart.
    std::string attribute(const char* name) const {
        return reader_.attributes().value(QLatin1String(name)).toString().toStdString();
    }
    // For attributes that carry a namespace, such as the relationship id on a sheet or slide
    // entry. The overload without a namespace looks for the name as it is written in the tag.
    std::string attribute(const QString& ns, const char* name) const {
        return reader_.attributes().value(ns, QLatin1String(name)).toString().toStdString();
    }
    bool has_attribute(const char* name) const { return reader_.attributes().hasAttribute(QLatin1String(name)); }

private:
    // The only place that calls readNext(), so the two checks below hold for each token of each
    // part. After an error the reader keeps returning an invalid token, which the loops above have
    // no branch for; without the throw they would not end.
    QXmlStreamReader::TokenType advance() {
        const auto token = reader_.readNext();
        if (token == QXmlStreamReader::DTD) fail("document type declarations are not accepted");
        if (reader_.hasError()) fail(reader_.errorString().toStdString());
        return token;
    }

    [[noreturn]] void fail(const std::string& why) const { throw Error("malformed XML in " + part_ + ": " + why); }

    QXmlStreamReader reader_;
    std::string part_;
};

struct Relationship {
    std::string type;
    std::string target;  // part name inside the package, without a leading "/"
};

// Keeps the trailing slash: "xl/workbook.xml" gives "xl/", and a name without a folder gives "".
// relationships() relies on this length to cut the file name off the part name.
std::string folder_of(const std::string& part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& source_folder, const std::string& target) {
    // A leading "/" means the target counts from the package root; otherwise it counts from the
    // source folder. "xl/worksheets/" with "../media/a.xml" ends up as "xl/media/a.xml".
    std::string joined = !target.empty() && target.front() == '/' ? target.substr(1) : source_folder + target;
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= joined.size()) {
        // When no slash is left, find() returns npos and min() turns it into the end of the
        // string. The last segment is then cut normally, and start moves past the size, which ends
        // the loop.
        const std::size_t slash = std::min(joined.find('/', start), joined.size());
        const std::string segment = joined.substr(start, slash - start);
        if (segment == "..") {
            // A ".." with nothing left to remove is ignored, so the result cannot climb above the
            // package root.
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            // Empty and "." segments are dropped, so "a//./b" becomes "a/b".
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string resolved;
    for (const auto& segment : segments) resolved += (resolved.empty() ? "" : "/") + segment;
    return resolved;
}

// One office file opened as a ZIP package. Every part read is bounded in
// size, and so is the sum of all parts and the number of entries.
class OfficePackage {
public:
    // zip_ holds a pointer to file_, so file_ must stay declared before zip_: members are built in
    // that order and destroyed in reverse.
    explicit OfficePackage(const std::string& path) : path_(path), zip_(&file_) {
        extraction::RegularFile regular(path);
        // The descriptor that RegularFile checked is passed on instead of opening the path a
        // second time. If this open fails, `regular` still owns the descriptor and closes it.
        if (!file_.open(regular.fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            throw Error("cannot open " + path);
        }
        // From here on file_ closes the descriptor because of AutoCloseHandle. Without release()
        // it would be closed twice, the first time at the end of this constructor, under the open
        // ZIP.
        regular.release();
        if (!zip_.open(QuaZip::mdUnzip)) throw Error("not a readable ZIP package: " + path);
        if (zip_.getEntriesCount() > MAX_ZIP_ENTRIES) {
            throw Error("too many entries in " + path);
        }
    }

    ~OfficePackage() { zip_.close(); }

    // More than a query: on success the entry becomes the current one of zip_, and that is the
    // entry QuaZipFile opens in read_part(). Case is ignored when names are compared.
    bool has_part(const std::string& name) {
        return zip_.setCurrentFile(QString::fromStdString(name), QuaZip::csInsensitive);
    }

    // Returns the unpacked bytes of one part. A missing part is an error here, so callers for
    // which a part is optional ask has_part() first.
    QByteArray read_part(const std::string& name) {
        if (!has_part(name)) throw Error("missing part " + name + " in " + path_);
        QuaZipFile entry(&zip_);
        if (!entry.open(QIODevice::ReadOnly)) throw Error("cannot read part " + name + " of " + path_);
        QByteArray data;
        char buffer[65536];
        while (true) {
            const qint64 got = entry.read(buffer, sizeof buffer);
            if (got < 0) throw Error("damaged part " + name + " in " + path_);
            if (got == 0) break;
            data.append(buffer, got);
            total_bytes_ += got;
            // The limits are checked against bytes actually unpacked, not against a size stated in
            // the archive. The part can pass its limit by at most one buffer before the throw.
            if (data.size() > MAX_XML_PART_BYTES) throw Error("part " + name + " of " + path_ + " is too large");
            if (total_bytes_ > MAX_TOTAL_XML_BYTES) throw Error(path_ + " holds too much data");
        }
        // The checksum of an entry is compared when the entry is closed, so the error code has to
        // be asked for after close(). Asked earlier, it would miss data that unpacked but does not
        // match its checksum.
        entry.close();
        if (entry.getZipError() != UNZ_OK) throw Error("damaged part " + name + " in " + path_);
        return data;
    }

    // The relationships of `part` ("" for the package itself), by id.
    std::map<std::string, Relationship> relationships(const std::string& part) {
        const std::string folder = folder_of(part);
        // The relationships of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels"; for the
        // package itself, with an empty part name, this gives "_rels/.rels".
        const std::string rels_name = folder + "_rels/" + part.substr(folder.size()) + ".rels";
        std::map<std::string, Relationship> found;
        // A part without relationships has no such file, which is normal and gives an empty map. A
        // reference into the map then fails later, in relationship().
        if (!has_part(rels_name)) return found;
        Xml xml(read_part(rels_name), rels_name);
        xml.enter_root(PACKAGE_RELATIONSHIPS_NS, "Relationships");
        while (xml.next_child()) {
            // External targets are addresses outside the package, not part names, so resolving
            // them against the folder would give nonsense.
            if (xml.is(PACKAGE_RELATIONSHIPS_NS, "Relationship") && xml.attribute("TargetMode") != "External") {
                // If an id occurs twice, the later entry replaces the earlier one.
                found[xml.attribute("Id")] = {xml.attribute("Type"), resolve_target(folder, xml.attribute("Target"))};
            }
            // Reading attributes does not move the reader, so a matching element needs skipping
            // just as much as any other.
            xml.skip();
        }
        return found;
    }

    // The main part (document, workbook or presentation).
    std::string main_part() {
        // The map is ordered by id, so if several entries have this type, the one with the
        // smallest id wins.
        for (const auto& [id, rel] : relationships("")) {
            if (rel.type == REL_OFFICE_DOCUMENT) return rel.target;
        }
        throw Error("no main document part in " + path_);
    }

private:
    std::string path_;
    QFile file_;
    QuaZip zip_;
    // Runs over the whole life of the package and is never reset; a part read twice counts twice.
    std::int64_t total_bytes_ = 0;
};

// The result points into `rels`, so the map must outlive it. An unknown id is an error and not an
// empty result, so a missing sheet or slide does not go unnoticed.
const Relationship& relationship(const std::map<std::string, Relationship>& rels, const std::string& id,
                                 const std::string& part) {
    const auto it = rels.find(id);
    if (it == rels.end()) throw Error("unresolved relationship " + id + " in " + part);
    return it->second;
}

// ---------------------------------------------------------------- DOCX

// Text of one run: its text, tabs, line breaks (page and column breaks give
// nothing) and non-breaking hyphens.
void append_run_text(Xml& xml, std::string& out) {
    while (xml.next_child()) {
        if (xml.is(WORD_NS, "t")) {
            out += xml.text();
            // text() has already consumed the element up to its end tag. Falling through to skip()
            // would swallow the rest of the run instead.
            continue;
        }
        if (xml.is(WORD_NS, "tab") || xml.is(WORD_NS, "ptab")) {
            out += '\t';
        } else if (xml.is(WORD_NS, "cr")) {
            out += '\n';
        } else if (xml.is(WORD_NS, "br")) {
            // The type must be read before skip() moves the reader on. Without the attribute it is
            // an ordinary line break.
            const std::string type = xml.attribute(WORD_NS, "type");
            if (type.empty() || type == "textWrapping") out += '\n';
        } else if (xml.is(WORD_NS, "noBreakHyphen")) {
            out += '-';
        }
        xml.skip();
    }
}

// Expects the reader on the paragraph's start tag and leaves it past the end tag. Only runs
// directly in the paragraph or directly in a hyperlink count; a run inside any other wrapper is
// skipped together with it.
std::string paragraph_text(Xml& xml) {
    std::string out;
    while (xml.next_child()) {
        if (xml.is(WORD_NS, "r")) {
            append_run_text(xml, out);
        } else if (xml.is(WORD_NS, "hyperlink")) {
            while (xml.next_child()) {
                if (xml.is(WORD_NS, "r")) append_run_text(xml, out);
                else xml.skip();
            }
        } else {
            xml.skip();
        }
    }
    return out;
}

// ---------------------------------------------------------------- XLSX

// Excel's 1900 date system counts from 1899-12-30 and pretends 1900 was a
// leap year; the 1904 system counts from 1904-01-01.
std::string excel_date_text(double serial, bool date1904) {
    using namespace std::chrono;
    // floor() rather than truncation keeps the fraction between 0 and 1 for negative serials too:
    // -0.25 splits into day -1 and 0.75, giving 1899-12-29 18:00:00.
    double day = std::floor(serial);
    const double fraction = serial - day;
    // Rounding to whole milliseconds removes floating-point noise. It can round up to a full
    // 86400000, which the addition to `moment` then carries into the next day.
    long long millis = std::llround(fraction * 86400.0 * 1000.0);
    // A serial from 0 up to 1 has no day part, so 0.5 shows as "12:00:00". If the fraction rounds
    // up to a full day it is no longer a time of day, and a date is printed.
    const bool time_only = serial >= 0 && serial < 1 && millis < 86400000LL;
    // Serials below 60 lie before the leap day that never existed, so they are one short of the
    // epoch used below. Serial 1 becomes day 2, 1900-01-01; 59 becomes day 60, 1900-02-28. From
    // 61, which is 1900-03-01, the count fits without help.
    if (!date1904 && serial > 0 && serial < 60) day += 1;
    const sys_days epoch = date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
    const auto moment = epoch + days(static_cast<long long>(day)) + milliseconds(millis);
    // The date is taken from the finished moment and not from `day`, so that a carry from rounding
    // reaches it. For example, 45292.5 in the 1900 system gives 2024-01-01 12:00:00.
    const sys_days date = floor<days>(moment);
    const year_month_day ymd(date);
    const hh_mm_ss<milliseconds> clock(duration_cast<milliseconds>(moment - date));
    char buffer[64];
    if (time_only) {
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", static_cast<int>(clock.hours().count()),
                      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    }
    std::string out = buffer;
    if (clock.subseconds().count() != 0) {
        // Milliseconds are written as six digits by multiplying by 1000: 250 ms becomes ".250000".
        // Whole seconds get no fraction at all.
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(clock.subseconds().count()) * 1000);
        out += buffer;
    }
    return out;
}

// Whether a number format shows a date or a time: after dropping quoted
// text, escaped characters and bracketed parts other than elapsed-time
// markers, a date or time letter remains in the first section.
bool is_date_format(const std::string& code) {
    const std::string first = code.substr(0, code.find(';'));
    std::string kept;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const char c = first[i];
        if (c == '"') {
            const std::size_t close = first.find('"', i + 1);
            // An unclosed quote drops the rest of the section; i then stands at the end and the
            // loop stops.
            i = close == std::string::npos ? first.size() : close;
        } else if (c == '\\' || c == '_') {
            // Both characters take the next one with them: the backslash shows it literally, the
            // underscore leaves a gap of its width. Neither is a date letter, even if it is a "d"
            // or an "m".
            ++i;
        } else if (c == '[') {
            const std::size_t close = first.find(']', i + 1);
            const std::string inner = first.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            std::string lowered = inner;
            for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            static const std::unordered_set<std::string> elapsed = {"h", "hh", "m", "mm", "s", "ss"};
            // Colours, conditions and locale marks are dropped, since the "d" in "[Red]0.00" would
            // otherwise make a plain number a date. "[h]:mm" keeps its "h" and becomes "h:mm", a
            // time.
            if (elapsed.count(lowered)) kept += inner;
            i = close == std::string::npos ? first.size() : close;
        } else {
            kept += c;
        }
    }
    return kept.find_first_of("dmhysDMHYS") != std::string::npos;
}

// Built-in formats are known by number alone and need no format code in the file, so these ids are
// judged by range.
bool is_builtin_date_format(int id) {
    return (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
}

struct Workbook {
    // Cells of type "s" store a zero-based position in this list.
    std::vector<std::string> shared_strings;
    std::vector<bool> date_styles;  // by cell style index
    bool date1904 = false;
};

// Serves both shared strings and inline strings. The reader stands on the enclosing element's
// start tag at entry and is past its end tag on return.
std::string rich_text(Xml& xml) {
    // Plain <t> plus the <t> of every rich run; phonetic runs are not text.
    std::string out;
    while (xml.next_child()) {
        if (xml.is(SHEET_NS, "t")) {
            out += xml.text();
        } else if (xml.is(SHEET_NS, "r")) {
            while (xml.next_child()) {
                if (xml.is(SHEET_NS, "t")) out += xml.text();
                else xml.skip();
            }
        } else {
            xml.skip();
        }
    }
    return out;
}

std::vector<std::string> read_shared_strings(OfficePackage& package, const std::string& part) {
    std::vector<std::string> strings;
    Xml xml(package.read_part(part), part);
    xml.enter_root(SHEET_NS, "sst");
    while (xml.next_child()) {
        // An empty entry is pushed as well, because cells refer to strings by position and a gap
        // would shift all later ones.
        if (xml.is(SHEET_NS, "si")) strings.push_back(rich_text(xml));
        else xml.skip();
    }
    return strings;
}

// Works out once per cell style whether it shows a date, so that cell_text() needs only an index
// lookup. It is a single pass: the custom formats must come before cellXfs in the part, as the
// spreadsheet schema orders them.
std::vector<bool> read_date_styles(OfficePackage& package, const std::string& part) {
    std::map<int, std::string> custom_formats;
    std::vector<bool> date_styles;
    Xml xml(package.read_part(part), part);
    xml.enter_root(SHEET_NS, "styleSheet");
    while (xml.next_child()) {
        if (xml.is(SHEET_NS, "numFmts")) {
            while (xml.next_child()) {
                if (xml.is(SHEET_NS, "numFmt")) {
                    custom_formats[std::atoi(xml.attribute("numFmtId").c_str())] = xml.attribute("formatCode");
                }
                xml.skip();
            }
        } else if (xml.is(SHEET_NS, "cellXfs")) {
            while (xml.next_child()) {
                if (xml.is(SHEET_NS, "xf")) {
                    const int id = std::atoi(xml.attribute("numFmtId").c_str());
                    const auto custom = custom_formats.find(id);
                    // A format defined in the file takes precedence over the built-in meaning of
                    // the same id. Each xf pushes one value, so positions match the style index
                    // stored on cells.
                    date_styles.push_back(custom != custom_formats.end() ? is_date_format(custom->second)
                                                                         : is_builtin_date_format(id));
                }
                xml.skip();
            }
        } else {
            xml.skip();
        }
    }
    return date_styles;
}

// The limits of a worksheet: the last column is XFD and the last row 1048576. They bound both
// parsed references and shifted formulas.
constexpr std::int64_t MAX_COLUMN = 16384;
constexpr std::int64_t MAX_ROW = 1048576;

// "C12" -> (12, 3); either part may be missing.
std::pair<std::int64_t, std::int64_t> parse_cell_reference(const std::string& ref) {
    std::int64_t column = 0;
    std::size_t i = 0;
    // Values past the sheet's limits are held at one beyond them, so that
    // sizes computed from them cannot overflow.
    for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
        // Letters are digits from 1 to 26 with no zero, so "AB" is 1 * 26 + 2 = 28.
        column = std::min(column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1), MAX_COLUMN + 1);
    }
    std::int64_t row = 0;
    for (; i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])); ++i) {
        row = std::min(row * 10 + (ref[i] - '0'), MAX_ROW + 1);
    }
    // The row comes first, though the reference writes the column first. A missing part is 0,
    // which is no valid row or column, so callers can tell it apart.
    return {row, column};
}

// A stored number as text: whole numbers without a fraction, others in the
// shortest form that reads back the same.
std::string number_text(const std::string& stored) {
    // Without a point or exponent the text is treated as a whole number and kept away from double,
    // which could not hold long digit strings exactly.
    if (stored.find_first_of(".eE") == std::string::npos) {
        try {
            std::size_t used = 0;
            const long long value = std::stoll(stored, &used);
            // stoll stops at the first character it cannot use, so the count is checked: "12x" is
            // returned as stored, not as 12. Values too large for long long throw and are also
            // returned as stored.
            if (used == stored.size()) return std::to_string(value);
        } catch (const std::exception&) {
        }
        return stored;
    }
    try {
        return json::float_repr(std::stod(stored));
    } catch (const std::exception&) {
        return stored;
    }
}

// Columns count from 1. The value may be 0 or one beyond the sheet limit after a malformed
// reference; sheet_text() drops such cells when it fills the row.
struct Cell {
    std::int64_t column;
    std::string text;
};

// ------------------------------------------------ shared formulas

std::string column_letters(std::int64_t column) {
    std::string letters;
    while (column > 0) {
        // Subtracting 1 first makes up for the missing zero digit. For 28, the rest is 1, "B", and
        // 27 / 26 leaves 1, "A", giving "AB"; for 26 the rest is 25, "Z", and nothing is left.
        const std::int64_t rest = (column - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + rest));
        column = (column - 1) / 26;
    }
    return letters;
}

// Decides where words begin and end in translate_formula(). Digits and the point belong to it so
// that "LOG10" and "1.5" stay in one piece.
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\\';
}

// One side of a reference at `i`: "$A", "B", "$1", "12" or "C3". Returns the
// length read (0 when there is none) and fills the parts found.
struct RefPart {
    bool column_absolute = false;
    std::string column;
    bool row_absolute = false;
    std::string row;
};

// `part` must arrive empty, since letters and digits are appended to it. When the result is 0 it
// may hold leftovers and must not be used. For "$C$7" both sides are marked absolute and the
// length is 4.
std::size_t read_ref_part(std::string_view f, std::size_t i, RefPart& part) {
    const std::size_t start = i;
    if (i < f.size() && f[i] == '$') {
        part.column_absolute = true;
        ++i;
    }
    while (i < f.size() && std::isalpha(static_cast<unsigned char>(f[i])) && part.column.size() < 4) part.column += f[i++];
    // A dollar after the letters fixes the row, as in "A$1". With no letters read, the first
    // dollar is the row's own and is reassigned below.
    if (i < f.size() && f[i] == '$' && !part.column.empty()) {
        part.row_absolute = true;
        ++i;
    } else if (part.column.empty() && part.column_absolute) {
        // "$12": the dollar belongs to the row.
        part.column_absolute = false;
        part.row_absolute = true;
    }
    while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) part.row += f[i++];
    if (part.column.empty() && part.row.empty()) return 0;
    // A column has at most three letters. The loop above reads up to four precisely so that a
    // longer word can be recognised here and turned down.
    if (part.column.size() > 3) return 0;
    return i - start;
}

// Inverse of column_letters(). The three letters that read_ref_part() allows reach at most 18278
// for "ZZZ", so no clamp is needed; shift_part() rejects what lies beyond the sheet.
std::int64_t column_number(const std::string& letters) {
    std::int64_t column = 0;
    for (const char c : letters) column = column * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
    return column;
}

// Moves the relative parts of one reference side; empty when it leaves the sheet.
std::optional<std::string> shift_part(const RefPart& part, std::int64_t rows, std::int64_t columns) {
    // Moved 2 rows down and 1 column right, "$B3" becomes "$B5": the absolute column stays and the
    // relative row moves. "A1" moved one row up would be row 0, so the result is empty.
    std::string out;
    if (!part.column.empty()) {
        std::int64_t column = column_number(part.column);
        if (!part.column_absolute) column += columns;
        if (column < 1 || column > MAX_COLUMN) return std::nullopt;
        out += (part.column_absolute ? "$" : "") + column_letters(column);
    }
    if (!part.row.empty()) {
        std::int64_t row = std::stoll(part.row);
        if (!part.row_absolute) row += rows;
        if (row < 1 || row > MAX_ROW) return std::nullopt;
        out += (part.row_absolute ? "$" : "") + std::to_string(row);
    }
    return out;
}

bool is_cell(const RefPart& p) { return !p.column.empty() && !p.row.empty(); }

// A shared formula is stored once, on its first cell; the other cells of the
// group hold only its index and show it with relative references moved by
// their distance from that first cell.
std::string translate_formula(std::string_view formula, std::int64_t rows, std::int64_t columns) {
    // Walks through the formula and rewrites only what is surely a reference. Moved by 2 rows and
    // 1 column, "A1+$B$2" becomes "B3+$B$2".
    std::string out;
    std::size_t i = 0;
    while (i < formula.size()) {
        const char c = formula[i];
        // String literals, quoted sheet names and bracketed parts are copied untouched, since text
        // like "A1" inside them is no reference. A doubled quote inside a string simply closes one
        // stretch and opens the next.
        if (c == '"' || c == '\'' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t end = i + 1;
            while (end < formula.size() && formula[end] != close) ++end;
            end = std::min(end + 1, formula.size());
            out.append(formula.substr(i, end - i));
            i = end;
            continue;
        }
        // A reference can only begin at the start of a word. Without this check the end of a
        // longer name could be read as a cell once its first letters had been copied.
        if (i > 0 && is_name_char(formula[i - 1])) {
            out += c;
            ++i;
            continue;
        }
        RefPart first;
        const std::size_t first_length = read_ref_part(formula, i, first);
        if (first_length == 0) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i + first_length;
        RefPart second;
        std::size_t second_length = 0;
        if (end < formula.size() && formula[end] == ':') second_length = read_ref_part(formula, end + 1, second);
        // Both sides of a range must be of the same kind: "1:3", "A:C" or "A1:B2". For a mixed
        // pair second_length is reset below, and the first side is judged alone.
        const bool row_range = second_length > 0 && first.column.empty() && second.column.empty();
        const bool column_range = second_length > 0 && first.row.empty() && second.row.empty();
        const bool cell_range = second_length > 0 && is_cell(first) && is_cell(second);
        if (second_length > 0 && (row_range || column_range || cell_range)) {
            end += 1 + second_length;
        } else {
            second_length = 0;
        }
        // "LOG10(" reads as column LOG, row 10, and a sheet name such as "Q1!" as a cell; the
        // character that follows shows that neither is one.
        const bool followed_by_name = end < formula.size() && (is_name_char(formula[end]) || formula[end] == '(' || formula[end] == '!');
        // A bare "B" or "12" counts only as part of a range; alone it is a name or a number and
        // must not move.
        const bool is_reference = !followed_by_name && (is_cell(first) || second_length > 0);
        if (!is_reference) {
            // A name, a function or a number: copied up to the end of its word.
            std::size_t word_end = i + 1;
            while (word_end < formula.size() && (is_name_char(formula[word_end]) || formula[word_end] == '$')) ++word_end;
            out.append(formula.substr(i, word_end - i));
            i = word_end;
            continue;
        }
        const auto moved_first = shift_part(first, rows, columns);
        // The empty string stands for "no second side". An empty optional here would be taken for
        // a side that left the sheet.
        const auto moved_second = second_length > 0 ? shift_part(second, rows, columns) : std::optional<std::string>("");
        if (!moved_first || !moved_second) {
            // If either end of a range leaves the sheet, the whole range turns into one error
            // mark, not half of it.
            out += "#REF!";
        } else {
            out += *moved_first;
            if (second_length > 0) out += ":" + *moved_second;
        }
        i = end;
    }
    return out;
}

// The row and column are those of the cell that holds the formula; the distance to a dependent
// cell is measured from them.
struct SharedFormula {
    std::string text;
    std::int64_t row;
    std::int64_t column;
};
using SharedFormulas = std::map<std::string, SharedFormula>;

std::string cell_text(Xml& xml, const Workbook& book, std::int64_t row, std::int64_t column, SharedFormulas& shared) {
    // A cell without a type attribute is a number.
    const std::string type = xml.has_attribute("t") ? xml.attribute("t") : "n";
    const std::string style_text = xml.attribute("s");
    // A cell without a style uses style 0, which can itself be a date style. An index outside the
    // list is caught by the bounds check further down and means no date.
    const std::size_t style = style_text.empty() ? 0 : static_cast<std::size_t>(std::atoll(style_text.c_str()));
    std::optional<std::string> formula;
    std::string value;
    std::string inline_text;
    while (xml.next_child()) {
        if (xml.is(SHEET_NS, "f")) {
            const bool is_shared = xml.attribute("t") == "shared";
            // Both attributes are read before text(), which moves the reader off this start tag.
            const std::string index = xml.attribute("si");
            std::string text = xml.text();
            if (is_shared && text.empty()) {
                if (const auto master = shared.find(index); master != shared.end()) {
                    // With the formula stored on C2, the cell C5 passes 3 rows and 0 columns, so
                    // "A2*2" becomes "A5*2". The storing cell has to come earlier in the sheet
                    // than the cells that refer to it.
                    text = translate_formula(master->second.text, row - master->second.row, column - master->second.column);
                }
            } else if (is_shared) {
                shared[index] = {text, row, column};
            }
            formula = "=" + text;
        }
        else if (xml.is(SHEET_NS, "v")) value = xml.text();
        else if (xml.is(SHEET_NS, "is")) inline_text = rich_text(xml);
        else xml.skip();
    }
    if (formula) return *formula;  // never the cached result
    if (type == "inlineStr") return inline_text;
    if (value.empty()) return {};
    if (type == "s") {
        const auto index = std::strtoull(value.c_str(), nullptr, 10);
        // The index comes from the file and is checked before use; a string that does not exist
        // makes the whole extraction fail instead of giving an empty cell.
        if (index >= book.shared_strings.size()) throw Error("shared string " + value + " does not exist");
        return book.shared_strings[index];
    }
    if (type == "b") return std::atoll(value.c_str()) != 0 ? "True" : "False";
    if (type == "n") {
        // Dates are stored as plain numbers, and only the cell's style tells them apart. The style
        // is consulted for numeric cells alone.
        if (style < book.date_styles.size() && book.date_styles[style]) {
            // Serials outside the years 1 to 9999 name no date; they show as numbers.
            constexpr double LATEST_SERIAL = 2958465.0;
            double serial = 0;
            try {
                serial = std::stod(value);
            } catch (const std::exception&) {
                return value;
            }
            if (serial >= -693593.0 && serial <= LATEST_SERIAL) return excel_date_text(serial, book.date1904);
        }
        return number_text(value);
    }
    if (type == "d") {
        // Already an ISO date; only its form is matched to the other dates: "2024-01-31T10:00:00Z"
        // becomes "2024-01-31 10:00:00". No time zone is converted.
        std::string iso = value;
        for (char& c : iso) {
            if (c == 'T') c = ' ';
        }
        if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
        return iso;
    }
    return value;  // "str", "e" and anything else: as stored
}

// Collects the cells that are present into a sparse map, then writes a full grid from A1: tabs
// between columns, line ends between rows. Blank cells keep their place, so a value's column can
// be counted from its tabs.
std::string sheet_text(OfficePackage& package, const std::string& part, const Workbook& book) {
    std::optional<std::pair<std::int64_t, std::int64_t>> extent;  // (rows, columns) recorded
    std::map<std::int64_t, std::vector<Cell>> rows;
    std::int64_t present_rows = 0;
    std::int64_t present_columns = 0;

    Xml xml(package.read_part(part), part);
    xml.enter_root(SHEET_NS, "worksheet");
    while (xml.next_child()) {
        if (xml.is(SHEET_NS, "dimension")) {
            std::string ref = xml.attribute("ref");
            const std::size_t colon = ref.find(':');
            // Only the lower right corner matters: "B2:D20" gives 20 rows and 4 columns, as the
            // grid begins at A1 in any case.
            extent = parse_cell_reference(colon == std::string::npos ? ref : ref.substr(colon + 1));
            xml.skip();
        } else if (xml.is(SHEET_NS, "sheetData")) {
            std::int64_t row_counter = 0;
            // Shared formula indexes are meaningful within one sheet only, so the map starts
            // afresh for each.
            SharedFormulas shared;
            while (xml.next_child()) {
                if (!xml.is(SHEET_NS, "row")) {
                    xml.skip();
                    continue;
                }
                const std::string r = xml.attribute("r");
                // The row number may be left out and then follows the previous row: after a row
                // marked 5, an unmarked one is 6. Cells are counted the same way below.
                row_counter = r.empty() ? row_counter + 1 : parse_cell_reference(r).first;
                present_rows = std::max(present_rows, row_counter);
                // Two row elements with the same number add to the same list.
                std::vector<Cell>& cells = rows[row_counter];
                std::int64_t column_counter = 0;
                while (xml.next_child()) {
                    if (!xml.is(SHEET_NS, "c")) {
                        xml.skip();
                        continue;
                    }
                    const std::string ref = xml.attribute("r");
                    column_counter = ref.empty() ? column_counter + 1 : parse_cell_reference(ref).second;
                    present_columns = std::max(present_columns, column_counter);
                    cells.push_back({column_counter, cell_text(xml, book, row_counter, column_counter, shared)});
                }
            }
        } else {
            xml.skip();
        }
    }

    std::int64_t max_row = present_rows;
    std::int64_t max_column = present_columns;
    // The recorded dimension takes precedence over the cells found. A larger one adds blank rows
    // and columns, and cells outside a smaller one are left out.
    if (extent && extent->first > 0 && extent->second > 0) {
        max_row = extent->first;
        max_column = extent->second;
        // A recorded dimension can span the whole sheet, 1048576 rows by 16384 columns, though few
        // cells are filled. It is then cut back to what is present. The product cannot overflow,
        // because parse_cell_reference() caps both factors.
        if (max_row * max_column > extraction::MAX_SHEET_FIELDS) {
            max_row = std::min(max_row, present_rows);
            max_column = std::min(max_column, present_columns);
        }
    }
    // Checked again for the cells themselves, since two far-off ones are enough to span a huge
    // grid. This must come before the loop that allocates the rows.
    if (max_row * max_column > extraction::MAX_SHEET_FIELDS) throw Error("worksheet " + part + " is too large");

    std::string out;
    for (std::int64_t row = 1; row <= max_row; ++row) {
        if (row > 1) out += '\n';
        // A blank row still gives its tabs: with three columns and only B filled with "x", the
        // line is "\tx\t".
        std::vector<std::string> fields(static_cast<std::size_t>(max_column));
        if (const auto it = rows.find(row); it != rows.end()) {
            for (const Cell& cell : it->second) {
                // Keeps the index inside `fields`: column 0 comes from a reference without
                // letters, and larger columns lie outside the extent. If a column occurs twice,
                // the later cell wins.
                if (cell.column >= 1 && cell.column <= max_column) fields[cell.column - 1] = cell.text;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += '\t';
            out += fields[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------- PPTX

std::string text_frame_text(Xml& xml) {
    // Paragraphs are joined with "\n", and an empty paragraph still keeps its line.
    std::string out;
    bool first_paragraph = true;
    while (xml.next_child()) {
        if (!xml.is(DRAWING_NS, "p")) {
            xml.skip();
            continue;
        }
        if (!first_paragraph) out += '\n';
        first_paragraph = false;
        while (xml.next_child()) {
            // Fields, such as a slide number, hold their displayed text in the same way as runs.
            if (xml.is(DRAWING_NS, "r") || xml.is(DRAWING_NS, "fld")) {
                while (xml.next_child()) {
                    if (xml.is(DRAWING_NS, "t")) out += xml.text();
                    else xml.skip();
                }
            } else if (xml.is(DRAWING_NS, "br")) {
                // A vertical tab sets a line break inside a paragraph apart from the "\n" between
                // paragraphs.
                out += '\v';
                xml.skip();
            } else {
                xml.skip();
            }
        }
    }
    return out;
}

// An auto shape: its text frame's text, or nothing for a picture placeholder.
std::optional<std::string> shape_text(Xml& xml) {
    std::string text;
    bool picture_placeholder = false;
    while (xml.next_child()) {
        if (xml.is(SLIDE_NS, "nvSpPr")) {
            while (xml.next_child()) {
                if (!xml.is(SLIDE_NS, "nvPr")) {
                    xml.skip();
                    continue;
                }
                while (xml.next_child()) {
                    if (xml.is(SLIDE_NS, "ph") && xml.attribute("type") == "pic") picture_placeholder = true;
                    xml.skip();
                }
            }
        } else if (xml.is(SLIDE_NS, "txBody")) {
            text = text_frame_text(xml);
        } else {
            xml.skip();
        }
    }
    // Decided only after the whole shape is read, so the order of its children does not matter.
    // Empty differs from "": slide_text() leaves out the first, while an empty text still takes up
    // a line.
    if (picture_placeholder) return std::nullopt;
    return text;
}

std::string slide_text(OfficePackage& package, const std::string& part) {
    std::vector<std::string> texts;
    Xml xml(package.read_part(part), part);
    xml.enter_root(SLIDE_NS, "sld");
    while (xml.next_child()) {
        if (!xml.is(SLIDE_NS, "cSld")) {
            xml.skip();
            continue;
        }
        while (xml.next_child()) {
            if (!xml.is(SLIDE_NS, "spTree")) {
                xml.skip();
                continue;
            }
            // Only shapes standing directly on the slide; groups, pictures,
            // tables, charts and connectors carry no text frame of their own.
            while (xml.next_child()) {
                if (xml.is(SLIDE_NS, "sp")) {
                    // shape_text() consumes the shape whether or not it returns text, so no skip()
                    // is needed on this branch.
                    if (auto text = shape_text(xml)) texts.push_back(std::move(*text));
                } else {
                    xml.skip();
                }
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += '\n';
        out += texts[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- FileScanner

std::vector<TextSegment> FileScanner::extract_text_with_meta(const std::string& filepath) const {
    // An extension in none of the groups is no error; it gives an empty list, which extract_text()
    // turns into an empty string.
    const std::string extension = file_extension(filepath);
    if (extension == ".pdf") return _extract_pdf_with_meta(filepath);
    if (OFFICE_EXTENSIONS.count(extension)) return _extract_office_with_meta(extension, filepath);
    if (TEXT_EXTENSIONS.count(extension)) {
        return {TextSegment{_extract_text_file(filepath), Json{{"type", "text"}}}};
    }
    return {};
}

// Drops the metadata and joins the segments with "\n". The flag, not the length of `joined`,
// decides on the separator, so an empty first page or sheet still keeps its line.
std::string FileScanner::extract_text(const std::string& filepath) const {
    std::string joined;
    bool first = true;
    for (const TextSegment& segment : extract_text_with_meta(filepath)) {
        if (!first) joined += '\n';
        first = false;
        joined += segment.text;
    }
    return joined;
}

std::string FileScanner::_extract_text_file(const std::string& filepath) const {
    extraction::RegularFile file(filepath);
    return normalise_line_ends(text::drop_invalid_utf8(file.read_all()));
}

std::vector<TextSegment> FileScanner::_extract_pdf_with_meta(const std::string& filepath) const {
    extraction::RegularFile file(filepath);
    const std::string bytes = file.read_all();
    std::vector<TextSegment> segments;
    int page = 0;
    // Pages are numbered from 1 in the order in which the texts are returned.
    for (std::string& text : pdf_text::page_texts(bytes, filepath)) segments.push_back({std::move(text), Json{{"page", ++page}}});
    return segments;
}

// An extension added to OFFICE_EXTENSIONS needs a branch here too; otherwise its files give no
// segments and no error.
std::vector<TextSegment> FileScanner::_extract_office_with_meta(const std::string& ext,
                                                                const std::string& filepath) const {
    if (ext == ".docx") return _extract_docx_with_meta(filepath);
    if (ext == ".xlsx") return _extract_xlsx_with_meta(filepath);
    if (ext == ".pptx") return _extract_pptx_with_meta(filepath);
    return {};
}

// Gives one segment for the whole document, with empty metadata. Empty paragraphs stay as empty
// lines, because the separator depends on `first` and not on the text.
std::vector<TextSegment> FileScanner::_extract_docx_with_meta(const std::string& filepath) const {
    OfficePackage package(filepath);
    const std::string part = package.main_part();
    Xml xml(package.read_part(part), part);
    xml.enter_root(WORD_NS, "document");
    std::string body;
    bool first = true;
    while (xml.next_child()) {
        if (!xml.is(WORD_NS, "body")) {
            xml.skip();
            continue;
        }
        // Only paragraphs standing directly in the body: tables, text boxes,
        // headers and notes are not read.
        while (xml.next_child()) {
            if (!xml.is(WORD_NS, "p")) {
                xml.skip();
                continue;
            }
            if (!first) body += '\n';
            first = false;
            body += paragraph_text(xml);
        }
    }
    return {TextSegment{body, Json::object()}};
}

// The order matters: the workbook part gives the sheet list and the date system, then shared
// strings and styles are loaded, and only then are sheets read, since cell_text() needs a complete
// Workbook.
std::vector<TextSegment> FileScanner::_extract_xlsx_with_meta(const std::string& filepath) const {
    OfficePackage package(filepath);
    const std::string workbook_part = package.main_part();
    const auto rels = package.relationships(workbook_part);

    struct SheetEntry {
        std::string title;
        std::string rel_id;
    };
    std::vector<SheetEntry> sheets;
    Workbook book;
    {
        Xml xml(package.read_part(workbook_part), workbook_part);
        xml.enter_root(SHEET_NS, "workbook");
        while (xml.next_child()) {
            if (xml.is(SHEET_NS, "workbookPr")) {
                const std::string date1904 = xml.attribute("date1904");
                // An XML boolean may be written either way; a missing attribute means the 1900
                // system.
                book.date1904 = date1904 == "1" || date1904 == "true";
                xml.skip();
            } else if (xml.is(SHEET_NS, "sheets")) {
                while (xml.next_child()) {
                    if (xml.is(SHEET_NS, "sheet")) {
                        // Entries are kept in the order of the workbook. The relationship map
                        // could not supply it, being sorted by id.
                        sheets.push_back({xml.attribute("name"), xml.attribute(RELATIONSHIPS_NS, "id")});
                    }
                    xml.skip();
                }
            } else {
                xml.skip();
            }
        }
    }
    for (const auto& [id, rel] : rels) {
        // Both parts are optional. Without shared strings the list stays empty, and a cell that
        // refers to one then raises an error; without styles no number is taken for a date.
        if (rel.type == REL_SHARED_STRINGS) book.shared_strings = read_shared_strings(package, rel.target);
        if (rel.type == REL_STYLES) book.date_styles = read_date_styles(package, rel.target);
    }

    std::vector<TextSegment> segments;
    for (const SheetEntry& sheet : sheets) {
        const Relationship& rel = relationship(rels, sheet.rel_id, workbook_part);
        if (rel.type != REL_WORKSHEET) continue;  // chart sheets and the like hold no cells
        segments.push_back({sheet_text(package, rel.target, book), Json{{"sheet", sheet.title}}});
    }
    return segments;
}

std::vector<TextSegment> FileScanner::_extract_pptx_with_meta(const std::string& filepath) const {
    OfficePackage package(filepath);
    const std::string presentation_part = package.main_part();
    const auto rels = package.relationships(presentation_part);

    std::vector<std::string> slide_ids;
    {
        Xml xml(package.read_part(presentation_part), presentation_part);
        xml.enter_root(SLIDE_NS, "presentation");
        while (xml.next_child()) {
            if (!xml.is(SLIDE_NS, "sldIdLst")) {
                xml.skip();
                continue;
            }
            while (xml.next_child()) {
                // This list sets the order of the slides; part names and relationship ids say
                // nothing reliable about it.
                if (xml.is(SLIDE_NS, "sldId")) slide_ids.push_back(xml.attribute(RELATIONSHIPS_NS, "id"));
                xml.skip();
            }
        }
    }

    std::vector<TextSegment> segments;
    for (std::size_t index = 0; index < slide_ids.size(); ++index) {
        const Relationship& rel = relationship(rels, slide_ids[index], presentation_part);
        // Stricter than for workbooks, where other sheet types are passed over: leaving out an
        // entry here would leave a gap in the slide numbers.
        if (rel.type != REL_SLIDE) throw Error("slide " + slide_ids[index] + " is not a slide part");
        segments.push_back({slide_text(package, rel.target), Json{{"slide", static_cast<int>(index + 1)}}});
    }
    return segments;
}

}  // namespace quillora
