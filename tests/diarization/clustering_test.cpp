#include "diarization/clustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

using veltrosan::diarization::agglomerative_cluster;
using veltrosan::diarization::ClusteringOptions;

namespace {

std::vector<int> cluster(const std::vector<float>& rows, std::size_t dim, double threshold,
                         std::optional<std::size_t> n = std::nullopt) {
    ClusteringOptions opt;
    opt.distance_threshold = threshold;
    opt.n_clusters = n;
    return agglomerative_cluster(rows, dim, opt);
}

// Labels renumbered by first appearance, so two partitions compare equal whatever their numbering.
std::vector<int> canonical(const std::vector<int>& labels) {
    std::map<int, int> renumber;
    std::vector<int> out;
    for (int l : labels) out.push_back(renumber.try_emplace(l, static_cast<int>(renumber.size())).first->second);
    return out;
}

}  // namespace

TEST(Clustering, PairJustBelowAndAtTheThreshold) {
    // cos = 1/2 exactly, so the cosine distance is exactly 0.5 in any precision.
    const std::vector<float> rows = {1, 0, 0, 0, 1, 1, 1, 1};
    EXPECT_EQ(cluster(rows, 4, 0.5), (std::vector<int>{0, 1}));
    EXPECT_EQ(cluster(rows, 4, std::nextafter(0.5, 1.0)), (std::vector<int>{0, 0}));
    EXPECT_EQ(cluster(rows, 4, std::nextafter(0.5, 0.0)), (std::vector<int>{0, 1}));
}

TEST(Clustering, HandCheckedFivePoints) {
    // Unit vectors at 90, 0, 105, 25 and 10 degrees. Merges: {1,4} at 1-cos10 = 0.01519,
    // {0,2} at 1-cos15 = 0.03407, {1,4}+3 at (0.09369+0.03407)/2 = 0.06388, then the two groups at
    // the mean of six pair distances, 0.92934.
    std::vector<float> rows;
    for (double deg : {90.0, 0.0, 105.0, 25.0, 10.0}) {
        const double a = deg * std::numbers::pi / 180.0;
        rows.push_back(static_cast<float>(std::cos(a)));
        rows.push_back(static_cast<float>(std::sin(a)));
    }
    struct Case {
        double threshold;
        std::optional<std::size_t> n;
        std::vector<int> labels;
    };
    const std::vector<Case> cases = {
        {0.01, {}, {0, 1, 2, 3, 4}},     {0.02, {}, {0, 1, 2, 3, 1}},    {0.06, {}, {0, 1, 0, 2, 1}},
        {0.58, {}, {0, 1, 0, 1, 1}},     {0.929, {}, {0, 1, 0, 1, 1}},   {0.93, {}, {0, 0, 0, 0, 0}},
        {0.0, std::size_t{1}, {0, 0, 0, 0, 0}},  {0.0, std::size_t{2}, {0, 1, 0, 1, 1}},
        {0.99, std::size_t{3}, {0, 1, 0, 2, 1}}, {0.58, std::size_t{5}, {0, 1, 2, 3, 4}},
        {0.58, std::size_t{9}, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cluster(rows, 2, c.threshold, c.n), c.labels)
            << "threshold " << c.threshold << " n " << (c.n ? static_cast<int>(*c.n) : -1);
    }
}

