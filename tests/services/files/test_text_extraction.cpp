#include "services/files/scanner.h"
#include "services/files/text_extraction.h"

#include "core/error.h"
#include "core/text.h"
#include "support/test_files.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using quillora::FileScanner;
using quillora::Json;
using quillora::TextSegment;

Q_DECLARE_METATYPE(std::string)
using Parts = std::vector<std::pair<std::string, std::string>>;
Q_DECLARE_METATYPE(Parts)

using quillora::testing::write_file;

namespace {

void write_zip(const std::string& path, const Parts& parts) {
    QuaZip zip(QString::fromStdString(path));
    QVERIFY(zip.open(QuaZip::mdCreate));
    for (const auto& [name, content] : parts) {
        QuaZipFile entry(&zip);
        QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(QString::fromStdString(name))));
        QCOMPARE(entry.write(content.data(), static_cast<qint64>(content.size())), static_cast<qint64>(content.size()));
        entry.close();
    }
    zip.close();
    QCOMPARE(zip.getZipError(), 0);
}

const std::string XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationships(const std::vector<std::tuple<std::string, std::string, std::string>>& rels) {
    std::string xml =
        XML_HEAD + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const auto& [id, type, target] : rels) {
        xml += "<Relationship Id=\"" + id + "\" Type=\"" + REL + type + "\" Target=\"" + target + "\"/>";
    }
    return xml + "</Relationships>";
}

std::string package_rels(const std::string& main) { return relationships({{"rId1", "officeDocument", main}}); }

// ------------------------------------------------------------------ DOCX

const std::string W_OPEN =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
const std::string W_CLOSE = "<w:sectPr/></w:body></w:document>";

std::string w_paragraph(const std::string& text) {
    return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

Parts docx_parts(const std::string& body) {
    return {{"[Content_Types].xml",
             XML_HEAD + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
            {"_rels/.rels", package_rels("word/document.xml")},
            {"word/document.xml", XML_HEAD + W_OPEN + body + W_CLOSE}};
}

// ------------------------------------------------------------------ XLSX

const std::string S_NS =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string worksheet(const std::string& dimension, const std::string& rows) {
    return XML_HEAD + "<worksheet " + S_NS + ">" + (dimension.empty() ? "" : "<dimension ref=\"" + dimension + "\"/>") +
           "<sheetData>" + rows + "</sheetData></worksheet>";
}

// ------------------------------------------------------------------ PPTX

const std::string P_NS =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

std::string slide(const std::string& shapes) {
    return XML_HEAD + "<p:sld " + P_NS +
           "><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" "
           "name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" +
           shapes + "</p:spTree></p:cSld></p:sld>";
}

std::string shape(const std::string& placeholder, const std::string& body) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + placeholder +
           "</p:nvPr></p:nvSpPr><p:spPr/>" + body + "</p:sp>";
}

std::string text_body(const std::vector<std::string>& paragraphs) {
    std::string xml = "<p:txBody><a:bodyPr/><a:lstStyle/>";
    for (const auto& p : paragraphs) xml += "<a:p>" + p + "</a:p>";
    return xml + "</p:txBody>";
}

std::string run(const std::string& text) { return "<a:r><a:rPr lang=\"en-US\"/><a:t>" + text + "</a:t></a:r>"; }

Parts pptx_parts(const std::vector<std::string>& slides) {
    Parts parts = {{"_rels/.rels", package_rels("ppt/presentation.xml")}};
    std::string list;
    std::vector<std::tuple<std::string, std::string, std::string>> rels;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // Ids in the list run backwards, so that presentation order, not id order, is tested.
        const std::string id = "rId" + std::to_string(10 + slides.size() - i);
        list += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
        rels.emplace_back(id, "slide", "slides/slide" + n + ".xml");
        parts.emplace_back("ppt/slides/slide" + n + ".xml", slides[i]);
    }
    parts.emplace_back("ppt/presentation.xml", XML_HEAD + "<p:presentation " + P_NS + "><p:sldIdLst>" + list +
                                                   "</p:sldIdLst></p:presentation>");
    parts.emplace_back("ppt/_rels/presentation.xml.rels", relationships(rels));
    return parts;
}

}  // namespace

