#include "support/office_files.h"

#include "support/test_files.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

const std::string XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string PACKAGE_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string REL_TYPES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const std::string SHEET_XMLNS =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const std::string WORD_XMLNS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const std::string SLIDE_XMLNS =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

struct Relationship {
    std::string id;
    std::string type;
    std::string target;
};

std::string relationships(const std::vector<Relationship>& rels) {
    std::string xml = XML_HEAD + "<Relationships xmlns=\"" + PACKAGE_RELS_NS + "\">";
    for (const auto& rel : rels) {
        xml +=
            "<Relationship Id=\"" + rel.id + "\" Type=\"" + REL_TYPES + rel.type + "\" Target=\"" + rel.target + "\"/>";
    }
    return xml + "</Relationships>";
}

GeneratedPart package_rels(const std::string& main_part) {
    return text_part("_rels/.rels", relationships({{"rId1", "officeDocument", main_part}}));
}

// Writes `unit` `count` times in pieces of about 64 KiB.
void repeat(const PartWriter& out, std::string_view unit, std::size_t count) {
    const std::size_t per_piece = std::max<std::size_t>(1, 65536 / std::max<std::size_t>(1, unit.size()));
    std::string piece;
    for (std::size_t i = 0; i < per_piece; ++i) piece += unit;
    while (count > 0) {
        const std::size_t now = std::min(count, per_piece);
        out(std::string_view(piece).substr(0, now * unit.size()));
        count -= now;
    }
}

std::string column_name(int column) {
    std::string letters;
    for (int c = column; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters;
}

std::string date_text(int serial) {
    using namespace std::chrono;
    const year_month_day date(sys_days(year{1899} / December / 30) + days(serial));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u 00:00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

// ----------------------------------------------------------------- workbooks

struct SheetSpec {
    std::string name;
    std::string part;  // below xl/
};

std::vector<GeneratedPart> workbook_parts(const std::vector<SheetSpec>& sheets, const std::string& shared_strings_part,
                                          const std::string& styles_part) {
    std::string list;
    std::vector<Relationship> rels;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string id = "rId" + std::to_string(i + 1);
        list +=
            "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
        rels.push_back({id, "worksheet", sheets[i].part});
    }
    if (!shared_strings_part.empty()) rels.push_back({"rIdS", "sharedStrings", shared_strings_part});
    if (!styles_part.empty()) rels.push_back({"rIdT", "styles", styles_part});
    return {package_rels("xl/workbook.xml"),
            text_part("xl/workbook.xml",
                      XML_HEAD + "<workbook " + SHEET_XMLNS + "><workbookPr/><sheets>" + list + "</sheets></workbook>"),
            text_part("xl/_rels/workbook.xml.rels", relationships(rels))};
}

// A one-sheet workbook whose sheet data the caller writes.
std::vector<GeneratedPart> one_sheet_workbook(const std::string& dimension,
                                              std::function<void(const PartWriter&)> rows) {
    std::vector<GeneratedPart> parts = workbook_parts({{"Sheet1", "worksheets/sheet1.xml"}}, "", "");
    parts.push_back({"xl/worksheets/sheet1.xml", [dimension, rows](const PartWriter& out) {
                         out(XML_HEAD + "<worksheet " + SHEET_XMLNS + ">");
                         if (!dimension.empty()) out("<dimension ref=\"" + dimension + "\"/>");
                         out("<sheetData>");
                         rows(out);
                         out("</sheetData></worksheet>");
                     }});
    return parts;
}

// A one-sheet workbook with shared strings, both written by the caller.
std::vector<GeneratedPart> shared_strings_workbook(std::function<void(const PartWriter&)> strings,
                                                   std::function<void(const PartWriter&)> rows) {
    std::vector<GeneratedPart> parts = workbook_parts({{"Sheet1", "worksheets/sheet1.xml"}}, "sharedStrings.xml", "");
    parts.push_back({"xl/sharedStrings.xml", [strings](const PartWriter& out) {
                         out(XML_HEAD + "<sst " + SHEET_XMLNS + ">");
                         strings(out);
                         out("</sst>");
                     }});
    parts.push_back({"xl/worksheets/sheet1.xml", [rows](const PartWriter& out) {
                         out(XML_HEAD + "<worksheet " + SHEET_XMLNS + "><sheetData>");
                         rows(out);
                         out("</sheetData></worksheet>");
                     }});
    return parts;
}

// Sheet data of one row holding `cell` `count` times.
std::function<void(const PartWriter&)> one_row(std::string cell, std::size_t count) {
    return [cell = std::move(cell), count](const PartWriter& out) {
        out("<row r=\"1\">");
        repeat(out, cell, count);
        out("</row>");
    };
}

const char* const CATEGORIES[] = {"Hardware", "Software", "Services", "Training", "Support", "Licences",
                                  "Travel",   "Catering", "Printing", "Shipping", "Rent",    "Insurance"};

// ----------------------------------------------------------------- documents

const char* const WORDS[] = {"the",     "meeting", "agreed", "that",   "budget", "for",     "next",  "quarter",
                             "should",  "cover",   "hiring", "two",    "more",   "support", "staff", "while",
                             "keeping", "travel",  "costs",  "within", "last",   "year's",  "limit", "overall"};

std::string sentence(int seed, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i > 0) out += ' ';
        out += WORDS[(seed * 7 + i * 5) % (sizeof WORDS / sizeof *WORDS)];
    }
    return out;
}

