// vorn_retrieval.chunk_processor: the chunk processors and the value and metadata mergers.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

// Four submodules supply three classes and the four merger functions; the base class from
// chunk_processor is not imported here.
struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.chunk_processor.chunk_metadata_merger", ChunkMetadataMerger);
    VORN_FROM("vorn_retrieval.chunk_processor.dedupe_chunk_processor", DedupeChunkProcessor);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", concatenate);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", merge_overlapping_strings);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", pick_first);
    VORN_FROM("vorn_retrieval.chunk_processor.mergers", pick_last);
    VORN_FROM("vorn_retrieval.chunk_processor.merging_chunk_processor", MergingChunkProcessor);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.chunk_processor") {
    vr::set_doc(m, "Chunk processors: de-duplication and merging of neighbouring chunks.");
    imports.bind(m);
    // The record is grouped by source module, but this list is sorted as text, so the capitalised
    // class names come before the functions; every imported name appears in it once.
    vr::set_all(m, {"ChunkMetadataMerger", "DedupeChunkProcessor", "MergingChunkProcessor", "concatenate",
                    "merge_overlapping_strings", "pick_first", "pick_last"});
}
