#include "services/files/gitignore.h"

#include <QTest>

#include "core/text.h"

#include <random>
#include <string>
#include <vector>

using quillora::gitignore::Pattern;

using quillora::gitignore::IgnoreSpec;

Q_DECLARE_METATYPE(std::string)

class TestGitignore : public QObject {
    Q_OBJECT

private slots:
    void patterns_decide_like_git_data();
    void patterns_decide_like_git();
    void invalid_and_empty_lines_hold_no_pattern();
    void pathological_patterns_do_not_backtrack();
    void the_index_decides_like_every_pattern_tried_in_turn();
    void a_moved_spec_keeps_its_rules();
    void folders_are_excluded_only_when_nothing_below_can_be_kept_data();
    void folders_are_excluded_only_when_nothing_below_can_be_kept();
    void excluded_folder_leaves_nothing_below_it_kept_data();
    void excluded_folder_leaves_nothing_below_it_kept();
};

void TestGitignore::patterns_decide_like_git_data() {
    QTest::addColumn<std::string>("ignore_file");
    QTest::addColumn<std::string>("path");
    QTest::addColumn<bool>("ignored");

    auto row = [](const char* name, std::string file, std::string path, bool ignored) {
        QTest::newRow(name) << file << path << ignored;
    };
    // Unanchored patterns match at any depth, against each path component.
    row("suffix at top", "*.log\n", "a.log", true);
    row("suffix deep", "*.log\n", "x/y/a.log", true);
    row("suffix is not a substring match", "*.log\n", "a.log.txt", false);
    row("name matches a folder anywhere", "out\n", "sub/out/a.txt", true);
    row("name does not match a longer name", "out\n", "sub/outer/a.txt", false);
    // A leading or inner slash anchors to the ignore file's folder.
    row("leading slash anchors", "/out\n", "out/a.txt", true);
    row("leading slash does not match deeper", "/out\n", "sub/out/a.txt", false);
    row("inner slash anchors", "doc/frotz\n", "doc/frotz/a.txt", true);
    row("inner slash does not match deeper", "doc/frotz\n", "a/doc/frotz/b.txt", false);
    row("star does not cross a slash", "/*.txt\n", "d/a.txt", false);
    row("anchored star at top", "/*.txt\n", "a.txt", true);
    row("question mark does not match a slash", "x/a?b\n", "x/a/b", false);
    row("question mark matches one code point", "caf?.txt\n", "caf\xc3\xa9.txt", true);
    // Double stars.
    row("leading double star, no folder", "**/foo\n", "foo", true);
    row("leading double star, folders", "**/foo\n", "a/b/foo", true);
    row("leading double star, folder match", "**/foo\n", "a/foo/x.txt", true);
    row("leading double star needs the whole name", "**/foo\n", "a/xfoo", false);
    row("trailing double star, inside", "foo/**\n", "foo/a/b.txt", true);
    row("trailing double star, not the name itself", "foo/**\n", "foo", false);
    row("inner double star, none", "a/**/b\n", "a/b", true);
    row("inner double star, several", "a/**/b\n", "a/x/y/b", true);
    row("inner double star needs a separator", "a/**/b\n", "a/xb", false);
    row("double star inside a name is a star", "a**b\n", "a/x/b", false);
    // Trailing slash: folders only.
    row("folder-only pattern skips a file of that name", "cache/\n", "cache", false);
    row("folder-only pattern ignores files below", "cache/\n", "cache/a.txt", true);
    row("folder-only pattern matches at depth", "cache/\n", "x/cache/y/a.txt", true);
    // Last match decides; negation reaches below an ignored folder.
    row("negation inside an ignored folder", "docs/\n!docs/keep.md\n", "docs/keep.md", false);
    row("other files of the ignored folder", "docs/\n!docs/keep.md\n", "docs/other.md", true);
    row("negation of a suffix", "*.md\n!README.md\n", "x/README.md", false);
    row("earlier negation loses to a later pattern", "!a.md\n*.md\n", "a.md", true);
    // Escapes, comments and spaces.
    row("comment line", "#notes.txt\n", "#notes.txt", false);
    row("escaped hash", "\\#notes.txt\n", "#notes.txt", true);
    row("escaped bang", "\\!important.txt\n", "!important.txt", true);
    row("trailing spaces trimmed", "a.txt   \n", "a.txt", true);
    row("escaped trailing space kept", "a\\ \n", "a ", true);
    row("escaped trailing space is not dropped", "a\\ \n", "a", false);
    row("escaped star is literal", "a\\*\n", "ab", false);
    row("escaped star matches a star", "a\\*\n", "a*", true);
    row("carriage return line end", "a.txt\r\nb.txt\r\n", "b.txt", true);
    row("byte-order mark skipped",
        "\xEF\xBB\xBF"
        "a.txt\n",
        "a.txt", true);
    row("invalid bytes dropped", "a\xff.txt\n", "a.txt", true);
    row("last line without line end", "x\ny.txt", "y.txt", true);
    // Bracket expressions as wildmatch reads them.
    row("range", "file[0-9].txt\n", "file5.txt", true);
    row("range miss", "file[0-9].txt\n", "filex.txt", false);
    row("negated class", "[!a]*.txt\n", "b.txt", true);
    row("negated class miss", "[!a]*.txt\n", "a.txt", false);
    row("caret negates too", "[^a]*.txt\n", "a.txt", false);
    row("named class", "[[:digit:]]x\n", "5x", true);
    row("named class miss", "[[:digit:]]x\n", "yx", false);
    row("bracket first is a member", "[]]x\n", "]x", true);
    row("dash at the end is a member", "[a-]x\n", "-x", true);
    row("escaped bracket in a class", "[\\]]x\n", "]x", true);
    row("negated class never matches a slash", "a[!x]b\n", "a/b", false);
    row("whole-path star pattern", "*\n", "a/b/c.txt", true);
}