class TestTextExtraction : public QObject {
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir_.isValid()); }

    void plain_text_is_decoded_and_normalised_data();
    void plain_text_is_decoded_and_normalised();
    void large_plain_text_is_read_whole_when_passed_directly();
    void unsupported_kinds_give_nothing();
    void pdf_gives_one_segment_per_page_empty_pages_included();
    void file_that_is_not_a_pdf_fails();
    void docx_reads_body_paragraphs_only();
    void xlsx_gives_one_segment_per_worksheet();
    void xlsx_cells_follow_the_recorded_extent();
    void xlsx_cell_values_are_the_stored_values();
    void xlsx_shared_formulas_are_moved_to_each_cell();
    void pptx_reads_top_level_text_frames();
    void damaged_or_hostile_office_files_fail_data();
    void damaged_or_hostile_office_files_fail();
    void oversized_part_fails_instead_of_exhausting_memory();
    void fifo_is_never_opened_for_extraction();
    void the_head_of_a_text_reads_as_the_start_of_the_whole();

private:
    std::string path(const std::string& name) const {
        return dir_.filePath(QString::fromStdString(name)).toStdString();
    }

    QTemporaryDir dir_;
    FileScanner scanner_;
};

void TestTextExtraction::plain_text_is_decoded_and_normalised_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<std::string>("text");
    QTest::newRow("crlf") << std::string("a.txt") << std::string("one\r\ntwo\r\n") << std::string("one\ntwo\n");
    QTest::newRow("lone cr") << std::string("a.md") << std::string("one\rtwo") << std::string("one\ntwo");
    QTest::newRow("cr cr lf") << std::string("a.md") << std::string("a\r\r\nb") << std::string("a\n\nb");
    QTest::newRow("single-byte encoding loses accents")
        << std::string("a.txt") << std::string("caf\xe9 cr\xe8me") << std::string("caf crme");
    QTest::newRow("valid utf-8 kept") << std::string("a.py") << std::string("caf\xc3\xa9")
                                      << std::string("caf\xc3\xa9");
    QTest::newRow("byte-order mark kept")
        << std::string("a.txt") << std::string("\xef\xbb\xbfhi") << std::string("\xef\xbb\xbfhi");
    QTest::newRow("markup as is") << std::string("page.html") << std::string("<p>x</p>") << std::string("<p>x</p>");
    QTest::newRow("upper-case extension") << std::string("notes.TXT") << std::string("hi") << std::string("hi");
    QTest::newRow("empty") << std::string("e.md") << std::string() << std::string();
}

void TestTextExtraction::plain_text_is_decoded_and_normalised() {
    QFETCH(std::string, name);
    QFETCH(std::string, bytes);
    QFETCH(std::string, text);
    write_file(path(name), bytes);
    const auto segments = scanner_.extract_text_with_meta(path(name));
    QCOMPARE(segments, (std::vector<TextSegment>{{text, Json{{"type", "text"}}}}));
    QCOMPARE(scanner_.extract_text(path(name)), text);
}

void TestTextExtraction::large_plain_text_is_read_whole_when_passed_directly() {
    const std::string big(5 * 1000 * 1000, 'x');
    write_file(path("big.log"), big);
    QCOMPARE(scanner_.extract_text(path("big.log")).size(), big.size());
}

void TestTextExtraction::unsupported_kinds_give_nothing() {
    write_file(path("image.png"), "\x89PNG");
    write_file(path("Makefile"), "all:");
    for (const char* name : {"image.png", "Makefile", "missing.png"}) {
        QVERIFY(scanner_.extract_text_with_meta(path(name)).empty());
        QCOMPARE(scanner_.extract_text(path(name)), std::string());
    }
    QVERIFY_THROWS_EXCEPTION(quillora::Error, scanner_.extract_text(path("missing.txt")));
}

