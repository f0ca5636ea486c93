// Worksheet text, read from the parts of an XLSX package. Every count that
// could grow with a crafted file (cells, rows, columns, shared strings, text)
// is checked as it is read, and each part is read once.
#include "services/files/workbook_text.h"

#include "core/error.h"
#include "core/json.h"
#include "services/files/office_package.h"
#include "services/files/text_extraction.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_set>

namespace quillora::extraction {

namespace {

const std::string RELATIONSHIPS_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

[[noreturn]] void exceed(const OfficePackage& package, const std::string& what) {
    throw Error(package.path() + " " + what);
}

// ------------------------------------------------------------------ values

// Excel's 1900 date system counts from 1899-12-30 and pretends 1900 was a
// leap year; the 1904 system counts from 1904-01-01.
std::string excel_date_text(double serial, bool date1904) {
    using namespace std::chrono;
    double day = std::floor(serial);
    const double fraction = serial - day;
    long long millis = std::llround(fraction * 86400.0 * 1000.0);
    const bool time_only = serial >= 0 && serial < 1 && millis < 86400000LL;
    if (!date1904 && serial > 0 && serial < 60) day += 1;
    const sys_days epoch = date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
    const auto moment = epoch + days(static_cast<long long>(day)) + milliseconds(millis);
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
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(clock.subseconds().count()) * 1000);
        out += buffer;
    }
    return out;
}

// Whether a number format shows a date or a time: after dropping quoted
// text, escaped characters and bracketed parts other than elapsed-time
// markers, a date or time letter remains in the first section.
bool is_date_format(std::string_view code) {
    const std::string_view first = code.substr(0, code.find(';'));
    std::string kept;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const char c = first[i];
        if (c == '"') {
            const std::size_t close = first.find('"', i + 1);
            i = close == std::string::npos ? first.size() : close;
        } else if (c == '\\' || c == '_') {
            ++i;
        } else if (c == '[') {
            const std::size_t close = first.find(']', i + 1);
            const std::string_view inner =
                first.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            std::string lowered(inner);
            for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            static const std::unordered_set<std::string> elapsed = {"h", "hh", "m", "mm", "s", "ss"};
            if (elapsed.count(lowered)) kept += inner;
            i = close == std::string::npos ? first.size() : close;
        } else {
            kept += c;
        }
    }
    return kept.find_first_of("dmhysDMHYS") != std::string::npos;
}

bool is_builtin_date_format(long long id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// The integer at the start of `text` as strtoll reads it (blanks, a sign,
// digits; 0 when there are none), held at the type's limits.
long long leading_integer(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    constexpr unsigned long long LIMIT = 9223372036854775808ULL;  // the magnitude of LLONG_MIN
    unsigned long long magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        magnitude = magnitude > (LIMIT - digit) / 10 ? LIMIT : magnitude * 10 + digit;
    }
    if (negative) return magnitude == LIMIT ? LLONG_MIN : -static_cast<long long>(magnitude);
    return magnitude >= LIMIT ? LLONG_MAX : static_cast<long long>(magnitude);
}

// A stored number as text: whole numbers without a fraction, others in the
// shortest form that reads back the same.
std::string number_text(const std::string& stored) {
    if (stored.find_first_of(".eE") == std::string::npos) {
        try {
            std::size_t used = 0;
            const long long value = std::stoll(stored, &used);
            if (used == stored.size()) return std::to_string(value);
        } catch (const std::exception&) {}
        return stored;
    }
    try {
        return json::float_repr(std::stod(stored));
    } catch (const std::exception&) {
        return stored;
    }
}

// "C12" -> (12, 3); either part may be missing. Values past the sheet's
// limits are held at one beyond them, so that nothing computed from them
// overflows.
std::pair<std::int64_t, std::int64_t> parse_cell_reference(std::string_view ref) {
    std::int64_t column = 0;
    std::size_t i = 0;
    for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
        column = std::min<std::int64_t>(column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1),
                                        MAX_SHEET_COLUMN + 1);
    }
    std::int64_t row = 0;
    for (; i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])); ++i) {
        row = std::min<std::int64_t>(row * 10 + (ref[i] - '0'), MAX_SHEET_ROW + 1);
    }
    return {row, column};
}

// ------------------------------------------------ shared formulas

std::string column_letters(std::int64_t column) {
    std::string letters;
    while (column > 0) {
        const std::int64_t rest = (column - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + rest));
        column = (column - 1) / 26;
    }
    return letters;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\\'; }

// One side of a reference at `i`: "$A", "B", "$1", "12" or "C3". Returns the
// length read (0 when there is none) and fills the parts found.
struct RefPart {
    bool column_absolute = false;
    std::string column;
    bool row_absolute = false;
    std::string row;
};

