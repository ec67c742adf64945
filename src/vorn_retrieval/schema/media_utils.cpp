// vorn_retrieval.schema.media_utils: deprecated accessors of a chunk's media metadata. Each call logs its
// deprecation warning, then forwards to the chunk's own `get_media_metadata`.
#include "host/call.hpp"
#include "host/method.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

constexpr const char *module_name = "vorn_retrieval.schema.media_utils";
constexpr const char *media_deprecation =
    "get_media_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vorn_core.schema.chunk instead.";
constexpr const char *image_deprecation =
    "get_image_metadata is deprecated and will be removed in v0.7. Use Chunk.get_media_metadata from "
    "vorn_core.schema.chunk instead with media_type=MediaType.IMAGE.";

vr::Leaked module_globals;
vr::Leaked image_type;

// The module's `_logger` is read at every call, as a Python function reads its global.
void warn(const char *message) {
    nb::object logger = nb::borrow<nb::dict>(module_globals.get())["_logger"];
    logger.attr("warning")(nb::str(message));
}

nb::object get_media_metadata(vr::Args &a) {
    warn(media_deprecation);
    return a[0].attr("get_media_metadata")(a[1]);
}

nb::object get_image_metadata(vr::Args &a) {
    warn(image_deprecation);
    return a[0].attr("get_media_metadata")(image_type.get());
}

}  // namespace

VORN_MODULE("vorn_retrieval.schema.media_utils") {
    vr::set_doc(m, "Deprecated accessors of the media metadata of a chunk.");
    nb::object logger_manager = vr::import_from("vorn_core.logging", "LoggerManager");
    vr::import("vorn_core.schema");
    image_type.set(vr::import_from("vorn_core.schema.multimodal", "MediaType").attr("IMAGE"));
    module_globals.set(m.attr("__dict__"));

    m.attr("_logger") = logger_manager().attr("get_logger")(module_name);
    m.attr("get_media_metadata") =
        vr::make_function("get_media_metadata", "get_media_metadata", module_name, "(chunk, media_type=None)",
                          get_media_metadata,
                          "Deprecated: the chunk's media entries, of one media type or of every type.");
    m.attr("get_image_metadata") = vr::make_function("get_image_metadata", "get_image_metadata", module_name,
                                                     "(chunk)", get_image_metadata,
                                                     "Deprecated: the chunk's image media entries.");
}