std::vector<GeneratedPart> document_parts(std::function<void(const PartWriter&)> body) {
    return {package_rels("word/document.xml"), {"word/document.xml", [body](const PartWriter& out) {
                                                    out(XML_HEAD + "<w:document " + WORD_XMLNS + "><w:body>");
                                                    body(out);
                                                    out("<w:sectPr/></w:body></w:document>");
                                                }}};
}

}  // namespace

GeneratedPart text_part(std::string name, std::string text) {
    return {std::move(name), [text = std::move(text)](const PartWriter& out) { out(text); }};
}

void write_office_zip(const fs::path& path, const std::vector<GeneratedPart>& parts) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    QuaZip zip(QString::fromStdString(path.string()));
    if (!zip.open(QuaZip::mdCreate)) throw std::runtime_error("cannot create " + path.string());
    for (const GeneratedPart& part : parts) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QString::fromStdString(part.name)), nullptr, 0, Z_DEFLATED,
                        Z_DEFAULT_COMPRESSION)) {
            throw std::runtime_error("cannot add " + part.name);
        }
        part.write([&](std::string_view piece) {
            if (entry.write(piece.data(), static_cast<qint64>(piece.size())) != static_cast<qint64>(piece.size())) {
                throw std::runtime_error("cannot write " + part.name);
            }
        });
        entry.close();
    }
    zip.close();
    if (zip.getZipError() != 0) throw std::runtime_error("cannot finish " + path.string());
}