std::size_t read_ref_part(std::string_view f, std::size_t i, RefPart& part) {
    const std::size_t start = i;
    if (i < f.size() && f[i] == '$') {
        part.column_absolute = true;
        ++i;
    }
    while (i < f.size() && std::isalpha(static_cast<unsigned char>(f[i])) && part.column.size() < 4)
        part.column += f[i++];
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
    if (part.column.size() > 3) return 0;
    return i - start;
}

std::int64_t column_number(const std::string& letters) {
    std::int64_t column = 0;
    for (const char c : letters) column = column * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
    return column;
}

// Moves the relative parts of one reference side; empty when it leaves the sheet.
std::optional<std::string> shift_part(const RefPart& part, std::int64_t rows, std::int64_t columns) {
    std::string out;
    if (!part.column.empty()) {
        std::int64_t column = column_number(part.column);
        if (!part.column_absolute) column += columns;
        if (column < 1 || column > MAX_SHEET_COLUMN) return std::nullopt;
        out += (part.column_absolute ? "$" : "") + column_letters(column);
    }
    if (!part.row.empty()) {
        // Held far past the last row, so that a number of any length reads
        // as a reference beyond the sheet, and no sum overflows.
        constexpr std::int64_t HELD = 1'000'000'000'000;
        std::int64_t row = 0;
        for (const char digit : part.row) row = std::min<std::int64_t>(row * 10 + (digit - '0'), HELD);
        if (!part.row_absolute) row += rows;
        if (row < 1 || row > MAX_SHEET_ROW) return std::nullopt;
        out += (part.row_absolute ? "$" : "") + std::to_string(row);
    }
    return out;
}

bool is_cell(const RefPart& p) { return !p.column.empty() && !p.row.empty(); }

// A shared formula is stored once, on its first cell; the other cells of the
// group hold only its index and show it with relative references moved by
// their distance from that first cell.
std::string translate_formula(std::string_view formula, std::int64_t rows, std::int64_t columns) {
    std::string out;
    std::size_t i = 0;
    while (i < formula.size()) {
        const char c = formula[i];
        if (c == '"' || c == '\'' || c == '[') {
            const char close = c == '[' ? ']' : c;
            std::size_t end = i + 1;
            while (end < formula.size() && formula[end] != close) ++end;
            end = std::min(end + 1, formula.size());
            out.append(formula.substr(i, end - i));
            i = end;
            continue;
        }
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
        const bool row_range = second_length > 0 && first.column.empty() && second.column.empty();
        const bool column_range = second_length > 0 && first.row.empty() && second.row.empty();
        const bool cell_range = second_length > 0 && is_cell(first) && is_cell(second);
        if (second_length > 0 && (row_range || column_range || cell_range)) {
            end += 1 + second_length;
        } else {
            second_length = 0;
        }
        const bool followed_by_name =
            end < formula.size() && (is_name_char(formula[end]) || formula[end] == '(' || formula[end] == '!');
        const bool is_reference = !followed_by_name && (is_cell(first) || second_length > 0);
        if (!is_reference) {
            // A name, a function or a number: copied up to the end of its word.
            std::size_t word_end = i + 1;
            while (word_end < formula.size() && (is_name_char(formula[word_end]) || formula[word_end] == '$'))
                ++word_end;
            out.append(formula.substr(i, word_end - i));
            i = word_end;
            continue;
        }
        const auto moved_first = shift_part(first, rows, columns);
        const auto moved_second =
            second_length > 0 ? shift_part(second, rows, columns) : std::optional<std::string>("");
        if (!moved_first || !moved_second) {
            out += "#REF!";
        } else {
            out += *moved_first;
            if (second_length > 0) out += ":" + *moved_second;
        }
        i = end;
    }
    return out;
}

struct SharedFormula {
    std::string text;
    std::int64_t row;
    std::int64_t column;
};
using SharedFormulas = std::map<std::string, SharedFormula, std::less<>>;

// ------------------------------------------------------------------ workbook parts

// The shared strings in one buffer, each string ending where `ends` says.
struct SharedStrings {
    std::string text;
    std::vector<std::uint32_t> ends;