void TestGitignore::patterns_decide_like_git() {
    QFETCH(std::string, ignore_file);
    QFETCH(std::string, path);
    QFETCH(bool, ignored);
    QCOMPARE(IgnoreSpec::from_text(ignore_file).ignores(path), ignored);
}

void TestGitignore::invalid_and_empty_lines_hold_no_pattern() {
    // A lone trailing backslash, an unclosed bracket and an unknown class are
    // invalid: they never match, and the lines around them still work.
    const IgnoreSpec spec = IgnoreSpec::from_text("abc\\\na[b\n[[:nope:]]\n\n   \n#x\n!\n/\nkeep.txt\n");
    QCOMPARE(spec.size(), std::size_t(1));
    QVERIFY(!spec.ignores(std::string("abc\\")));
    QVERIFY(!spec.ignores(std::string("abc")));
    QVERIFY(!spec.ignores(std::string("a[b")));
    QVERIFY(!spec.ignores(std::string("n")));
    QVERIFY(spec.ignores(std::string("keep.txt")));
    QVERIFY(!IgnoreSpec::from_text("").ignores(std::string("a.txt")));
}

void TestGitignore::pathological_patterns_do_not_backtrack() {
    // A backtracking matcher takes exponential time on these; the automaton
    // answers at once.
    const std::string path = std::string(4000, 'a');
    QVERIFY(!IgnoreSpec::from_text("*a*a*a*a*a*a*a*a*a*a*a*a*b\n").ignores(path));
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "a/";
    deep += "c";
    QVERIFY(!IgnoreSpec::from_text("**/a/**/a/**/a/**/a/**/a/**/a/**/b\n").ignores(deep));
    QVERIFY(IgnoreSpec::from_text("**/a/**/a/**/a/**/a/**/a/**/a/**/c\n").ignores(deep));
}

