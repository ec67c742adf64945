// vorn_retrieval.schema.media_utils: deprecated accessors of a chunk's media metadata. Each call logs its
// deprecation warning, then forwards to the chunk's own `get_media_metadata`.
#include "host/call.hpp"
#include "host/method.hpp"
#include "host/module.hpp"
#include "host/names.hpp"

namespace vr = vorn::host;
using namespace vr::literals;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("vorn_core.logging", LoggerManager);
    VORN_FROM("vorn_core.schema", Chunk);
    VORN_FROM("vorn_core.schema.multimodal", Media);
    VORN_FROM("vorn_core.schema.multimodal", MediaType);
} imports;

// Passed to `warn` by `get_media_metadata`, once per call.
constexpr const char *media_deprecation =
    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vorn_core.schema.chunk instead.";
// Passed to `warn` by `get_image_metadata`, once per call.
constexpr const char *image_deprecation =
    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vorn_core.schema.chunk instead with media_type=MediaType.IMAGE.";

// The module's `_logger`, read at every call, as a Python function reads its global.
struct Globals : vr::ImportRecord {
    // Replacing the module's `_logger` therefore changes where later warnings go.
    VORN_GLOBAL(_logger);
} globals;

// Calls the current logger's `warning` with a fresh str built from the message each time.
void warn(const char *message) { globals._logger.get().attr("warning"_name)(nb::str(message)); }

constexpr const char *get_media_metadata_signature = "(chunk, media_type=None)";
// `media_type` is forwarded positionally as given, None included, so the chunk's own method
// decides what None selects.
nb::object get_media_metadata(nb::handle chunk, nb::handle media_type) {
    warn(media_deprecation);
    return chunk.attr("get_media_metadata"_name)(media_type);
}

constexpr const char *get_image_metadata_signature = "(chunk)";
nb::object get_image_metadata(nb::handle chunk) {
    warn(image_deprecation);
    // `MediaType.IMAGE` is looked up at every call and handed to the chunk's method in place of a
    // caller's media type.
    return chunk.attr("get_media_metadata"_name)(imports.MediaType.get().attr("IMAGE"_name));
}

}  // namespace

VORN_MODULE("vorn_retrieval.schema.media_utils") {
    vr::set_doc(m, "Deprecated accessors of the media metadata of a chunk.");
    imports.bind(m);
    globals.bind(m);

    // The logger must exist before either function can run, since `warn` reads it from the
    // module's globals.
    m.attr("_logger") = imports.LoggerManager.get()().attr("get_logger")("vorn_retrieval.schema.media_utils");
    vr::def_function(m, "get_media_metadata", get_media_metadata_signature, get_media_metadata,
                     "Deprecated: the chunk's media entries, of one media type or of every type.");
    vr::def_function(m, "get_image_metadata", get_image_metadata_signature, get_image_metadata,
                     "Deprecated: the chunk's image media entries.");
}