    std::size_t size() const { return ends.size(); }
    std::uint32_t begin_of(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
};

struct Workbook {
    SharedStrings shared_strings;
    std::vector<bool> date_styles;  // by cell style index
    bool date1904 = false;
    std::int64_t cells = 0;      // read so far, over all sheets
    std::size_t text_bytes = 0;  // given so far, over all sheets
};

// Plain <t> plus the <t> of every rich run; phonetic runs are not text.
void append_rich_text(xml::Reader& xml, std::string& out) {
    while (xml.next_child()) {
        if (xml.is(SHEET_NS, "t")) {
            xml.append_text(out);
        } else if (xml.is(SHEET_NS, "r")) {
            while (xml.next_child()) {
                if (xml.is(SHEET_NS, "t"))
                    xml.append_text(out);
                else
                    xml.skip();
            }
        } else {
            xml.skip();
        }
    }
}

void read_shared_strings(OfficePackage& package, const std::string& part, SharedStrings& strings) {
    package.read_part(part, [&](xml::Reader& xml) {
        xml.enter_root(SHEET_NS, "sst");
        while (xml.next_child(SHEET_NS, "si")) {
            if (static_cast<std::int64_t>(strings.size()) >= MAX_SHARED_STRINGS) {
                exceed(package, "holds more than " + std::to_string(MAX_SHARED_STRINGS) + " shared strings");
            }
            append_rich_text(xml, strings.text);
            strings.ends.push_back(static_cast<std::uint32_t>(strings.text.size()));
        }
    });
}

std::vector<bool> read_date_styles(OfficePackage& package, const std::string& part) {
    // Each custom format is judged once, however many styles use it.
    std::map<long long, bool> custom_is_date;
    std::vector<bool> date_styles;
    package.read_part(part, [&](xml::Reader& xml) {
        xml.enter_root(SHEET_NS, "styleSheet");
        while (xml.next_child()) {
            if (xml.is(SHEET_NS, "numFmts")) {
                while (xml.next_child()) {
                    if (xml.is(SHEET_NS, "numFmt")) {
                        custom_is_date[leading_integer(xml.attribute("numFmtId"))] =
                            is_date_format(xml.attribute("formatCode"));
                    }
                    xml.skip();
                }
            } else if (xml.is(SHEET_NS, "cellXfs")) {
                while (xml.next_child()) {
                    if (xml.is(SHEET_NS, "xf")) {
                        const long long id = leading_integer(xml.attribute("numFmtId"));
                        const auto custom = custom_is_date.find(id);
                        date_styles.push_back(custom != custom_is_date.end() ? custom->second
                                                                             : is_builtin_date_format(id));
                    }
                    xml.skip();
                }
            } else {
                xml.skip();
            }
        }
    });
    return date_styles;
}

// ------------------------------------------------------------------ cells

// One cell as read: its text lies in the shared strings or in the sheet's
// own text buffer.
struct StoredCell {
    std::uint32_t row;
    std::uint32_t column;
    std::uint32_t begin;
    std::uint32_t size : 31;
    std::uint32_t shared : 1;
};

struct Sheet {
    std::vector<StoredCell> cells;
    std::string own_text;
    bool in_order = true;  // cells came row by row, left to right
    std::int64_t present_rows = 0;
    std::int64_t present_columns = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> extent;  // (rows, columns) recorded
};

// The text of a stored value of type `type`, appended to `out`.
void append_value_text(std::string_view type, std::string_view value, std::size_t style, const Workbook& book,
                       std::string& out) {
    if (type == "b") {
        out += leading_integer(value) != 0 ? "True" : "False";
    } else if (type == "n") {
        if (style < book.date_styles.size() && book.date_styles[style]) {
            // Serials outside the years 1 to 9999 name no date; they show as numbers.
            constexpr double LATEST_SERIAL = 2958465.0;
            double serial = 0;
            try {
                serial = std::stod(std::string(value));
            } catch (const std::exception&) {
                out += value;
                return;
            }
            if (serial >= -693593.0 && serial <= LATEST_SERIAL) {
                out += excel_date_text(serial, book.date1904);
                return;
            }
        }
        out += number_text(std::string(value));
    } else if (type == "d") {
        std::string iso(value);
        for (char& c : iso) {
            if (c == 'T') c = ' ';
        }
        if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
        out += iso;
    } else {
        out += value;  // "str", "e" and anything else: as stored
    }
}

// Reads one <c> element at (row, column) and stores its text. A cell in no
// row or no column (row 0, a reference without letters) is read, and fails
// like any other, but is never shown.
void read_cell(xml::Reader& xml, const Workbook& book, std::int64_t row, std::int64_t column, SharedFormulas& shared,
               Sheet& sheet) {
    const std::string type(xml.has_attribute("t") ? xml.attribute("t") : std::string_view("n"));
    const long long style_number = leading_integer(xml.attribute("s"));
    const std::size_t style = style_number < 0 ? book.date_styles.size() : static_cast<std::size_t>(style_number);
    std::optional<std::string> formula;
    std::string value;
    std::string inline_text;
    while (xml.next_child()) {
        if (xml.is(SHEET_NS, "f")) {
            const bool is_shared = xml.attribute("t") == "shared";
            const std::string index(xml.attribute("si"));
            std::string text = xml.text();
            if (is_shared && text.empty()) {
                if (const auto master = shared.find(index); master != shared.end()) {
                    text = translate_formula(master->second.text, row - master->second.row,
                                             column - master->second.column);
                }
            } else if (is_shared) {
                shared[index] = {text, row, column};
            }
            formula = "=" + text;
        } else if (xml.is(SHEET_NS, "v")) {
            value = xml.text();
        } else if (xml.is(SHEET_NS, "is")) {
            inline_text.clear();
            append_rich_text(xml, inline_text);
        } else {
            xml.skip();
        }
    }

    StoredCell cell{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column), 0, 0, 0};
    if (!formula && type == "s" && !value.empty()) {
        // Never the cached result of a formula; a shared string is not copied.
        const auto index = std::strtoull(value.c_str(), nullptr, 10);
        if (index >= book.shared_strings.size()) throw Error("shared string " + value + " does not exist");
        cell.begin = book.shared_strings.begin_of(index);
        cell.size = book.shared_strings.ends[index] - cell.begin;
        cell.shared = 1;
    } else {
        cell.begin = static_cast<std::uint32_t>(sheet.own_text.size());
        if (formula)
            sheet.own_text += *formula;
        else if (type == "inlineStr")
            sheet.own_text += inline_text;
        else if (!value.empty())
            append_value_text(type, value, style, book, sheet.own_text);
        if (sheet.own_text.size() > MAX_DOCUMENT_TEXT_BYTES) throw Error("a worksheet holds too much text");
        cell.size = static_cast<std::uint32_t>(sheet.own_text.size() - cell.begin);
    }