namespace {

// Patterns and paths over a few names, so that random ones often meet.
std::string random_pattern(std::mt19937& random) {
    static const char* const parts[] = {"a",    "b",  "ab",  "a.b", "*",  "?",   "[ab]",
                                        "[!a]", "**", "*.b", "a*",  "*b", "\\*", "\u00e9"};
    std::string pattern = random() % 5 == 0 ? "!" : "";
    if (random() % 3 == 0) pattern += "/";
    const int segments = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < segments; ++i) {
        if (i > 0) pattern += "/";
        const int pieces = 1 + static_cast<int>(random() % 2);
        for (int j = 0; j < pieces; ++j) pattern += parts[random() % (sizeof parts / sizeof *parts)];
    }
    if (random() % 4 == 0) pattern += "/";
    return pattern;
}

std::u32string random_path(std::mt19937& random) {
    static const char* const names[] = {"a", "b", "ab", "ba", "a.b", "aab", "b.b", "\u00e9", "a*"};
    std::string path;
    const int depth = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < depth; ++i) {
        if (i > 0) path += "/";
        path += names[random() % (sizeof names / sizeof *names)];
    }
    return quillora::text::to_code_points(path);
}

}  // namespace

void TestGitignore::the_index_decides_like_every_pattern_tried_in_turn() {
    // The reference tries each compiled pattern from the last one back.
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        std::string file;
        std::vector<Pattern> patterns;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            const std::string line = random_pattern(random);
            file += line + "\n";
            Pattern pattern(line);
            if (pattern.usable()) patterns.push_back(std::move(pattern));
        }
        const IgnoreSpec spec = IgnoreSpec::from_text(file);
        for (int probe = 0; probe < 10; ++probe) {
            const std::u32string path = random_path(random);
            bool ignored = false;
            bool excluded = false;
            bool ignore_decided = false;
            for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
                if (!ignore_decided && it->matches(path)) {
                    ignored = !it->negated();
                    ignore_decided = true;
                }
            }
            for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
                if (it->negated() ? it->may_match_below(path) : it->matches_folder(path)) {
                    excluded = !it->negated();
                    break;
                }
            }
            const std::string shown = file + "path " + quillora::text::from_code_points(path);
            QVERIFY2(spec.ignores(std::u32string_view(path)) == ignored, shown.c_str());
            QVERIFY2(spec.ignores(std::string_view(quillora::text::from_code_points(path))) == ignored, shown.c_str());
            QVERIFY2(spec.excludes_folder(path) == excluded, shown.c_str());
        }
    }
}

void TestGitignore::a_moved_spec_keeps_its_rules() {
    // Specs live in growing lists; their index must move with them.
    std::vector<IgnoreSpec> specs;
    for (int i = 0; i < 40; ++i) specs.push_back(IgnoreSpec::from_text("a" + std::to_string(i) + "\n/b/c\n*.d\n"));
    IgnoreSpec moved = std::move(specs.front());
    QVERIFY(moved.ignores(std::string_view("x/a0")));
    QVERIFY(moved.ignores(std::string_view("b/c/e")));
    QVERIFY(specs.back().ignores(std::string_view("a39")));
    QVERIFY(specs.back().ignores(std::string_view("x.d")));
    QVERIFY(!specs.back().ignores(std::string_view("a0")));
}