std::string write_large_workbook(const fs::path& path, int rows, int columns) {
    // Column kinds, in turn: a number, a unique name, a category, an amount
    // with a fraction, a count, a date, a boolean, a formula, a unique note
    // and an inline string.
    std::string shared;
    int shared_count = 0;
    auto share = [&](const std::string& text) {
        shared += "<si><t>" + text + "</t></si>";
        return shared_count++;
    };
    for (const char* category : CATEGORIES) share(category);
    std::vector<int> header_ids;
    for (int c = 1; c <= columns; ++c) header_ids.push_back(share("Column " + std::to_string(c)));

    std::string expected;
    std::string sheet = XML_HEAD + "<worksheet " + SHEET_XMLNS + "><dimension ref=\"A1:" + column_name(columns) +
                        std::to_string(rows) +
                        "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
                        "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        const std::string rn = std::to_string(r);
        sheet += "<row r=\"" + rn + "\" spans=\"1:" + std::to_string(columns) + "\">";
        if (r > 1) expected += '\n';
        for (int c = 1; c <= columns; ++c) {
            if (c > 1) expected += '\t';
            const std::string ref = column_name(c) + rn;
            if (r == 1) {
                sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(header_ids[c - 1]) + "</v></c>";
                expected += "Column " + std::to_string(c);
                continue;
            }
            switch ((c - 1) % 10) {
                case 0:
                    sheet += "<c r=\"" + ref + "\"><v>" + rn + "</v></c>";
                    expected += rn;
                    break;
                case 1: {
                    const std::string name = "Customer " + rn + " &amp; Sons";
                    sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(share(name)) + "</v></c>";
                    expected += "Customer " + rn + " & Sons";
                    break;
                }
                case 2: {
                    const int category = r % 12;
                    sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(category) + "</v></c>";
                    expected += CATEGORIES[category];
                    break;
                }
                case 3: {
                    const int quarters = (r * 37) % 40000;
                    std::string amount = std::to_string(quarters / 4);
                    if (quarters % 4 != 0) amount += quarters % 4 == 1 ? ".25" : quarters % 4 == 2 ? ".5" : ".75";
                    sheet += "<c r=\"" + ref + "\" s=\"2\"><v>" + amount + "</v></c>";
                    expected += amount;
                    break;
                }
                case 4:
                    sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(r % 97) + "</v></c>";
                    expected += std::to_string(r % 97);
                    break;
                case 5: {
                    const int serial = 44000 + r % 2000;
                    sheet += "<c r=\"" + ref + "\" s=\"1\"><v>" + std::to_string(serial) + "</v></c>";
                    expected += date_text(serial);
                    break;
                }
                case 6:
                    sheet += "<c r=\"" + ref + "\" t=\"b\"><v>" + std::string(r % 3 == 0 ? "1" : "0") + "</v></c>";
                    expected += r % 3 == 0 ? "True" : "False";
                    break;
                case 7:
                    sheet += "<c r=\"" + ref + "\"><f>D" + rn + "*E" + rn + "</f><v>0</v></c>";
                    expected += "=D" + rn + "*E" + rn;
                    break;
                case 8: {
                    const std::string note = sentence(r, 6 + r % 5);
                    sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(share(note)) + "</v></c>";
                    expected += note;
                    break;
                }
                default:
                    sheet += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>open</t></is></c>";
                    expected += "open";
                    break;
            }
        }
        sheet += "</row>";
    }
    sheet +=
        "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
        "footer=\"0.3\"/></worksheet>";
    const std::string shared_xml = XML_HEAD + "<sst " + SHEET_XMLNS + " count=\"" + std::to_string(shared_count) +
                                   "\" uniqueCount=\"" + std::to_string(shared_count) + "\">" + shared + "</sst>";
    const std::string styles =
        XML_HEAD + "<styleSheet " + SHEET_XMLNS +
        "><cellXfs count=\"3\"><xf numFmtId=\"0\"/>"
        "<xf numFmtId=\"14\" applyNumberFormat=\"1\"/><xf numFmtId=\"2\" applyNumberFormat=\"1\"/>"
        "</cellXfs></styleSheet>";

    std::vector<GeneratedPart> parts =
        workbook_parts({{"Orders", "worksheets/sheet1.xml"}}, "sharedStrings.xml", "styles.xml");
    parts.push_back(text_part("xl/sharedStrings.xml", shared_xml));
    parts.push_back(text_part("xl/styles.xml", styles));
    parts.push_back(text_part("xl/worksheets/sheet1.xml", sheet));
    write_office_zip(path, parts);
    return expected;
}