void TestTextExtraction::pdf_gives_one_segment_per_page_empty_pages_included() {
    {
        QPdfWriter writer(QString::fromStdString(path("three.PDF")));
        QPainter painter(&writer);
        painter.setFont(QFont("DejaVu Sans", 12));
        painter.drawText(QPointF(200, 400), "First page");
        writer.newPage();
        writer.newPage();
        painter.drawText(QPointF(200, 400), "Third page");
    }
    const auto segments = scanner_.extract_text_with_meta(path("three.PDF"));
    QCOMPARE(segments.size(), std::size_t(3));
    QVERIFY(segments[0].meta == (Json{{"page", 1}}));
    QVERIFY(segments[1].meta == (Json{{"page", 2}}));
    QVERIFY(segments[2].meta == (Json{{"page", 3}}));
    QVERIFY(segments[0].text.find("First page") != std::string::npos);
    QCOMPARE(segments[1].text, std::string());
    QVERIFY(segments[2].text.find("Third page") != std::string::npos);
    QCOMPARE(scanner_.extract_text(path("three.PDF")), segments[0].text + "\n\n" + segments[2].text);
}

void TestTextExtraction::file_that_is_not_a_pdf_fails() {
    write_file(path("report.pdf"), "just some text, not a PDF");
    QVERIFY_THROWS_EXCEPTION(quillora::Error, scanner_.extract_text_with_meta(path("report.pdf")));
}

void TestTextExtraction::docx_reads_body_paragraphs_only() {
    const std::string body =
        w_paragraph("First") + "<w:p/>" +
        "<w:p><w:r><w:t>Second</w:t><w:tab/><w:t>tabbed</w:t><w:br/><w:t>broken</w:t><w:br w:type=\"page\"/></w:r>"
        "<w:hyperlink r:id=\"rId9\"><w:r><w:t xml:space=\"preserve\"> link</w:t></w:r></w:hyperlink></w:p>" +
        "<w:tbl><w:tr><w:tc>" + w_paragraph("in a table") + "</w:tc></w:tr></w:tbl>" +
        "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"x\"><w:txbxContent>" + w_paragraph("in a text box") +
        "</w:txbxContent></wp:inline></w:drawing><w:t>Last &amp; final</w:t></w:r></w:p>";
    write_zip(path("letter.docx"), docx_parts(body));
    const auto segments = scanner_.extract_text_with_meta(path("letter.docx"));
    QCOMPARE(segments,
             (std::vector<TextSegment>{{"First\n\nSecond\ttabbed\nbroken link\nLast & final", Json::object()}}));
}

void TestTextExtraction::xlsx_gives_one_segment_per_worksheet() {
    const Parts parts = {
        {"_rels/.rels", package_rels("xl/workbook.xml")},
        {"xl/workbook.xml", XML_HEAD + "<workbook " + S_NS +
                                "><sheets>"
                                "<sheet name=\"Empty\" sheetId=\"1\" r:id=\"rId1\"/>"
                                "<sheet name=\"Chart\" sheetId=\"2\" r:id=\"rId2\"/>"
                                "<sheet name=\"Data\" sheetId=\"3\" state=\"hidden\" r:id=\"rId3\"/>"
                                "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", relationships({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                                                      {"rId2", "chartsheet", "chartsheets/sheet1.xml"},
                                                      {"rId3", "worksheet", "/xl/worksheets/sheet2.xml"},
                                                      {"rId4", "sharedStrings", "sharedStrings.xml"}})},
        {"xl/sharedStrings.xml", XML_HEAD + "<sst " + S_NS +
                                     "><si><t>text</t></si>"
                                     "<si><r><t>rich </t></r><r><t>run</t></r><rPh><t>phonetic</t></rPh></si></sst>"},
        {"xl/worksheets/sheet1.xml", worksheet("A1", "")},
        {"xl/worksheets/sheet2.xml",
         worksheet("A1:C2",
                   "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><v>5</v></c></row>"
                   "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>1</v></c></row>")},
    };
    write_zip(path("book.xlsx"), parts);
    const auto segments = scanner_.extract_text_with_meta(path("book.xlsx"));
    QCOMPARE(segments, (std::vector<TextSegment>{{"", Json{{"sheet", "Empty"}}},
                                                 {"text\t\t5\n\trich run\t", Json{{"sheet", "Data"}}}}));
}