void TestGitignore::folders_are_excluded_only_when_nothing_below_can_be_kept_data() {
    QTest::addColumn<std::string>("ignore_file");
    QTest::addColumn<std::string>("folder");
    QTest::addColumn<bool>("excluded");
    auto row = [](const char* name, std::string file, std::string folder, bool excluded) {
        QTest::newRow(name) << file << folder << excluded;
    };
    row("folder pattern", "docs/\n", "docs", true);
    row("folder pattern at depth", "docs/\n", "a/docs", true);
    row("parent excluded", "docs/\n", "docs/sub", true);
    row("other folder", "docs/\n", "doc", false);
    row("negation below the folder", "docs/\n!docs/keep.md\n", "docs", false);
    row("negation below another folder", "docs/\n!other/keep.md\n", "docs", true);
    row("negation of any name", "build/\n!*.keep\n", "build", false);
    row("earlier negation loses", "!docs/keep.md\ndocs/\n", "docs", true);
    row("anchored negation deeper", "/out\n!/out/a/b.txt\n", "out/a", false);
    row("anchored negation elsewhere", "/out\n!/out/a/b.txt\n", "out/c", true);
    row("files-only pattern", "*.log\n", "logs", false);
    row("everything inside", "tmp/**\n", "tmp/sub", true);
}

void TestGitignore::folders_are_excluded_only_when_nothing_below_can_be_kept() {
    QFETCH(std::string, ignore_file);
    QFETCH(std::string, folder);
    QFETCH(bool, excluded);
    QCOMPARE(IgnoreSpec::from_text(ignore_file).excludes_folder(quillora::text::to_code_points(folder)), excluded);
}

void TestGitignore::excluded_folder_leaves_nothing_below_it_kept_data() {
    QTest::addColumn<std::string>("ignore_file");
    QTest::addColumn<std::string>("folder");
    QTest::addColumn<bool>("excluded");
    // A path below the folder that the rules keep, when there is one.
    QTest::addColumn<std::string>("kept_below");

    auto row = [](const char* name, std::string file, std::string folder, bool excluded, std::string kept_below) {
        QTest::newRow(name) << file << folder << excluded << kept_below;
    };
    row("folder pattern", "generated/\n", "generated", true, "");
    row("folder pattern at depth", "generated/\n", "a/b/generated", true, "");
    row("anchored folder", "/generated/\n", "generated", true, "");
    row("anchored folder is not matched deeper", "/generated/\n", "sub/generated", false, "sub/generated/a.txt");
    row("below an excluded parent", "/out\n", "out/deep", true, "");
    row("wildcard folder", "/build-*/\n", "build-debug", true, "");
    row("leading double star", "**/cache\n", "x/y/cache", true, "");
    row("file pattern excludes no folder", "*.log\n", "logs", false, "logs/a.txt");
    row("negation of a file below", "generated/\n!generated/keep.md\n", "generated", false, "generated/keep.md");
    row("unanchored negation", "generated/\n!*.md\n", "generated", false, "generated/deep/a.md");
    row("negation by wildcard reaching below", "/gen/\n!/g*/keep.md\n", "gen", false, "gen/keep.md");
    row("negation of a subfolder", "/gen/\n!/gen/sub/\n", "gen", false, "gen/sub/a.txt");
    row("negation of the folder itself", "gen/\n!gen/\n", "gen", false, "gen/a.txt");
    row("negation elsewhere", "generated/\n!docs/keep.md\n", "generated", true, "");
    row("negation before the pattern", "!generated/keep.md\ngenerated/\n", "generated", true, "");
    row("no pattern", "", "generated", false, "generated/a.txt");
}

void TestGitignore::excluded_folder_leaves_nothing_below_it_kept() {
    QFETCH(std::string, ignore_file);
    QFETCH(std::string, folder);
    QFETCH(bool, excluded);
    QFETCH(std::string, kept_below);
    const IgnoreSpec spec = IgnoreSpec::from_text(ignore_file);
    QCOMPARE(spec.excludes_folder(quillora::text::to_code_points(folder)), excluded);
    if (excluded) {
        for (const std::string below : {"a.txt", "keep.md", "deep/a.md", "sub/a.txt", ".gitignore"}) {
            QVERIFY2(spec.ignores(folder + "/" + below), below.c_str());
        }
    } else {
        QVERIFY(!spec.ignores(kept_below));
    }
}

QTEST_APPLESS_MAIN(TestGitignore)
#include "test_gitignore.moc"
