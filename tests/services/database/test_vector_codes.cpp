#include "services/database/vector_codes.h"
#include "services/database/vector_math.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace vectors = quillora::database::vectors;

namespace {

using Maker = std::function<std::vector<float>(std::mt19937&, std::size_t width)>;

std::vector<float> gaussian(std::mt19937& random, std::size_t width) {
    std::normal_distribution<float> normal;
    std::vector<float> values(width);
    for (float& value : values) value = normal(random);
    return values;
}

std::vector<float> scaled(std::vector<float> values, float factor) {
    for (float& value : values) value *= factor;
    return values;
}

// The distance the exact search computes, none when it is undefined.
std::optional<double> exact_distance(const std::vector<float>& query, const std::vector<float>& row) {
    return vectors::cosine_distance(vectors::dot(query.data(), row.data(), query.size()),
                                    vectors::dot(query.data(), query.data(), query.size()),
                                    vectors::dot(row.data(), row.data(), row.size()));
}

// The bounds of `row` for `query`, or none when the row has no coding.
std::optional<vectors::DistanceBounds> bounds_of(const std::vector<float>& query, const std::vector<float>& row) {
    std::vector<std::int8_t> codes(row.size());
    const auto coding = vectors::encode_row(row.data(), row.size(), codes.data());
    if (!coding) return std::nullopt;
    const vectors::CodedQuery coded = vectors::encode_query(query.data(), query.size());
    std::int32_t dot = 0;
    vectors::code_dots(codes.data(), 1, row.size(), coded.codes.data(), &dot);
    return vectors::distance_bounds(coded, *coding, dot);
}

}  // namespace

Q_DECLARE_METATYPE(Maker)

class TestVectorCodes : public QObject {
    Q_OBJECT

private slots:
    void bounds_hold_the_exact_distance_data();
    void bounds_hold_the_exact_distance();
    void vectors_without_a_distance_have_no_coding();
    void code_dots_are_exact_at_the_widest_vectors();
    void bounds_of_ordinary_embeddings_are_narrow();
};

void TestVectorCodes::bounds_hold_the_exact_distance_data() {
    QTest::addColumn<std::size_t>("width");
    QTest::addColumn<Maker>("rows");
    QTest::addColumn<Maker>("queries");
    const Maker plain = gaussian;
    QTest::newRow("gaussian 768") << std::size_t{768} << plain << plain;
    QTest::newRow("gaussian 37") << std::size_t{37} << plain << plain;
    QTest::newRow("one element") << std::size_t{1} << plain << plain;
    QTest::newRow("two elements") << std::size_t{2} << plain << plain;
    QTest::newRow("one-hot rows") << std::size_t{64} << Maker([](std::mt19937& random, std::size_t width) {
        std::vector<float> values(width, 0.0f);
        values[random() % width] = 1.0f;
        return values;
    }) << plain;
    QTest::newRow("equal elements") << std::size_t{768} << Maker([](std::mt19937&, std::size_t width) {
        return std::vector<float>(width, 0.25f);
    }) << plain;
    QTest::newRow("one large element among small ones")
        << std::size_t{768} << Maker([](std::mt19937& random, std::size_t width) {
               std::vector<float> values = scaled(gaussian(random, width), 1e-3f);
               values[random() % width] = 40.0f;
               return values;
           })
        << plain;
    // Rows and queries that nearly repeat one vector: distances near 0,
    // where the float rounding of the exact distance matters most.
    const Maker near_one_vector = [](std::mt19937& random, std::size_t width) {
        std::mt19937 same(7);
        std::vector<float> values = gaussian(same, width);
        const std::vector<float> noise = gaussian(random, width);
        for (std::size_t i = 0; i < width; ++i) values[i] += 1e-4f * noise[i];
        return values;
    };
    QTest::newRow("near-duplicates") << std::size_t{768} << near_one_vector << near_one_vector;
    QTest::newRow("tiny vectors") << std::size_t{768} << Maker([](std::mt19937& random, std::size_t width) {
        return scaled(gaussian(random, width), 1e-14f);
    }) << plain;
    QTest::newRow("huge vectors") << std::size_t{768} << Maker([](std::mt19937& random, std::size_t width) {
        return scaled(gaussian(random, width), 1e13f);
    }) << Maker([](std::mt19937& random, std::size_t width) { return scaled(gaussian(random, width), 1e13f); });
    // Squared norms beyond the bounded range: the row is always a candidate.
    QTest::newRow("vectors too small to bound")
        << std::size_t{768}
        << Maker([](std::mt19937& random, std::size_t width) { return scaled(gaussian(random, width), 1e-17f); })
        << plain;
    QTest::newRow("queries too large to bound")
        << std::size_t{768} << plain
        << Maker([](std::mt19937& random, std::size_t width) { return scaled(gaussian(random, width), 1e17f); });
    QTest::newRow("subnormal elements") << std::size_t{768} << Maker([](std::mt19937& random, std::size_t width) {
        std::vector<float> values = gaussian(random, width);
        for (std::size_t i = 0; i < width; i += 3) values[i] *= 1e-40f;
        return values;
    }) << Maker([](std::mt19937& random, std::size_t width) {
        std::vector<float> values = gaussian(random, width);
        for (std::size_t i = 1; i < width; i += 3) values[i] *= 1e-40f;
        return values;
    });
}