void TestTextExtraction::xlsx_cells_follow_the_recorded_extent() {
    auto book = [](const std::string& sheet) {
        return Parts{
            {"_rels/.rels", package_rels("xl/workbook.xml")},
            {"xl/workbook.xml", XML_HEAD + "<workbook " + S_NS +
                                    "><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels", relationships({{"rId1", "worksheet", "worksheets/sheet1.xml"}})},
            {"xl/worksheets/sheet1.xml", sheet}};
    };
    // Missing rows and cells inside the extent are empty; cells outside it are not read.
    write_zip(path("extent.xlsx"),
              book(worksheet("A1:B3", "<row r=\"3\"><c r=\"B3\"><v>1</v></c><c r=\"D3\"><v>9</v></c></row>")));
    QCOMPARE(scanner_.extract_text(path("extent.xlsx")), std::string("\t\n\t\n\t1"));
    // Without a recorded extent, the cells present define it; rows and cells
    // without a reference follow the one before.
    write_zip(path("unsized.xlsx"),
              book(worksheet("", "<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row>")));
    QCOMPARE(scanner_.extract_text(path("unsized.xlsx")), std::string("1\t2\n3\t"));
    // An absurd recorded extent is cut to the cells present.
    write_zip(path("huge.xlsx"),
              book(worksheet("A1:XFD1048576", "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row>")));
    QCOMPARE(scanner_.extract_text(path("huge.xlsx")), std::string("1\t2"));
}