std::string write_long_document(const fs::path& path, int pages) {
    constexpr int PARAGRAPHS_PER_PAGE = 40;
    std::string expected;
    std::string body;
    bool first = true;
    auto paragraph = [&](const std::string& xml, const std::string& text) {
        body += xml;
        if (!first) expected += '\n';
        first = false;
        expected += text;
    };
    for (int page = 1; page <= pages; ++page) {
        for (int i = 1; i <= PARAGRAPHS_PER_PAGE; ++i) {
            const int seed = page * 100 + i;
            if (i % 10 == 0) {
                paragraph("<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr></w:p>", "");
                continue;
            }
            const std::string lead = "Page " + std::to_string(page) + ", paragraph " + std::to_string(i) + ": ";
            const std::string bold = sentence(seed, 4);
            const std::string rest = sentence(seed + 1, 8 + seed % 6);
            const std::string tail = sentence(seed + 2, 3);
            paragraph(
                "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr>"
                "<w:r><w:t xml:space=\"preserve\">" +
                    lead +
                    "</w:t></w:r>"
                    "<w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t>" +
                    bold +
                    "</w:t></w:r>"
                    "<w:r><w:t xml:space=\"preserve\"> " +
                    rest + "</w:t><w:tab/><w:t>" + tail +
                    "</w:t></w:r>"
                    "<w:proofErr w:type=\"spellStart\"/></w:p>",
                lead + bold + " " + rest + "\t" + tail);
        }
        if (page % 5 == 0) {
            // Tables are not body paragraphs; their text is not read.
            body += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr>";
            for (int row = 0; row < 4; ++row) {
                body += "<w:tr>";
                for (int cell = 0; cell < 3; ++cell) body += "<w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc>";
                body += "</w:tr>";
            }
            body += "</w:tbl>";
        }
        if (page < pages) paragraph("<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>", "");
    }
    write_office_zip(path, document_parts([body](const PartWriter& out) { out(body); }));
    return expected;
}

