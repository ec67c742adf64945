// vorn_retrieval.schema: the deprecated media-metadata accessors. Loaded only when imported itself.
#include "host/module.hpp"

namespace vr = vorn::host;

VORN_MODULE("vorn_retrieval.schema") {
    vr::set_doc(m, "Schema utilities for vorn-retrieval.");
    nb::module_ media_utils = vr::import("vorn_retrieval.schema.media_utils");
    m.attr("get_image_metadata") = media_utils.attr("get_image_metadata");
    m.attr("get_media_metadata") = media_utils.attr("get_media_metadata");
    vr::set_all(m, {"get_image_metadata", "get_media_metadata"});
}
