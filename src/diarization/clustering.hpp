// Bottom-up (agglomerative) clustering of the voice embeddings of one channel: cosine distance between
// embeddings, average linkage between clusters, cut either below a distance threshold or into a fixed
// number of clusters. Memory grows linearly with the number of embeddings (no pairwise matrix), and
// the work is spread over the CPUs the process may use.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace veltrosan::diarization {

struct ClusteringOptions {
    // Fixed number of clusters (at least 1; more than the embeddings gives one cluster each). When
    // set, the threshold is ignored.
    std::optional<std::size_t> n_clusters;
    // Two clusters merge only while their distance is strictly below this.
    double distance_threshold = 0.58;
};

// `rows` holds M embeddings of `dim` numbers each, row after row. Returns one label per embedding,
// 0 to K-1, numbered in the order of each cluster's first member. A zero vector lies at distance 1.0
// from every other embedding.
std::vector<int> agglomerative_cluster(std::span<const float> rows, std::size_t dim,
                                       const ClusteringOptions& options);

}  // namespace veltrosan::diarization