void TestVectorCodes::bounds_hold_the_exact_distance() {
    QFETCH(std::size_t, width);
    QFETCH(Maker, rows);
    QFETCH(Maker, queries);
    std::mt19937 random(11);
    int measured = 0;
    for (int q = 0; q < 20; ++q) {
        const std::vector<float> query = queries(random, width);
        for (int r = 0; r < 50; ++r) {
            const std::vector<float> row = rows(random, width);
            const auto distance = exact_distance(query, row);
            const auto bounds = bounds_of(query, row);
            if (!distance) continue;
            QVERIFY(bounds);
            QVERIFY2(bounds->lower <= *distance && *distance <= bounds->upper,
                     qPrintable(QString("%1 not in [%2, %3]")
                                    .arg(*distance, 0, 'g', 17)
                                    .arg(bounds->lower, 0, 'g', 17)
                                    .arg(bounds->upper, 0, 'g', 17)));
            ++measured;
        }
    }
    QCOMPARE(measured, 20 * 50);
}

void TestVectorCodes::vectors_without_a_distance_have_no_coding() {
    std::vector<std::int8_t> codes(4);
    const std::vector<float> zero(4, 0.0f);
    QVERIFY(!vectors::encode_row(zero.data(), zero.size(), codes.data()));
    QVERIFY(!vectors::encode_query(zero.data(), zero.size()).defined);
    // Its squared norm is no finite float.
    const std::vector<float> overflowing(4, 3e38f);
    QVERIFY(!vectors::encode_row(overflowing.data(), overflowing.size(), codes.data()));
    QVERIFY(!vectors::encode_query(overflowing.data(), overflowing.size()).defined);
    // Its squared norm underflows to zero.
    const std::vector<float> vanishing(4, 1e-30f);
    QVERIFY(!vectors::encode_row(vanishing.data(), vanishing.size(), codes.data()));
}

// Codes at their extremes over the widest vector: no sum leaves 32 bits.
void TestVectorCodes::code_dots_are_exact_at_the_widest_vectors() {
    const std::size_t width = vectors::MAX_DIMENSIONS;
    const std::vector<float> row(width, -2.0f);
    const std::vector<float> query(width, 3.0f);
    std::vector<std::int8_t> codes(width);
    QVERIFY(vectors::encode_row(row.data(), width, codes.data()));
    const vectors::CodedQuery coded = vectors::encode_query(query.data(), width);
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < width; ++i) expected += std::int64_t{codes[i]} * coded.codes[i];
    QVERIFY(expected < std::numeric_limits<std::int32_t>::min() / 2);
    std::int32_t dot = 0;
    vectors::code_dots(codes.data(), 1, width, coded.codes.data(), &dot);
    QCOMPARE(std::int64_t{dot}, expected);
    const auto bounds = vectors::distance_bounds(coded, *vectors::encode_row(row.data(), width, codes.data()), dot);
    QVERIFY(bounds.lower <= 2.0 && 2.0 <= bounds.upper);
}

// A search reads from the table only the rows whose bounds reach the
// nearest ones, so bounds as wide as the distances would read every row.
void TestVectorCodes::bounds_of_ordinary_embeddings_are_narrow() {
    std::mt19937 random(5);
    for (int i = 0; i < 100; ++i) {
        const auto bounds = bounds_of(gaussian(random, 768), gaussian(random, 768));
        QVERIFY(bounds);
        QVERIFY(bounds->upper - bounds->lower < 0.03);
    }
}

QTEST_GUILESS_MAIN(TestVectorCodes)
#include "test_vector_codes.moc"