    if (row < 1 || column < 1) {
        sheet.own_text.resize(cell.shared ? sheet.own_text.size() : cell.begin);
        return;
    }
    const StoredCell* last = sheet.cells.empty() ? nullptr : &sheet.cells.back();
    const bool after_last = !last || cell.row > last->row || (cell.row == last->row && cell.column > last->column);
    // An empty cell after every stored one changes nothing; any other is
    // kept, since a later cell of the same place wins.
    if (after_last && cell.size == 0) return;
    if (!after_last) sheet.in_order = false;
    sheet.cells.push_back(cell);
}

// ------------------------------------------------------------------ sheets

void read_sheet_data(xml::Reader& xml, OfficePackage& package, Workbook& book, Sheet& sheet) {
    std::int64_t row_counter = 0;
    SharedFormulas shared;
    while (xml.next_child(SHEET_NS, "row")) {
        const std::string_view r = xml.attribute("r");
        row_counter = r.empty() ? row_counter + 1 : parse_cell_reference(r).first;
        if (row_counter > MAX_SHEET_ROW) {
            exceed(package, "names a row beyond the last row of a sheet (" + std::to_string(MAX_SHEET_ROW) + ")");
        }
        sheet.present_rows = std::max(sheet.present_rows, row_counter);
        std::int64_t column_counter = 0;
        while (xml.next_child(SHEET_NS, "c")) {
            if (++book.cells > MAX_WORKBOOK_CELLS) {
                exceed(package, "holds more than " + std::to_string(MAX_WORKBOOK_CELLS) + " cells");
            }
            const std::string_view ref = xml.attribute("r");
            column_counter = ref.empty() ? column_counter + 1 : parse_cell_reference(ref).second;
            if (column_counter > MAX_SHEET_COLUMN) {
                exceed(package,
                       "names a cell beyond the last column of a sheet (" + std::to_string(MAX_SHEET_COLUMN) + ")");
            }
            sheet.present_columns = std::max(sheet.present_columns, column_counter);
            read_cell(xml, book, row_counter, column_counter, shared, sheet);
        }
    }
}