void TestTextExtraction::xlsx_cell_values_are_the_stored_values() {
    const std::string styles = XML_HEAD + "<styleSheet " + S_NS +
                               "><numFmts count=\"1\">"
                               "<numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd hh:mm\"/>"
                               "<numFmt numFmtId=\"165\" formatCode=\"&quot;d&quot;0.00\"/></numFmts>"
                               "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf "
                               "numFmtId=\"165\"/></cellXfs></styleSheet>";
    const std::string rows =
        "<row r=\"1\">"
        "<c r=\"A1\" t=\"b\"><v>1</v></c>"
        "<c r=\"B1\" t=\"b\"><v>0</v></c>"
        "<c r=\"C1\"><f>SUM(D1:E1)</f><v>7</v></c>"
        "<c r=\"D1\"><v>3.5</v></c>"
        "<c r=\"E1\"><v>3.0</v></c>"
        "<c r=\"F1\"><v>42</v></c>"
        "<c r=\"G1\" s=\"1\"><v>45306</v></c>"
        "<c r=\"H1\" s=\"2\"><v>45306.5</v></c>"
        "<c r=\"I1\" s=\"3\"><v>2</v></c>"
        "<c r=\"J1\" t=\"inlineStr\"><is><t>inline</t></is></c>"
        "<c r=\"K1\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>"
        "<c r=\"L1\" t=\"e\"><v>#DIV/0!</v></c>"
        "<c r=\"M1\"><v>1e-05</v></c>"
        "<c r=\"N1\" s=\"1\"><v>1e20</v></c>"
        "<c r=\"O1\" s=\"2\"><v>0.75</v></c>"
        "</row>";
    const Parts parts = {
        {"_rels/.rels", package_rels("xl/workbook.xml")},
        {"xl/workbook.xml", XML_HEAD + "<workbook " + S_NS +
                                "><sheets><sheet name=\"Values\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         relationships({{"rId1", "worksheet", "worksheets/sheet1.xml"}, {"rId2", "styles", "styles.xml"}})},
        {"xl/styles.xml", styles},
        {"xl/worksheets/sheet1.xml", worksheet("A1:O1", rows)}};
    write_zip(path("values.xlsx"), parts);
    QCOMPARE(scanner_.extract_text(path("values.xlsx")),
             std::string("True\tFalse\t=SUM(D1:E1)\t3.5\t3.0\t42\t2024-01-15 00:00:00\t2024-01-15 12:00:00\t2\tinline\t"
                         "=\"a\"&\"b\"\t#DIV/0!\t1e-05\t1e+20\t18:00:00"));
}

void TestTextExtraction::xlsx_shared_formulas_are_moved_to_each_cell() {
    const std::string master = "SUM($A$1:B1)+LOG10(A1)&amp;\"A1\"+Sheet2!A1+'My Sheet'!B2+C:C+1:1+A$1*2.5";
    const std::string rows = "<row r=\"1\"><c r=\"C1\"><f t=\"shared\" ref=\"C1:D3\" si=\"0\">" + master +
                             "</f><v>1</v></c></row>"
                             "<row r=\"2\"><c r=\"C2\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>"
                             "<row r=\"3\"><c r=\"D3\"><f t=\"shared\" si=\"0\"/><v>1</v></c></row>";
    const Parts parts = {
        {"_rels/.rels", package_rels("xl/workbook.xml")},
        {"xl/workbook.xml", XML_HEAD + "<workbook " + S_NS +
                                "><sheets><sheet name=\"F\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", relationships({{"rId1", "worksheet", "worksheets/sheet1.xml"}})},
        {"xl/worksheets/sheet1.xml", worksheet("C1:D3", rows)}};
    write_zip(path("shared.xlsx"), parts);
    const std::string first = "=SUM($A$1:B1)+LOG10(A1)&\"A1\"+Sheet2!A1+'My Sheet'!B2+C:C+1:1+A$1*2.5";
    const std::string second = "=SUM($A$1:B2)+LOG10(A2)&\"A1\"+Sheet2!A2+'My Sheet'!B3+C:C+2:2+A$1*2.5";
    const std::string third = "=SUM($A$1:C3)+LOG10(B3)&\"A1\"+Sheet2!B3+'My Sheet'!C4+D:D+3:3+B$1*2.5";
    QCOMPARE(scanner_.extract_text(path("shared.xlsx")), "\t\t" + first + "\t\n\t\t" + second + "\t\n\t\t\t" + third);
}

void TestTextExtraction::pptx_reads_top_level_text_frames() {
    const std::string title = shape("<p:ph type=\"title\"/>", text_body({run("Title")}));
    const std::string group =
        "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"5\" name=\"g\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" +
        shape("", text_body({run("grouped one")})) + shape("", text_body({run("grouped two")})) + "</p:grpSp>";
    const std::string empty_rectangle = shape("", "");
    const std::string picture =
        "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr></p:pic>";
    const std::string picture_placeholder = shape("<p:ph type=\"pic\" idx=\"1\"/>", "");
    const std::string body = shape(
        "<p:ph idx=\"1\"/>", text_body({run("line") + "<a:br/>" + run("soft"), "",
                                        run("para ") + "<a:fld id=\"f\" type=\"slidenum\"><a:t>3</a:t></a:fld>"}));
    write_zip(path("deck.pptx"), pptx_parts({slide(title + group), slide(title + empty_rectangle),
                                             slide(picture + picture_placeholder), slide(body)}));
    const auto segments = scanner_.extract_text_with_meta(path("deck.pptx"));
    QCOMPARE(segments, (std::vector<TextSegment>{{"Title", Json{{"slide", 1}}},
                                                 {"Title\n", Json{{"slide", 2}}},
                                                 {"", Json{{"slide", 3}}},
                                                 {"line\vsoft\n\npara 3", Json{{"slide", 4}}}}));
}

void TestTextExtraction::damaged_or_hostile_office_files_fail_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<Parts>("parts");
    QTest::addColumn<int>("keep_bytes");  // -1: the whole file

    QTest::newRow("truncated zip") << std::string("cut.docx") << docx_parts(w_paragraph("some text here")) << 200;
    QTest::newRow("not a zip") << std::string("plain.xlsx") << Parts{} << 0;
    QTest::newRow("no main part") << std::string("empty.pptx") << Parts{{"other.xml", "<a/>"}} << -1;
    QTest::newRow("malformed xml") << std::string("bad.docx")
                                   << Parts{{"_rels/.rels", package_rels("word/document.xml")},
                                            {"word/document.xml", XML_HEAD + W_OPEN + w_paragraph("cut")}}
                                   << -1;
    // Entity declarations would let a small file expand to gigabytes.
    QTest::newRow("entity expansion")
        << std::string("laughs.docx")
        << Parts{{"_rels/.rels", package_rels("word/document.xml")},
                 {"word/document.xml", XML_HEAD +
                                           "<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" +
                                           W_OPEN + w_paragraph("&b;") + W_CLOSE}}
        << -1;
    Parts many = docx_parts(w_paragraph("x"));
    for (int i = 0; i < quillora::extraction::MAX_ZIP_ENTRIES; ++i) many.emplace_back("media/" + std::to_string(i), "");
    QTest::newRow("too many entries") << std::string("many.docx") << many << -1;
    QTest::newRow("workbook named docx") << std::string("sheet.docx")
                                         << Parts{{"_rels/.rels", package_rels("xl/workbook.xml")},
                                                  {"xl/workbook.xml", XML_HEAD + "<workbook " + S_NS + "/>"}}
                                         << -1;
    QTest::newRow("missing slide")
        << std::string("gone.pptx")
        << Parts{{"_rels/.rels", package_rels("ppt/presentation.xml")},
                 {"ppt/presentation.xml",
                  XML_HEAD + "<p:presentation " + P_NS +
                      "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst></p:presentation>"},
                 {"ppt/_rels/presentation.xml.rels", relationships({{"rId1", "slide", "slides/slide1.xml"}})}}
        << -1;
}