std::vector<HostileFile> hostile_office_files() {
    std::vector<HostileFile> cases;

    cases.push_back(
        {"unclosed nesting", "nested.docx", "nests elements more than 512 deep", "", [](const fs::path& path) {
             write_office_zip(path, document_parts([](const PartWriter& out) { repeat(out, "<w:p>", 12'600'000); }));
         }});

    cases.push_back(
        {"one row of 16 million cells", "wide.xlsx", "beyond the last column", "",
         [](const fs::path& path) { write_office_zip(path, one_sheet_workbook("", one_row("<c/>", 16'000'000))); }});

    cases.push_back({"10.6 million empty rows", "tall.xlsx", "beyond the last row", "", [](const fs::path& path) {
                         write_office_zip(path, one_sheet_workbook("", [](const PartWriter& out) {
                                              repeat(out, "<row/>", 10'600'000);
                                          }));
                     }});

    // A workbook whose sheets all name one part of 30 KB: more sheets than
    // the package holds parts, or two sheets of one part.
    for (const int count : {9000, 2}) {
        cases.push_back(
            {std::to_string(count) + " sheets naming one part", "repeated" + std::to_string(count) + ".xlsx",
             count > 2 ? "lists more sheets than it holds parts" : "is named twice", "", [count](const fs::path& path) {
                 std::vector<SheetSpec> sheets;
                 for (int i = 0; i < count; ++i) sheets.push_back({"S" + std::to_string(i), "worksheets/sheet1.xml"});
                 std::vector<GeneratedPart> parts = workbook_parts(sheets, "", "");
                 parts.push_back({"xl/worksheets/sheet1.xml", [](const PartWriter& out) {
                                      out(XML_HEAD + "<worksheet " + SHEET_XMLNS + "><sheetData>");
                                      for (int r = 1; r <= 1500; ++r) {
                                          out("<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
                                              "\"><v>" + std::to_string(r * 7) + "</v></c></row>");
                                      }
                                      out("</sheetData></worksheet>");
                                  }});
                 write_office_zip(path, parts);
             }});
    }

    for (const int count : {9000, 2}) {
        cases.push_back(
            {std::to_string(count) + " slides naming one part", "repeated" + std::to_string(count) + ".pptx",
             count > 2 ? "lists more slides than it holds parts" : "is named twice", "", [count](const fs::path& path) {
                 std::string list;
                 std::vector<Relationship> rels;
                 for (int i = 0; i < count; ++i) {
                     const std::string id = "rId" + std::to_string(i + 1);
                     list += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
                     rels.push_back({id, "slide", "slides/slide1.xml"});
                 }
                 std::string slide = XML_HEAD + "<p:sld " + SLIDE_XMLNS + "><p:cSld><p:spTree>";
                 for (int i = 0; i < 300; ++i) {
                     slide +=
                         "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"t\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                         "<p:txBody><a:p><a:r><a:t>text of a shape</a:t></a:r></a:p></p:txBody></p:sp>";
                 }
                 slide += "</p:spTree></p:cSld></p:sld>";
                 write_office_zip(path, {package_rels("ppt/presentation.xml"),
                                         text_part("ppt/presentation.xml", XML_HEAD + "<p:presentation " + SLIDE_XMLNS +
                                                                               "><p:sldIdLst>" + list +
                                                                               "</p:sldIdLst></p:presentation>"),
                                         text_part("ppt/_rels/presentation.xml.rels", relationships(rels)),
                                         text_part("ppt/slides/slide1.xml", slide)});
             }});
    }

    // References past the sheet's last row, absolute or moved there by a
    // shared formula, read "#REF!"; references inside stay as they are.
    cases.push_back({"row numbers of 20 digits", "digits.xlsx", "",
                     "\t\t=A99999999999999999999+$B$99999999999999999999+SUM(1:99999999999999999999)+B1\n"
                     "\t\t=#REF!+#REF!+SUM(#REF!)+B2",
                     [](const fs::path& path) {
                         write_office_zip(
                             path, one_sheet_workbook("C1:C2", [](const PartWriter& out) {
                                 out("<row r=\"1\"><c r=\"C1\"><f t=\"shared\" ref=\"C1:C2\" si=\"0\">"
                                     "A99999999999999999999+$B$99999999999999999999+SUM(1:99999999999999999999)+B1"
                                     "</f><v>0</v></c></row>"
                                     "<row r=\"2\"><c r=\"C2\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row>");
                             }));
                     }});

    cases.push_back({"an element with 60000 attributes", "attributes.docx", "more than 512 attributes", "",
                     [](const fs::path& path) {
                         write_office_zip(path, document_parts([](const PartWriter& out) {
                                              std::string tag = "<w:p";
                                              for (int i = 0; i < 60000; ++i) tag += " a" + std::to_string(i) + "=\"\"";
                                              out(tag + "/>");
                                          }));
                     }});

    cases.push_back(
        {"12 million shared strings", "strings.xlsx", "more than 2000000 shared strings", "", [](const fs::path& path) {
             write_office_zip(path,
                              shared_strings_workbook([](const PartWriter& out) { repeat(out, "<si/>", 12'000'000); },
                                                      [](const PartWriter&) {}));
         }});

    cases.push_back(
        {"one long shared string in 200000 cells", "amplified.xlsx", "too much text", "", [](const fs::path& path) {
             write_office_zip(path, shared_strings_workbook(
                                        [](const PartWriter& out) {
                                            out("<si><t>");
                                            repeat(out, "x", 1'000'000);
                                            out("</t></si>");
                                        },
                                        [](const PartWriter& out) {
                                            for (int r = 1; r <= 200; ++r) {
                                                out("<row r=\"" + std::to_string(r) + "\">");
                                                repeat(out, "<c t=\"s\"><v>0</v></c>", 1000);
                                                out("</row>");
                                            }
                                        }));
         }});

    cases.push_back(
        {"5 million cells in one place", "stacked.xlsx", "more than 4000000 cells", "", [](const fs::path& path) {
             write_office_zip(path, one_sheet_workbook("A1", one_row("<c r=\"A1\"/>", 5'000'000)));
         }});

    cases.push_back({"200 MB of blanks", "blanks.docx", "holds too much text", "", [](const fs::path& path) {
                         write_office_zip(path, document_parts([](const PartWriter& out) {
                                              out("<w:p><w:r><w:t>");
                                              repeat(out, " ", 200'000'000);
                                              out("</w:t></w:r></w:p>");
                                          }));
                     }});

    // Empty shapes over three slides, more elements than a document may hold.
    cases.push_back(
        {"9 million empty shapes", "shapes.pptx", "more elements than a document may", "", [](const fs::path& path) {
             std::string list;
             std::vector<Relationship> rels;
             std::vector<GeneratedPart> slides;
             for (int i = 1; i <= 3; ++i) {
                 const std::string n = std::to_string(i);
                 list += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rId" + n + "\"/>";
                 rels.push_back({"rId" + n, "slide", "slides/slide" + n + ".xml"});
                 slides.push_back({"ppt/slides/slide" + n + ".xml", [](const PartWriter& out) {
                                       out(XML_HEAD + "<p:sld " + SLIDE_XMLNS + "><p:cSld><p:spTree>");
                                       repeat(out, "<p:sp/>", 3'000'000);
                                       out("</p:spTree></p:cSld></p:sld>");
                                   }});
             }
             std::vector<GeneratedPart> parts = {
                 package_rels("ppt/presentation.xml"),
                 text_part("ppt/presentation.xml", XML_HEAD + "<p:presentation " + SLIDE_XMLNS + "><p:sldIdLst>" +
                                                       list + "</p:sldIdLst></p:presentation>"),
                 text_part("ppt/_rels/presentation.xml.rels", relationships(rels))};
             parts.insert(parts.end(), slides.begin(), slides.end());
             write_office_zip(path, parts);
         }});

    // Valid: many small worksheets, each its own part.
    {
        std::string text;
        for (int i = 0; i < 9000; ++i) text += (i > 0 ? "\n" : "") + std::to_string(i);
        cases.push_back(
            {"9000 worksheets", "sheets.xlsx", "", text, [](const fs::path& path) {
                 std::vector<SheetSpec> sheets;
                 for (int i = 0; i < 9000; ++i) {
                     sheets.push_back({"S" + std::to_string(i), "worksheets/sheet" + std::to_string(i) + ".xml"});
                 }
                 std::vector<GeneratedPart> parts = workbook_parts(sheets, "", "");
                 for (int i = 0; i < 9000; ++i) {
                     parts.push_back(text_part("xl/" + sheets[i].part, XML_HEAD + "<worksheet " + SHEET_XMLNS +
                                                                           "><sheetData><row r=\"1\">"
                                                                           "<c r=\"A1\"><v>" +
                                                                           std::to_string(i) +
                                                                           "</v></c></row></sheetData></worksheet>"));
                 }
                 write_office_zip(path, parts);
             }});
    }
    return cases;
}

