// vorn_retrieval.schema: the deprecated media-metadata accessors. Loaded only when imported itself.
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_retrieval.schema.media_utils", get_image_metadata);
    VORN_FROM("vorn_retrieval.schema.media_utils", get_media_metadata);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.schema") {
    vr::set_doc(m, "Schema utilities for vorn-retrieval.");
    imports.bind(m);
    vr::set_all(m, {"get_image_metadata", "get_media_metadata"});
}