void TestTextExtraction::damaged_or_hostile_office_files_fail() {
    QFETCH(std::string, name);
    QFETCH(Parts, parts);
    QFETCH(int, keep_bytes);
    if (parts.empty()) {
        write_file(path(name), "not a zip at all");
    } else {
        write_zip(path(name), parts);
    }
    if (keep_bytes >= 0 && !parts.empty()) fs::resize_file(path(name), static_cast<std::uintmax_t>(keep_bytes));
    QVERIFY_THROWS_EXCEPTION(quillora::Error, scanner_.extract_text_with_meta(path(name)));
    try {
        scanner_.extract_text_with_meta(path(name));
    } catch (const std::exception& e) {
        qWarning("%s", e.what());
    }
}

void TestTextExtraction::oversized_part_fails_instead_of_exhausting_memory() {
    const std::string filler(static_cast<std::size_t>(quillora::extraction::MAX_XML_PART_BYTES), ' ');
    write_zip(path("bomb.docx"), docx_parts(w_paragraph("x") + filler));
    QVERIFY(fs::file_size(path("bomb.docx")) < 1000000);
    QVERIFY_THROWS_EXCEPTION(quillora::Error, scanner_.extract_text_with_meta(path("bomb.docx")));
}

void TestTextExtraction::fifo_is_never_opened_for_extraction() {
    for (const char* name : {"pipe.txt", "pipe.pdf", "pipe.docx"}) {
        QCOMPARE(::mkfifo(path(name).c_str(), 0600), 0);
        QVERIFY_THROWS_EXCEPTION(quillora::Error, scanner_.extract_text(path(name)));
    }
}

void TestTextExtraction::the_head_of_a_text_reads_as_the_start_of_the_whole() {
    // Pieces of 64 KiB are read: put line ends, multi-byte letters and
    // invalid bytes across every place a piece may end.
    std::string bytes;
    const char* const pieces[] = {"line\r\n", "\r",           "caf\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff",
                                  "\xe6\x97", "plain words ", "\n"};
    for (int i = 0; bytes.size() < 300'000; ++i) bytes += pieces[(i * 7 + i / 3) % 9];
    write_file(path("mixed.txt"), bytes);
    const std::string whole = scanner_.extract_text(path("mixed.txt"));
    const std::size_t length = quillora::text::length(whole);
    for (const std::size_t count :
         {std::size_t(0), std::size_t(1), std::size_t(32001), std::size_t(70000), length - 1, length, length + 5}) {
        QCOMPARE(quillora::extraction::extract_text_head(scanner_, path("mixed.txt"), count),
                 quillora::text::slice(whole, 0, count));
    }
    write_zip(path("letter.docx"), docx_parts(w_paragraph("First") + w_paragraph("Second")));
    QCOMPARE(quillora::extraction::extract_text_head(scanner_, path("letter.docx"), 8), std::string("First\nSe"));
    QCOMPARE(quillora::extraction::extract_text_head(scanner_, path("image.png"), 8), std::string());
}

QTEST_MAIN(TestTextExtraction)
#include "test_text_extraction.moc"