// Lays the cells out as lines of tab-separated fields over the extent.
std::string sheet_layout(Sheet& sheet, const std::string& part, Workbook& book) {
    std::int64_t max_row = sheet.present_rows;
    std::int64_t max_column = sheet.present_columns;
    if (sheet.extent && sheet.extent->first > 0 && sheet.extent->second > 0) {
        max_row = sheet.extent->first;
        max_column = sheet.extent->second;
        if (max_row * max_column > MAX_SHEET_FIELDS) {
            max_row = std::min(max_row, sheet.present_rows);
            max_column = std::min(max_column, sheet.present_columns);
        }
    }
    if (max_row * max_column > MAX_SHEET_FIELDS) throw Error("worksheet " + part + " is too large");

    if (!sheet.in_order) {
        std::stable_sort(sheet.cells.begin(), sheet.cells.end(), [](const StoredCell& a, const StoredCell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
    }
    std::string out;
    auto check_size = [&] {
        if (book.text_bytes + out.size() > MAX_DOCUMENT_TEXT_BYTES) throw Error("a workbook holds too much text");
    };
    std::size_t next = 0;
    const std::size_t count = sheet.cells.size();
    for (std::int64_t row = 1; row <= max_row; ++row) {
        if (row > 1) out += '\n';
        std::int64_t tabs = 0;  // written on this line
        while (next < count && sheet.cells[next].row < row) ++next;
        while (next < count && sheet.cells[next].row == row) {
            // Of several cells at one place, the last one read wins.
            std::size_t last = next;
            while (last + 1 < count && sheet.cells[last + 1].row == row &&
                   sheet.cells[last + 1].column == sheet.cells[next].column) {
                ++last;
            }
            const StoredCell& cell = sheet.cells[last];
            next = last + 1;
            if (cell.column > max_column) continue;
            out.append(static_cast<std::size_t>(cell.column - 1 - tabs), '\t');
            tabs = cell.column - 1;
            const std::string& source = cell.shared ? book.shared_strings.text : sheet.own_text;
            out.append(source, cell.begin, cell.size);
            check_size();
        }
        if (max_column > 0) out.append(static_cast<std::size_t>(max_column - 1 - tabs), '\t');
        check_size();
    }
    book.text_bytes += out.size();
    return out;
}

std::string sheet_text(OfficePackage& package, const std::string& part, Workbook& book) {
    Sheet sheet;
    package.read_part(part, [&](xml::Reader& xml) {
        xml.enter_root(SHEET_NS, "worksheet");
        while (xml.next_child()) {
            if (xml.is(SHEET_NS, "dimension")) {
                const std::string_view ref = xml.attribute("ref");
                const std::size_t colon = ref.find(':');
                sheet.extent = parse_cell_reference(colon == std::string_view::npos ? ref : ref.substr(colon + 1));
                xml.skip();
            } else if (xml.is(SHEET_NS, "sheetData")) {
                read_sheet_data(xml, package, book, sheet);
            } else {
                xml.skip();
            }
        }
    });
    return sheet_layout(sheet, part, book);
}

}  // namespace

std::vector<TextSegment> workbook_segments(OfficePackage& package) {
    const std::string workbook_part = package.main_part();
    const Relationships rels = package.relationships(workbook_part);

    struct SheetEntry {
        std::string title;
        std::string rel_id;
    };
    std::vector<SheetEntry> sheets;
    Workbook book;
    package.read_part(workbook_part, [&](xml::Reader& xml) {
        xml.enter_root(SHEET_NS, "workbook");
        while (xml.next_child()) {
            if (xml.is(SHEET_NS, "workbookPr")) {
                const std::string_view date1904 = xml.attribute("date1904");
                book.date1904 = date1904 == "1" || date1904 == "true";
                xml.skip();
            } else if (xml.is(SHEET_NS, "sheets")) {
                while (xml.next_child()) {
                    if (xml.is(SHEET_NS, "sheet")) {
                        // Every sheet has a part of its own.
                        if (static_cast<int>(sheets.size()) >= package.entry_count()) {
                            exceed(package, "lists more sheets than it holds parts");
                        }
                        sheets.push_back(
                            {std::string(xml.attribute("name")), std::string(xml.attribute(RELATIONSHIPS_NS, "id"))});
                    }
                    xml.skip();
                }
            } else {
                xml.skip();
            }
        }
    });
    // The first part of each kind; a package that names more is not read twice.
    bool read_strings = false;
    bool read_styles = false;
    for (const auto& [id, rel] : rels) {
        if (rel.type == REL_SHARED_STRINGS && !read_strings) {
            read_shared_strings(package, rel.target, book.shared_strings);
            read_strings = true;
        }
        if (rel.type == REL_STYLES && !read_styles) {
            book.date_styles = read_date_styles(package, rel.target);
            read_styles = true;
        }
    }

    std::vector<TextSegment> segments;
    for (const SheetEntry& sheet : sheets) {
        const Relationship& rel = relationship(rels, sheet.rel_id, workbook_part);
        if (rel.type != REL_WORKSHEET) continue;  // chart sheets and the like hold no cells
        segments.push_back({sheet_text(package, rel.target, book), Json{{"sheet", sheet.title}}});
    }
    return segments;
}

}  // namespace quillora::extraction