void write_plain_text(const fs::path& path, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    int line = 0;
    while (text.size() < bytes) {
        text +=
            "Line " + std::to_string(line) + ": " + sentence(line, 10) + (line % 5 == 0 ? " caf\xc3\xa9" : "") + "\n";
        ++line;
    }
    text.resize(bytes, '\n');
    write_file(path, text);
}

std::vector<std::string> write_ignored_folder(const fs::path& folder, int lines, int files) {
    std::string rules;
    for (int i = 0; i < lines; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 10) {
            case 0:
                rules += "name_" + n + "_*.txt\n";
                break;
            case 1:
                rules += "*.ext" + n + "\n";
                break;
            case 2:
                rules += "/dir_" + n + "/\n";
                break;
            case 3:
                rules += "logs_" + n + "/**\n";
                break;
            case 4:
                rules += "build_" + n + "*\n";
                break;
            case 5:
                rules += "!keep_" + n + ".md\n";
                break;
            case 6:
                rules += "src/**/gen_" + n + ".h\n";
                break;
            case 7:
                rules += "[Tt]emp_" + n + ".txt\n";
                break;
            case 8:
                rules += "exact_" + n + ".txt\n";
                break;
            default:
                rules += "tmp/cache_" + n + "/\n";
                break;
        }
    }
    write_file(folder / ".gitignore", rules);
    std::vector<std::string> kept;
    for (int k = 0; k < files; ++k) {
        // Every third file is named by a rule; the others by none.
        const int rule = 10 * (k % std::max(1, lines / 10));
        const std::string name = k % 3 == 0 ? "name_" + std::to_string(rule) + "_" + std::to_string(k) + ".txt"
                                            : "doc_" + std::to_string(k) + ".txt";
        write_file(folder / name, "file " + std::to_string(k) + "\n");
        if (k % 3 != 0) kept.push_back((folder / name).string());
    }
    return kept;
}

}  // namespace quillora::testing
