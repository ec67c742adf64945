// vorn_retrieval.retriever.graph_retriever.constants: the graph retrievers' result shapes, the section
// headers of LightRAG's context text, and the Graphiti retriever's default count and output separators.
#include "host/klass.hpp"
#include "host/module.hpp"

namespace vr = vorn::host;

namespace {

struct Imports : vr::ImportRecord {
    VORN_FROM("enum", StrEnum);
} imports;

}  // namespace

VORN_MODULE("vorn_retrieval.retriever.graph_retriever.constants") {
    vr::set_doc(m, "Result shapes, section headers and separators of the graph retrievers.");
    imports.bind(m);

    m.attr("ReturnType") = vr::ClassBuilder(m, "ReturnType")
                               .base(imports.StrEnum.get())
                               .doc("The result shape of a graph retriever; each member equals its text.")
                               .attr("CHUNKS", nb::str("chunks"))
                               .attr("STRINGS", nb::str("strings"))
                               .attr("STRING", nb::str("string"))
                               .attr("DICT", nb::str("dict"))
                               .build();
    m.attr("LightRAGRetrievalSection") = vr::ClassBuilder(m, "LightRAGRetrievalSection")
                                             .base(imports.StrEnum.get())
                                             .doc("The section headers of a LightRAG store's context text.")
                                             .attr("ENTITIES", nb::str("-----Entities(KG)-----"))
                                             .attr("RELATIONSHIPS", nb::str("-----Relationships(KG)-----"))
                                             .attr("DOCUMENT_CHUNKS", nb::str("-----Document Chunks(DC)-----"))
                                             .build();
    m.attr("GraphitiRetrieverConfig") = vr::ClassBuilder(m, "GraphitiRetrieverConfig")
                                            .doc("Defaults of the Graphiti graph retriever.")
                                            .attr("DEFAULT_NUM_RESULTS", nb::int_(5))
                                            .build();
    m.attr("GraphitiRetrieverSeparators") = vr::ClassBuilder(m, "GraphitiRetrieverSeparators")
                                                .doc("The texts that lay out the Graphiti retriever's one-text result.")
                                                .attr("FACTS", nb::str("-----Facts(KG)-----"))
                                                .attr("EPISODES", nb::str("-----Episodes-----"))
                                                .attr("SECTION", nb::str("\n\n"))
                                                .attr("FACT", nb::str("\n\n"))
                                                .attr("EPISODE", nb::str("\n\n"))
                                                .build();
}
