// vorn_retrieval.chunk_processor: the chunk processors and the value and metadata mergers.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.chunk_processor") {
    vr::set_doc(m, "Chunk processors: de-duplication and merging of neighbouring chunks.");
    nb::module_ metadata_merger = vr::import("vorn_retrieval.chunk_processor.chunk_metadata_merger");
    nb::module_ dedupe = vr::import("vorn_retrieval.chunk_processor.dedupe_chunk_processor");
    nb::module_ mergers = vr::import("vorn_retrieval.chunk_processor.mergers");
    nb::module_ merging = vr::import("vorn_retrieval.chunk_processor.merging_chunk_processor");
    m.attr("ChunkMetadataMerger") = metadata_merger.attr("ChunkMetadataMerger");
    m.attr("DedupeChunkProcessor") = dedupe.attr("DedupeChunkProcessor");
    m.attr("MergingChunkProcessor") = merging.attr("MergingChunkProcessor");
    m.attr("concatenate") = mergers.attr("concatenate");
    m.attr("merge_overlapping_strings") = mergers.attr("merge_overlapping_strings");
    m.attr("pick_first") = mergers.attr("pick_first");
    m.attr("pick_last") = mergers.attr("pick_last");
    vr::set_all(m, {"ChunkMetadataMerger", "DedupeChunkProcessor", "MergingChunkProcessor", "concatenate",
                    "merge_overlapping_strings", "pick_first", "pick_last"});
}