TEST(Clustering, EmptySingleAndZeroVectors) {
    EXPECT_TRUE(cluster({}, 3, 0.58).empty());
    EXPECT_EQ(cluster({0.2f, -1.0f, 3.0f}, 3, 0.58), (std::vector<int>{0}));
    // A zero vector lies at distance 1.0 from everything, itself included.
    const std::vector<float> rows = {0, 0, 1, 0, 0, 0, 2, 0};
    EXPECT_EQ(cluster(rows, 2, 0.58), (std::vector<int>{0, 1, 2, 1}));
    EXPECT_EQ(cluster(rows, 2, 1.0), (std::vector<int>{0, 1, 2, 1}));
    EXPECT_EQ(cluster(rows, 2, std::nextafter(1.0, 2.0)), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Clustering, CrowdsOfEqualDistances) {
    // Embeddings that point exactly one of two ways, as simple models give them, and zero vectors:
    // thousands of distances are exactly 0 or exactly 1. The two ways form two clusters at once;
    // the zero vectors, at distance 1 from everything, stay apart below 1 and join everything above.
    std::vector<float> rows;
    std::vector<int> way;
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> length(0.5f, 50.0f);
    for (int i = 0; i < 3000; ++i) {
        way.push_back(i % 7 == 3 ? 2 : static_cast<int>(gen() % 2));
        const float x = length(gen);
        rows.push_back(way.back() == 0 ? x : 0.0f);
        rows.push_back(way.back() == 1 ? x : 0.0f);
    }
    const auto labels = cluster(rows, 2, 0.58);
    std::map<int, int> label_of_way;
    int zero_vectors = 0;
    for (std::size_t i = 0; i < way.size(); ++i) {
        if (way[i] == 2) {
            ++zero_vectors;
            continue;
        }
        EXPECT_EQ(label_of_way.try_emplace(way[i], labels[i]).first->second, labels[i]) << i;
    }
    EXPECT_EQ(*std::max_element(labels.begin(), labels.end()) + 1, zero_vectors + 2);
    EXPECT_EQ(cluster(rows, 2, 1.0), labels);
    EXPECT_EQ(cluster(rows, 2, std::nextafter(1.0, 2.0)), std::vector<int>(rows.size() / 2, 0));
}

TEST(Clustering, RefusesBadInput) {
    EXPECT_THROW(cluster({1, 2, 3}, 2, 0.5), std::invalid_argument);
    EXPECT_THROW(cluster({1, 2}, 2, 0.5, std::size_t{0}), std::invalid_argument);
    EXPECT_THROW(cluster({1, std::numeric_limits<float>::quiet_NaN()}, 2, 0.5), std::invalid_argument);
}

namespace {

// Speakers as noisy copies of random centres, so that the cut falls between clear groups and also
// inside looser ones.
std::vector<float> speaker_like(std::size_t m, std::size_t dim, std::size_t centres, double noise,
                                unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> c(centres * dim);
    for (auto& x : c) x = normal(gen);
    std::vector<float> rows(m * dim);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t k = gen() % centres;
        for (std::size_t d = 0; d < dim; ++d) rows[i * dim + d] = static_cast<float>(c[k * dim + d] + noise * normal(gen));
    }
    return rows;
}

// One SciPy run per data set: a line of labels for every cut, "d<t>" by distance, "n<k>" by count.
std::vector<std::vector<int>> scipy_labels(const veltrosan::testing::TempDir& dir, const std::vector<float>& rows,
                                           std::size_t dim, const std::vector<std::string>& cuts) {
    const std::string path = dir.file("rows.f32");
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
    }
    const std::string script =
        "import sys, numpy as np\n"
        "from scipy.cluster.hierarchy import linkage, fcluster\n"
        "x = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, int(sys.argv[2])).astype(np.float64)\n"
        "z = linkage(x, method='average', metric='cosine')\n"
        "for cut in sys.argv[3:]:\n"
        "    lab = fcluster(z, float(cut[1:]), criterion='distance') if cut[0] == 'd' else fcluster(z, int(cut[1:]), criterion='maxclust')\n"
        "    print(' '.join(str(v) for v in lab))\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, path, std::to_string(dim)};
    argv.insert(argv.end(), cuts.begin(), cuts.end());
    auto r = veltrosan::testing::run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<int>> result;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        result.emplace_back();
        for (int v; in >> v;) result.back().push_back(v);
    }
    return result;
}

}  // namespace

TEST(Clustering, AgreesWithScipyAverageLinkage) {
    veltrosan::testing::TempDir dir;
    struct Case {
        std::size_t m, dim, centres;
        double noise;
        unsigned seed;
    };
    // Beyond the small cases: many embeddings in few tight groups, where clusters grow by absorbing
    // one embedding after another and their nearest lists run out; and embeddings without structure
    // (one centre drowned in noise), whose distances crowd around 1 and cut deep into the tree.
    for (const Case& c : {Case{300, 16, 6, 0.6, 1}, Case{500, 32, 12, 0.9, 2}, Case{6000, 8, 30, 0.35, 3},
                          Case{5000, 64, 3, 0.8, 4}, Case{3000, 64, 1, 100.0, 5}}) {
        const auto rows = speaker_like(c.m, c.dim, c.centres, c.noise, c.seed);
        const auto theirs = scipy_labels(dir, rows, c.dim, {"d0.2", "d0.58", "d0.9", "n4"});
        ASSERT_EQ(theirs.size(), 4u);
        const std::vector<std::vector<int>> ours = {cluster(rows, c.dim, 0.2), cluster(rows, c.dim, 0.58),
                                                    cluster(rows, c.dim, 0.9), cluster(rows, c.dim, 0.58, std::size_t{4})};
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(theirs[i].size(), c.m);
            EXPECT_EQ(ours[i], canonical(theirs[i])) << "m " << c.m << " cut " << i;
            if (i == 1) {
                EXPECT_GT(*std::max_element(ours[i].begin(), ours[i].end()), 1) << "the data should hold several clusters";
            }
        }
    }
}
